// Text tools of the UCI dialogue.
#include "engine/uci_text.hpp"

#include <charconv>
#include <limits>

namespace pellucor::engine {
namespace {

// The code point at `at` of valid UTF-8 and its length; invalid bytes count as themselves.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (lead >= 0x80 && lead < 0xC0) length = 1;
  if (at + length > text.size()) return {lead, 1};
  char32_t value = length == 1   ? lead
                   : length == 2 ? lead & 0x1F
                   : length == 3 ? lead & 0x0F
                                 : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {value, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

template <typename T>
std::optional<T> parse_digits(std::string_view digits, bool negative) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude unsigned, then fit it, so that the minimum of a signed type reads.
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if constexpr (std::numeric_limits<T>::is_signed) {
    using U = std::make_unsigned_t<T>;
    const auto max = static_cast<unsigned long long>(std::numeric_limits<T>::max());
    if (negative) {
      if (magnitude > max + 1) return std::nullopt;
      return static_cast<T>(static_cast<U>(0) - static_cast<U>(magnitude));
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<T>(magnitude);
  } else {
    if (negative) return std::nullopt;
    if constexpr (sizeof(T) < sizeof(unsigned long long)) {
      if (magnitude > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(magnitude);
  }
}

template <typename T>
std::optional<T> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  return parse_digits<T>(text, negative);
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return parse_digits<T>(text, false);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    auto [c, length] = decode_at(text, at);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) {
        words.push_back(text.substr(start, at - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool contains_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto [c, length] = decode_at(text, at);
    if (is_white_space(c)) return true;
    at += length;
  }
  return false;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  return parse_signed<std::int64_t>(text);
}
std::optional<std::int32_t> parse_i32(std::string_view text) {
  return parse_signed<std::int32_t>(text);
}
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text);
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
    at += decode_at(text, at).second;
  }
  return text.substr(0, at);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool contains_ignoring_ascii_case(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (equals_ignoring_ascii_case(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

}  // namespace pellucor::engine
