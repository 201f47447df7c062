// Unicode text over UTF-8: white space in the sense of the Unicode White_Space property (not
// just ASCII blanks), trimming, splitting and case mapping. Shared by the PGN builder, the
// transfer-document checks, opening normalisation, the library card and every name comparison.
#pragma once

#include <locale.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::text {

// The C library's UTF-8 locale, for Unicode character classes and case mapping whatever the
// process's own locale (which the service never sets); (locale_t)0 when it is missing.
[[nodiscard]] locale_t utf8_locale();

// Whether a character has the White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (not U+FEFF, not U+200B).
[[nodiscard]] bool is_unicode_space(char32_t code_point);

// Byte length of the White_Space character that starts at `text[at]`, or 0 when there is none.
[[nodiscard]] std::size_t unicode_space_length(std::string_view text, std::size_t at);

// Byte length of a White_Space character that ends at `text[end - 1]`, or 0.
[[nodiscard]] std::size_t unicode_space_length_before(std::string_view text, std::size_t end);

[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

// Empty or only White_Space characters.
[[nodiscard]] bool is_blank(std::string_view text);

// The runs of non-space text, leading and trailing space ignored.
[[nodiscard]] std::vector<std::string_view> split_unicode_space(std::string_view text);
// The same into `fields`, which is emptied first: a caller that splits many texts keeps one.
void split_unicode_space(std::string_view text, std::vector<std::string_view>& fields);

// Simple Unicode upper-case mapping of each character; invalid UTF-8 bytes are kept as they are.
[[nodiscard]] std::string unicode_upper(std::string_view text);

// Full Unicode lower-case mapping: each character's own mapping, İ as i with a combining dot
// above, and a capital sigma that ends a word as the final form ς. Invalid UTF-8 bytes are kept
// as they are. The one lower-casing of names and search texts in the archive and explorer.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// Equal after `unicode_lower` (names the user may write in any letter case).
[[nodiscard]] bool iequals_unicode(std::string_view a, std::string_view b);

}  // namespace pellucor::text
