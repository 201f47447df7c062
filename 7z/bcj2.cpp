// The BCJ2 decoder: x86 CALL (E8) and JMP/Jcc (E9, 0F 8x) targets that the encoder moved out of
// the main stream into a call stream and a jump stream (big-endian absolute addresses), with a
// range-coded bit per candidate opcode saying whether it was converted. Probabilities: one per
// preceding byte for E8, one for E9, one for Jcc; 11-bit models adapted by 1/32.
#include <array>
#include <optional>
#include <vector>

#include "7z/decoders.hpp"

namespace sevenz {
namespace {

constexpr const char* kBcj2Truncated = "BCJ2 input stream is truncated";
constexpr std::uint32_t kTopValue = 1u << 24;
constexpr std::uint32_t kBitModelTotal = 1u << 11;
constexpr int kNumMoveBits = 5;

// Byte-at-a-time access to a reader through a buffer.
class ByteSource {
 public:
  explicit ByteSource(ReaderPtr reader) : reader_(std::move(reader)), buffer_(1 << 16) {}

  // The next byte, or nothing at the end.
  std::expected<std::optional<std::uint8_t>, IoError> next() {
    if (pos_ == len_) {
      if (ended_) return std::nullopt;
      auto got = reader_->read(std::span(buffer_));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        ended_ = true;
        return std::nullopt;
      }
      pos_ = 0;
      len_ = *got;
    }
    return buffer_[pos_++];
  }

  std::expected<std::uint8_t, IoError> required() {
    auto b = next();
    if (!b) return std::unexpected(b.error());
    if (!*b) return std::unexpected(IoError::invalid_data(kBcj2Truncated));
    return **b;
  }

 private:
  ReaderPtr reader_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
};

class Bcj2Decoder final : public Reader {
 public:
  Bcj2Decoder(ReaderPtr main, ReaderPtr call, ReaderPtr jump, ReaderPtr rc, std::uint64_t size)
      : main_(std::move(main)),
        call_(std::move(call)),
        jump_(std::move(jump)),
        rc_(std::move(rc)),
        unpack_size_(size) {
    probs_.fill(kBitModelTotal >> 1);
  }

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    if (!rc_ready_) {
      for (int i = 0; i < 5; ++i) {
        auto b = rc_.required();
        if (!b) return std::unexpected(b.error());
        code_ = (code_ << 8) | *b;
      }
      rc_ready_ = true;
    }
    std::size_t n = 0;
    while (n < out.size() && out_pos_ < unpack_size_) {
      if (pending_pos_ < pending_len_) {
        out[n++] = pending_[pending_pos_++];
        ++out_pos_;
        continue;
      }
      auto next = main_.next();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;  // the main stream ended early: the caller sees a short stream
      std::uint8_t b = **next;
      out[n++] = b;
      ++out_pos_;
      bool candidate = (b & 0xFE) == 0xE8 || (prev_byte_ == 0x0F && (b & 0xF0) == 0x80);
      if (!candidate || out_pos_ == unpack_size_) {
        prev_byte_ = b;
        continue;
      }
      std::uint16_t& prob = probs_[b == 0xE8 ? prev_byte_ : (b == 0xE9 ? 256 : 257)];
      auto bit = decode_bit(prob);
      if (!bit) return std::unexpected(bit.error());
      if (!*bit) {
        prev_byte_ = b;
        continue;
      }
      ByteSource& source = b == 0xE8 ? call_ : jump_;
      std::uint32_t src = 0;
      for (int i = 0; i < 4; ++i) {
        auto v = source.required();
        if (!v) return std::unexpected(v.error());
        src = (src << 8) | *v;
      }
      std::uint32_t dest = src - (static_cast<std::uint32_t>(out_pos_) + 4);
      for (int i = 0; i < 4; ++i) pending_[i] = static_cast<std::uint8_t>(dest >> (8 * i));
      pending_pos_ = 0;
      pending_len_ = 4;
      prev_byte_ = static_cast<std::uint8_t>(dest >> 24);
    }
    return n;
  }

 private:
  std::expected<bool, IoError> decode_bit(std::uint16_t& prob) {
    std::uint32_t bound = (range_ >> 11) * prob;
    bool bit;
    if (code_ < bound) {
      range_ = bound;
      prob = static_cast<std::uint16_t>(prob + ((kBitModelTotal - prob) >> kNumMoveBits));
      bit = false;
    } else {
      range_ -= bound;
      code_ -= bound;
      prob = static_cast<std::uint16_t>(prob - (prob >> kNumMoveBits));
      bit = true;
    }
    if (range_ < kTopValue) {
      auto b = rc_.required();
      if (!b) return std::unexpected(b.error());
      range_ <<= 8;
      code_ = (code_ << 8) | *b;
    }
    return bit;
  }

  ByteSource main_;
  ByteSource call_;
  ByteSource jump_;
  ByteSource rc_;
  std::uint64_t unpack_size_;
  std::uint64_t out_pos_ = 0;
  std::array<std::uint16_t, 258> probs_{};
  std::uint32_t range_ = 0xFFFFFFFF;
  std::uint32_t code_ = 0;
  bool rc_ready_ = false;
  std::uint8_t prev_byte_ = 0;
  std::array<std::uint8_t, 4> pending_{};
  std::size_t pending_pos_ = 0;
  std::size_t pending_len_ = 0;
};

}  // namespace

ReaderPtr make_bcj2_decoder(ReaderPtr main, ReaderPtr call, ReaderPtr jump, ReaderPtr range_coded,
                            std::uint64_t unpack_size) {
  return std::make_unique<Bcj2Decoder>(std::move(main), std::move(call), std::move(jump),
                                       std::move(range_coded), unpack_size);
}

}  // namespace sevenz
