// nlohmann/json's parser, lexer and serializer, and basic_json itself, for the tests: every test
// file sees these declarations first (through the precompiled header), so the compiler does not
// emit their code in each file that parses or prints JSON; json_instances.cpp compiles them
// once for every test binary. The parser's input types are those of json::parse on a string, a
// C string and a stream.
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <string>

namespace pellucor::test::json_inputs {
using String = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CString = nlohmann::detail::iterator_input_adapter<const char*>;
using Stream = nlohmann::detail::input_stream_adapter;
}  // namespace pellucor::test::json_inputs

extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
extern template class nlohmann::detail::lexer<nlohmann::json, pellucor::test::json_inputs::String>;
extern template class nlohmann::detail::parser<nlohmann::json, pellucor::test::json_inputs::String>;
extern template class nlohmann::detail::lexer<nlohmann::json, pellucor::test::json_inputs::CString>;
extern template class nlohmann::detail::parser<nlohmann::json,
                                               pellucor::test::json_inputs::CString>;
extern template class nlohmann::detail::lexer<nlohmann::json, pellucor::test::json_inputs::Stream>;
extern template class nlohmann::detail::parser<nlohmann::json, pellucor::test::json_inputs::Stream>;
