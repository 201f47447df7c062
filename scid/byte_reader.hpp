// ScidByteReader: the bounded big-endian cursor that every Scid parser reads through, and the
// lossy UTF-8 decoding that Scid's texts get (names, descriptions, comments, FEN).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace scid {

using Bytes = std::span<const std::uint8_t>;

// Appends `bytes` to `out` as UTF-8, each invalid sequence replaced by U+FFFD (one replacement
// per maximal invalid subpart, as the Unicode standard recommends).
void append_utf8_lossy(std::string& out, Bytes bytes);
[[nodiscard]] std::string utf8_lossy(Bytes bytes);

// A read-only view of a byte buffer and a position. Every operation fails (an empty optional)
// without moving the position when fewer bytes remain than it needs, so a truncated input can
// never be read past its end.
class ScidByteReader {
 public:
  explicit ScidByteReader(Bytes data, std::size_t position = 0) : data_(data), pos_(position) {
    if (pos_ > data_.size()) pos_ = data_.size();
  }

  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] bool at_end() const { return pos_ == data_.size(); }

  [[nodiscard]] std::optional<Bytes> take(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    Bytes out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  [[nodiscard]] bool skip(std::size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  [[nodiscard]] std::optional<std::uint8_t> read_u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  [[nodiscard]] std::optional<std::uint16_t> read_u16_be() {
    auto v = read_be(2);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
  }
  [[nodiscard]] std::optional<std::uint32_t> read_u24_be() { return read_be(3); }
  [[nodiscard]] std::optional<std::uint32_t> read_u32_be() { return read_be(4); }

  // Takes n bytes; the text is the bytes before the first zero byte among them.
  [[nodiscard]] std::optional<std::string> read_fixed_string(std::size_t n);
  // The bytes up to the next zero byte; the position moves past the zero byte.
  [[nodiscard]] std::optional<std::string> read_zstring();
  // The same without decoding: the raw bytes before the zero byte.
  [[nodiscard]] std::optional<Bytes> read_zbytes();

 private:
  [[nodiscard]] std::optional<std::uint32_t> read_be(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }

  Bytes data_;
  std::size_t pos_;
};

}  // namespace scid
