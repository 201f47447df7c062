// Query strings and path parameters of request targets, decoded as the archive, library and
// explorer routes have always read them:
// - the query is the text after the first '?' up to the first '#', split at '&'; empty segments
//   are skipped; a field's key ends at its first '=' (a key alone has an empty value);
// - '+' is a space in keys and values, "%hh" is the byte hh, and a '%' that is not followed by
//   two hex digits stays as it is (lenient, never a refusal);
// - keys and values that are not UTF-8 afterwards are repaired with U+FFFD.
// The percent decoding itself is Boost.URL's; the stray '%' is escaped first so that Boost.URL
// reads it literally.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::text {

struct FormField {
  std::string key;
  std::string value;
};

// The decoded fields of `target`'s query, in order, repeated keys included.
[[nodiscard]] std::vector<FormField> read_query_fields(std::string_view target);

// One key or value of a query: decoded as above and repaired to UTF-8.
[[nodiscard]] std::string form_decode(std::string_view text);

// A path parameter: percent escapes decoded as above, '+' kept; nothing when the result is not
// UTF-8.
[[nodiscard]] std::optional<std::string> decode_path_segment(std::string_view segment);

[[nodiscard]] constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A decoded form number: one optional leading '+', then decimal digits only, within the type's
// range.
template <typename Unsigned>
[[nodiscard]] std::optional<Unsigned> parse_form_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace pellucor::text
