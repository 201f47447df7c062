// Text tools of the UCI dialogue.
#include "engine/uci_text.hpp"

#include <charconv>
#include <limits>

#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace pellucor::engine {
namespace {

// Rejects empty text and any byte outside '0'..'9' before parsing, so a second sign, as in "+-5"
// or "--5", or a trailing space, fails here. The magnitude is then fitted to T, with one more
// allowed below zero for signed types.
template <typename T>
std::optional<T> parse_digits(std::string_view digits, bool negative) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude unsigned, then fit it, so that the minimum of a signed type reads.
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // An overflow of unsigned long long gives an error code from from_chars and ends here as
  // nullopt, like any other failure.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if constexpr (std::numeric_limits<T>::is_signed) {
    using U = std::make_unsigned_t<T>;
    const auto max = static_cast<unsigned long long>(std::numeric_limits<T>::max());
    if (negative) {
      if (magnitude > max + 1) return std::nullopt;
      // Negation in the unsigned type reaches the minimum without signed overflow. For
      // std::int32_t "-2147483648": the magnitude 2147483648 is max + 1, which is allowed; 0u -
      // 2147483648u is 2147483648u, and that converts to INT32_MIN.
      return static_cast<T>(static_cast<U>(0) - static_cast<U>(magnitude));
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<T>(magnitude);
  } else {
    if (negative) return std::nullopt;
    // When T is as wide as unsigned long long, from_chars has already bounded the value, so the
    // check is compiled out.
    if constexpr (sizeof(T) < sizeof(unsigned long long)) {
      if (magnitude > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(magnitude);
  }
}

template <typename T>
std::optional<T> parse_signed(std::string_view text) {
  bool negative = false;
  // A lone "+" or "-" leaves no digits, and parse_digits refuses it.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  return parse_digits<T>(text, negative);
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  // Only "+" is stripped, so "-5" keeps its '-' and fails the digit check.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return parse_digits<T>(text, false);
}

}  // namespace

// Engine lines reach these as valid UTF-8 (the reader repairs every line), where the shared
// White_Space set and character count are exact.
std::vector<std::string_view> split_words(std::string_view text) {
  return text::split_unicode_space(text);
}

void split_words(std::string_view text, std::vector<std::string_view>& words) {
  text::split_unicode_space(text, words);
}

bool contains_white_space(std::string_view text) {
  // Every byte offset is tried, not only character starts; any position with a positive
  // white-space length makes the answer true.
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text::unicode_space_length(text, at) > 0) return true;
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
  return text::utf8_first_characters(text, count);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return text::iequals_ascii(a, b);
}

bool contains_ignoring_ascii_case(std::string_view text, std::string_view part) {
  // The loop tries every offset where `part` fits, e.g. "FISH" in "Stockfish" matches at offset 5.
  // An empty `part` matches at offset 0.
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (equals_ignoring_ascii_case(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

}  // namespace pellucor::engine
