// Small text tools of the UCI dialogue: words split at any Unicode white space, the strict
// integer forms of option and info values, and cutting text to a number of characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pellucor::engine {

// The words of UTF-8 `text`, split at runs of Unicode white space (White_Space property).
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);
// The same into `words`, emptied first.
void split_words(std::string_view text, std::vector<std::string_view>& words);

// True when `text` holds any Unicode white space character.
[[nodiscard]] bool contains_white_space(std::string_view text);

// Optional "+" or "-", then one or more ASCII digits, within the type's range.
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view text);
[[nodiscard]] std::optional<std::int32_t> parse_i32(std::string_view text);
// Optional "+", then one or more ASCII digits, within the type's range.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text);

// The first `count` characters (Unicode scalar values) of UTF-8 `text`.
[[nodiscard]] std::string_view first_characters(std::string_view text, std::size_t count);

// ASCII case-insensitive comparison and search.
[[nodiscard]] bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
[[nodiscard]] bool contains_ignoring_ascii_case(std::string_view text, std::string_view part);

}  // namespace pellucor::engine
