// The one compilation of what support/json_instances.hpp declares.
#include "support/json_instances.hpp"

// Compiles, once, the nlohmann/json instantiations that json_instances.hpp declares extern:
// basic_json, its serializer, both DOM parsers, and a lexer and parser per input adapter, so that
// the files including the header link against this code.
template class nlohmann::basic_json<>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
// Each lexer and parser pair names one adapter alias, matching json::parse on a std::string, a C
// string and a stream.
template class nlohmann::detail::lexer<nlohmann::json, pellucor::test::json_inputs::String>;
template class nlohmann::detail::parser<nlohmann::json, pellucor::test::json_inputs::String>;
template class nlohmann::detail::lexer<nlohmann::json, pellucor::test::json_inputs::CString>;
template class nlohmann::detail::parser<nlohmann::json, pellucor::test::json_inputs::CString>;
template class nlohmann::detail::lexer<nlohmann::json, pellucor::test::json_inputs::Stream>;
template class nlohmann::detail::parser<nlohmann::json, pellucor::test::json_inputs::Stream>;
