// Query strings and path parameters (see form_data.hpp).
#include "text/form_data.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "text/utf8.hpp"

namespace pellucor::text {
namespace {

bool starts_escape(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && is_hex_digit(text[at + 1]) && is_hex_digit(text[at + 2]);
}

// Boost.URL decodes only well-formed escapes; a stray '%' becomes "%25" first, which decodes
// back to the '%' itself.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  if (text.find_first_of(plus_is_space ? "%+" : "%") == std::string_view::npos) {
    return std::string(text);
  }
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && !starts_escape(text, i)) {
      escaped += "%25";
    } else {
      escaped += text[i];
    }
  }
  boost::urls::encoding_opts options;
  options.space_as_plus = plus_is_space;
  // Every '%' now starts a valid escape, so the view is always made.
  return boost::urls::make_pct_string_view(escaped)->decode(options);
}

}  // namespace

std::string form_decode(std::string_view text) {
  return replace_invalid_utf8(percent_decode(text, true));
}

std::optional<std::string> decode_path_segment(std::string_view segment) {
  std::string decoded = percent_decode(segment, false);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

std::vector<FormField> read_query_fields(std::string_view target) {
  const auto mark = target.find('?');
  std::string_view rest =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  // A fragment never reaches a server, but a raw '#' must not become part of a value either.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::vector<FormField> fields;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view segment = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (segment.empty()) continue;
    const auto equals = segment.find('=');
    fields.push_back(
        FormField{form_decode(segment.substr(0, equals)),
                  form_decode(equals == std::string_view::npos ? std::string_view()
                                                               : segment.substr(equals + 1))});
  }
  return fields;
}

}  // namespace pellucor::text
