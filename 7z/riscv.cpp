// The RISC-V branch-conversion filter (decoding direction), which liblzma 5.4 does not have.
//
// The encoder rewrote JAL targets and AUIPC+(load/store/jalr/addi) address pairs into absolute
// form; the decoder turns them back into pc-relative form. A conversion needs 8 bytes of
// look-ahead, so the last bytes that cannot be examined pass through unchanged at the end.
#include <cstring>
#include <vector>

#include "7z/decoders.hpp"
#include "7z/lzma_stream.hpp"

namespace sevenz {
namespace {

std::uint32_t read32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint32_t read32be(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
void write32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Converts what it can of buffer[0, size) and returns how many bytes are final.
std::size_t riscv_decode(std::uint32_t now_pos, std::uint8_t* buffer, std::size_t size) {
  if (size < 8) return 0;
  size -= 8;
  std::size_t i;
  for (i = 0; i <= size; i += 2) {
    std::uint32_t inst = buffer[i];
    if (inst == 0xEF) {  // JAL
      const std::uint32_t b1 = buffer[i + 1];
      if ((b1 & 0x0D) != 0) continue;
      const std::uint32_t b2 = buffer[i + 2];
      const std::uint32_t b3 = buffer[i + 3];
      const std::uint32_t pc = now_pos + static_cast<std::uint32_t>(i);
      std::uint32_t addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
      addr -= pc;
      buffer[i + 1] = static_cast<std::uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
      buffer[i + 2] = static_cast<std::uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) |
                                                ((addr << 4) & 0xE0));
      buffer[i + 3] = static_cast<std::uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
      i += 4 - 2;
    } else if ((inst & 0x7F) == 0x17) {  // AUIPC
      std::uint32_t inst2;
      inst |= static_cast<std::uint32_t>(buffer[i + 1]) << 8;
      inst |= static_cast<std::uint32_t>(buffer[i + 2]) << 16;
      inst |= static_cast<std::uint32_t>(buffer[i + 3]) << 24;
      if (inst & 0xE80) {
        // rd is neither x0 nor x2: a pair the encoder left in its "fake" packed form when the
        // second instruction does not use rd.
        inst2 = read32le(buffer + i + 4);
        if ((((inst) << 8) ^ (inst2 - 3)) & 0xF8003) {
          i += 6 - 2;
          continue;
        }
        std::uint32_t addr = inst & 0xFFFFF000;
        addr += inst2 >> 20;
        inst = 0x17 | (2 << 7) | (inst2 << 12);
        inst2 = addr;
      } else {
        // rd is x0 or x2: a converted pair, the absolute address stored big-endian.
        const std::uint32_t inst2_rs1 = inst >> 27;
        if (static_cast<std::uint32_t>((inst - 0x3117) << 18) >= (inst2_rs1 & 0x1D)) {
          i += 4 - 2;
          continue;
        }
        std::uint32_t addr = read32be(buffer + i + 4);
        addr -= now_pos + static_cast<std::uint32_t>(i);
        inst2 = (inst >> 12) | (addr << 20);
        inst = 0x17 | (inst2_rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
      }
      write32le(buffer + i, inst);
      write32le(buffer + i + 4, inst2);
      i += 8 - 2;
    }
  }
  return i;
}

class RiscVFilter final : public Reader {
 public:
  explicit RiscVFilter(ReaderPtr input) : input_(std::move(input)), buffer_(kBufferSize) {}

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    for (;;) {
      if (ready_ > 0) {
        std::size_t n = std::min(out.size(), ready_);
        std::memcpy(out.data(), buffer_.data() + start_, n);
        start_ += n;
        ready_ -= n;
        return n;
      }
      if (input_done_ && start_ == filled_) return 0;
      // Move the unconverted tail to the front and read more behind it.
      std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
      filled_ -= start_;
      start_ = 0;
      while (!input_done_ && filled_ < buffer_.size()) {
        auto got = input_->read(std::span(buffer_.data() + filled_, buffer_.size() - filled_));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
          input_done_ = true;
          break;
        }
        filled_ += *got;
      }
      std::size_t done = riscv_decode(now_pos_, buffer_.data(), filled_);
      if (input_done_) done = filled_;  // the tail that cannot be a pair passes unchanged
      now_pos_ += static_cast<std::uint32_t>(done);
      ready_ = done;
    }
  }

 private:
  static constexpr std::size_t kBufferSize = 1 << 16;
  ReaderPtr input_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;   // first byte not yet returned
  std::size_t ready_ = 0;   // converted bytes from start_ on
  std::size_t filled_ = 0;  // bytes held
  std::uint32_t now_pos_ = 0;
  bool input_done_ = false;
};

}  // namespace

std::expected<ReaderPtr, IoError> make_riscv_filter(ReaderPtr input) {
  return std::make_unique<RiscVFilter>(std::move(input));
}

}  // namespace sevenz
