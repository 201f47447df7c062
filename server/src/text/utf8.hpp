// UTF-8 decoding, validation, repair and encoding: the one reading of "valid UTF-8" (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF) that the JSON reader and writers,
// the archive, names and queries share, plus the one looser reading that the tablebase probe
// keeps for its `fen` parameter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellucor::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kReplacementCharacterUtf8 = "\xEF\xBF\xBD";

// One step through UTF-8 text.
struct Utf8Sequence {
  char32_t code_point;  // the decoded character; U+FFFD when the sequence is invalid
  std::size_t length;   // bytes taken, at least one
  bool valid;
};

// The sequence at the start of non-empty `text`. A valid one gives its character and length; an
// invalid one gives the length of its longest valid beginning (at least one byte), which is the
// unit that one U+FFFD replaces, as most decoders do.
[[nodiscard]] Utf8Sequence next_utf8_sequence(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `text` with each ill-formed sequence (its longest valid beginning, or one stray byte) replaced
// by U+FFFD; valid text comes back unchanged.
[[nodiscard]] std::string replace_invalid_utf8(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// The first `count` characters of `text`; an ill-formed sequence counts as one character, as
// the U+FFFD that `replace_invalid_utf8` would write for it.
[[nodiscard]] std::string_view utf8_first_characters(std::string_view text, std::size_t count);

[[nodiscard]] constexpr bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The looser reading: a lead byte announcing 1 to 4 bytes followed by that many continuation
// bytes, without the range checks (overlong forms, surrogates and values up to U+1FFFFF pass).
// Kept for the tablebase probe's `fen`, whose acceptance predates the strict reading.
[[nodiscard]] bool is_structurally_utf8(std::string_view text);
// The sequence at the start of non-empty `text` under the looser reading; a byte that starts no
// such sequence is invalid on its own (length 1, U+FFFD).
[[nodiscard]] Utf8Sequence next_structural_utf8_sequence(std::string_view text);

}  // namespace pellucor::text
