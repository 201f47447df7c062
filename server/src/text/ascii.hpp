// ASCII text rules: trimming with a named set of characters, lower-casing and case-insensitive
// comparison of ASCII letters only (bytes from 0x80 on are never changed).
#pragma once

#include <string>
#include <string_view>

namespace pellucor::text {

// The C locale's white space: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// HTTP's optional white space (OWS) around header values.
inline constexpr std::string_view kHttpOptionalSpace = " \t";
// The end of a header line as received: OWS and the line break.
inline constexpr std::string_view kHttpLineEnd = " \t\r\n";

[[nodiscard]] constexpr std::string_view trim_left(std::string_view text, std::string_view set) {
  const auto first = text.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

[[nodiscard]] constexpr std::string_view trim_right(std::string_view text, std::string_view set) {
  const auto last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

[[nodiscard]] constexpr std::string_view trim_chars(std::string_view text, std::string_view set) {
  return trim_right(trim_left(text, set), set);
}

[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] std::string ascii_lower(std::string_view text);

[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace pellucor::text
