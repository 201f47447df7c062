// Branch-conversion filters that convert in place, in the buffer the consumer reads into.
//
// A filter over LZMA2 would otherwise go through liblzma's filter chain (lzma.cpp), which copies
// every byte three more times around the library. The x86 filter, the one on nearly every
// executable, has its own conversion here; the others are rare enough to keep that chain.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>

#include "7z/decoders.hpp"
#include "7z/lzma_stream.hpp"

namespace sevenz {
namespace {

// Reads below this size go through a buffer of the filter's own, so that a read always holds a
// whole look-ahead window.
constexpr std::size_t kSmallRead = 64;
constexpr std::size_t kMaxLookahead = 8;

class InPlaceFilter final : public Reader {
 public:
  InPlaceFilter(ReaderPtr input, BranchConverter convert, std::size_t window)
      : input_(std::move(input)), convert_(std::move(convert)), window_(window) {}

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    if (staged_pos_ == staged_len_ && out.size() >= kSmallRead) return fill(out);
    if (staged_pos_ == staged_len_) {
      auto got = fill(staged_);
      if (!got) return got;
      staged_pos_ = 0;
      staged_len_ = *got;
    }
    std::size_t n = std::min(out.size(), staged_len_ - staged_pos_);
    std::memcpy(out.data(), staged_.data() + staged_pos_, n);
    staged_pos_ += n;
    return n;
  }

 private:
  // Puts the unconverted tail of the last read and then new input into `buffer`, converts it
  // and returns how many bytes are final; the rest, shorter than a window, is kept for the next
  // read. At the end of the input the tail passes unchanged.
  std::expected<std::size_t, IoError> fill(std::span<std::uint8_t> buffer) {
    std::size_t held = tail_len_;
    std::memcpy(buffer.data(), tail_.data(), held);
    while (!input_done_ && held < window_) {
      auto got = input_->read(buffer.subspan(held));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) input_done_ = true;
      held += *got;
    }
    std::size_t done = convert_(position_, buffer.first(held));
    if (input_done_) done = held;
    position_ += static_cast<std::uint32_t>(done);  // positions wrap at 4 GiB, as encoded
    tail_len_ = held - done;
    std::memcpy(tail_.data(), buffer.data() + done, tail_len_);
    return done;
  }

  ReaderPtr input_;
  BranchConverter convert_;
  std::size_t window_;
  std::uint32_t position_ = 0;
  std::array<std::uint8_t, kMaxLookahead> tail_{};
  std::size_t tail_len_ = 0;
  std::array<std::uint8_t, kSmallRead> staged_{};
  std::size_t staged_pos_ = 0;
  std::size_t staged_len_ = 0;
  bool input_done_ = false;
};

// The first byte in [p, limit) that is E8 (CALL) or E9 (JMP), or `limit`.
const std::uint8_t* find_call_or_jump(const std::uint8_t* p, const std::uint8_t* limit) {
#if defined(__SSE2__)
  const __m128i low_bit_off = _mm_set1_epi8(static_cast<char>(0xFE));
  const __m128i call = _mm_set1_epi8(static_cast<char>(0xE8));
  while (limit - p >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, low_bit_off), call));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
    p += 16;
  }
#endif
  while (p < limit && (*p & 0xFE) != 0xE8) ++p;
  return p;
}

// The x86 filter's decoding: the 32-bit operand of an E8/E9 whose top byte is 00 or FF was
// made absolute by the encoder and is made relative again. `mask_` remembers which of the last
// three bytes before the window were E8/E9 bytes that were not converted.
class X86Converter {
 public:
  std::size_t operator()(std::uint32_t position, std::span<std::uint8_t> data) {
    static constexpr bool kAllowed[8] = {true, true, true, false, true, false, false, false};
    static constexpr unsigned kBitNumber[8] = {0, 1, 2, 2, 3, 3, 3, 3};
    const auto top_byte = [](std::uint8_t b) { return b == 0x00 || b == 0xFF; };
    if (data.size() < kWindow) return 0;
    std::uint8_t* const d = data.data();
    const std::uint8_t* const limit = d + data.size() - (kWindow - 1);
    const std::uint32_t ip = position + kWindow;
    std::uint32_t mask = mask_ & 7;
    std::size_t previous = static_cast<std::size_t>(-1);  // last E8/E9 seen, one before the start
    std::size_t pos = 0;
    for (;;) {
      std::uint8_t* p = d + (find_call_or_jump(d + pos, limit) - d);
      pos = static_cast<std::size_t>(p - d);
      if (p >= limit) break;
      const std::size_t gap = pos - previous;
      if (gap > 3) {
        mask = 0;
      } else {
        mask = (mask << (gap - 1)) & 7;
        if (mask != 0 && (!kAllowed[mask] || top_byte(p[4 - kBitNumber[mask]]))) {
          previous = pos;
          mask = ((mask << 1) & 7) | 1;
          ++pos;
          continue;
        }
      }
      previous = pos;
      if (!top_byte(p[4])) {
        mask = ((mask << 1) & 7) | 1;
        ++pos;
        continue;
      }
      std::uint32_t src =
          static_cast<std::uint32_t>(p[1]) | (static_cast<std::uint32_t>(p[2]) << 8) |
          (static_cast<std::uint32_t>(p[3]) << 16) | (static_cast<std::uint32_t>(p[4]) << 24);
      std::uint32_t dest = 0;
      for (;;) {
        dest = src - (ip + static_cast<std::uint32_t>(pos));
        if (mask == 0) break;
        const unsigned index = kBitNumber[mask] * 8;
        if (!top_byte(static_cast<std::uint8_t>(dest >> (24 - index)))) break;
        src = dest ^ ((1u << (32 - index)) - 1);
      }
      p[4] = static_cast<std::uint8_t>(~(((dest >> 24) & 1) - 1));
      p[3] = static_cast<std::uint8_t>(dest >> 16);
      p[2] = static_cast<std::uint8_t>(dest >> 8);
      p[1] = static_cast<std::uint8_t>(dest);
      pos += kWindow;
    }
    const std::size_t gap = pos - previous;
    mask_ = gap > 3 ? 0 : (mask << (gap - 1)) & 7;
    return pos;
  }

  static constexpr std::size_t kWindow = 5;  // the opcode and its 4-byte operand

 private:
  std::uint32_t mask_ = 0;
};

}  // namespace

ReaderPtr make_in_place_filter(ReaderPtr input, BranchConverter convert, std::size_t window) {
  return std::make_unique<InPlaceFilter>(std::move(input), std::move(convert), window);
}

ReaderPtr make_x86_filter(ReaderPtr input) {
  static_assert(X86Converter::kWindow <= kMaxLookahead && kMaxLookahead < kSmallRead);
  return make_in_place_filter(std::move(input), X86Converter{}, X86Converter::kWindow);
}

}  // namespace sevenz
