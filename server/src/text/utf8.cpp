// UTF-8 decoding, validation, repair and encoding.
#include "text/utf8.hpp"

namespace pellucor::text {
namespace {

// The bits a lead byte contributes to the character, by sequence length.
char32_t lead_bits(unsigned char lead, std::size_t length) {
  // A lead byte of an n-byte sequence starts with n marker bits and a zero, so 0x7F >> length
  // keeps only its payload: 0x1F for two bytes, 0x0F for three, 0x07 for four. An ASCII byte is
  // its own value.
  return length == 1 ? lead : lead & (0x7F >> length);
}

// The caller must already have checked that `length` bytes are present. Each continuation byte
// adds its low six bits, so C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
char32_t decode(std::string_view text, std::size_t length) {
  char32_t code_point = lead_bits(static_cast<unsigned char>(text[0]), length);
  for (std::size_t i = 1; i < length; ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return code_point;
}

}  // namespace

Utf8Sequence next_utf8_sequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // ASCII is returned without any range work.
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;  // range of the second byte; later bytes are always 0x80..0xBF
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates
    // U+D800..U+DFFF after ED, and values above U+10FFFF after F4.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  // The lead bytes C0, C1, 80..BF and F5..FF leave length at 0, so each fails as a single byte.
  if (length == 0) return {kReplacementCharacter, 1, false};
  std::size_t good = 1;
  // The scan also stops at the end of the text, so a truncated sequence is invalid with the bytes
  // it has. E2 82 followed by 'A' gives length 2, and 'A' is read afresh on the next step. ED A0
  // 80 fails at A0 with length 1, so each of its three bytes becomes a separate U+FFFD.
  while (good < length && good < text.size()) {
    const auto next = static_cast<unsigned char>(text[good]);
    if (next < (good == 1 ? low : 0x80) || next > (good == 1 ? high : 0xBF)) break;
    ++good;
  }
  if (good != length) return {kReplacementCharacter, good, false};
  return {decode(text, length), length, true};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    // ASCII, the bulk of any game text, is valid a byte at a time.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    text.remove_prefix(ascii);
    if (text.empty()) break;
    const Utf8Sequence sequence = next_utf8_sequence(text);
    if (!sequence.valid) return false;
    text.remove_prefix(sequence.length);
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  // The reservation is only a starting size: each one-byte invalid unit grows to the three-byte
  // replacement.
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence sequence = next_utf8_sequence(text);
    if (sequence.valid) {
      out.append(text.substr(0, sequence.length));
    } else {
      out += kReplacementCharacterUtf8;
    }
    // Every step takes at least one byte, valid or not, so the loop always ends.
    text.remove_prefix(sequence.length);
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  // The length is chosen by the thresholds 0x80, 0x800 and 0x10000, with no range check. U+00E9
  // becomes C3 A9, and U+20AC becomes E2 82 AC.
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string_view utf8_first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // A count of 0 or an empty text gives an empty view. For "é!" with count 1 the result is the two
  // bytes of é.
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
    at += next_utf8_sequence(text.substr(at)).length;
  }
  return text.substr(0, at);
}

Utf8Sequence next_structural_utf8_sequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // These patterns are 110xxxxx (C0..DF), 1110xxxx (E0..EF) and 11110xxx (F0..F7), so C0, C1 and
  // F5..F7 pass here although the strict reading rejects them.
  const std::size_t length = lead < 0x80         ? 1
                             : (lead >> 5) == 6  ? 2
                             : (lead >> 4) == 14 ? 3
                             : (lead >> 3) == 30 ? 4
                                                 : 0;
  // Unlike the strict reading, every failure, truncation included, consumes exactly one byte.
  if (length == 0 || length > text.size()) return {kReplacementCharacter, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_utf8_continuation(text[i])) return {kReplacementCharacter, 1, false};
  }
  return {decode(text, length), length, true};
}

bool is_structurally_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence sequence = next_structural_utf8_sequence(text);
    if (!sequence.valid) return false;
    text.remove_prefix(sequence.length);
  }
  return true;
}

}  // namespace pellucor::text
