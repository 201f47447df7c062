// Lossy UTF-8 decoding and the string reads of ScidByteReader.
#include "scid/byte_reader.hpp"

#include <algorithm>
#include <cstring>

namespace scid {
namespace {

// Turns byte spans into UTF-8 text by copying valid sequences and appending kReplacement for each
// maximal invalid subpart. ScidByteReader's string reads use it. read_fixed_string cuts its field
// at the first zero byte, and read_zbytes returns the bytes before the next zero byte.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `p` (at most `n` bytes available), or the
// length of the maximal invalid subpart to replace, returned negated.
int sequence_length(const std::uint8_t* p, std::size_t n) {
  const std::uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
  int need;
  // Only the second byte gets the narrowed lo..hi range; E0, ED, F0 and F4 narrow it to reject
  // overlong forms, surrogates and values above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Bytes C0, C1, F5..FF and a stray continuation byte are each replaced on their own.
    return -1;
  }
  int i = 1;
  for (; i <= need; ++i) {
    // A sequence cut off by the end of input replaces all i bytes read so far: E2 82 as the last
    // two bytes gives -2 and one replacement.
    if (static_cast<std::size_t>(i) >= n) return -i;
    const std::uint8_t b = p[i];
    const std::uint8_t l = (i == 1) ? lo : 0x80;
    const std::uint8_t h = (i == 1) ? hi : 0xBF;
    // The failing byte is not counted, so it starts the next sequence.
    if (b < l || b > h) return -i;
  }
  return need + 1;
}

}  // namespace

void append_utf8_lossy(std::string& out, Bytes bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // Copy the ASCII run in one go: names and comments are mostly ASCII.
    std::size_t ascii = 0;
    while (ascii < n && p[ascii] < 0x80) ++ascii;
    out.append(reinterpret_cast<const char*>(p), ascii);
    p += ascii;
    n -= ascii;
    if (n == 0) break;
    const int len = sequence_length(p, n);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
      p += len;
      n -= static_cast<std::size_t>(len);
    } else {
      out.append(kReplacement);
      p += -len;
      n -= static_cast<std::size_t>(-len);
    }
  }
}

std::string utf8_lossy(Bytes bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

std::optional<std::string> ScidByteReader::read_fixed_string(std::size_t n) {
  auto field = take(n);
  if (!field) return std::nullopt;
  const auto end = std::find(field->begin(), field->end(), std::uint8_t{0});
  return utf8_lossy(field->first(static_cast<std::size_t>(end - field->begin())));
}

std::optional<Bytes> ScidByteReader::read_zbytes() {
  const std::uint8_t* start = data_.data() + pos_;
  // With no zero byte ahead, nothing is consumed.
  const void* zero = remaining() == 0 ? nullptr : std::memchr(start, 0, remaining());
  if (zero == nullptr) return std::nullopt;
  const std::size_t len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - start);
  Bytes out = data_.subspan(pos_, len);
  // The +1 consumes the zero terminator, which stays out of the returned span.
  pos_ += len + 1;
  return out;
}

std::optional<std::string> ScidByteReader::read_zstring() {
  auto bytes = read_zbytes();
  if (!bytes) return std::nullopt;
  return utf8_lossy(*bytes);
}

}  // namespace scid
