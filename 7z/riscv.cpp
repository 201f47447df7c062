// The RISC-V branch-conversion filter (decoding direction), which liblzma 5.4 does not have.
//
// The encoder rewrote JAL targets and AUIPC+(load/store/jalr/addi) address pairs into absolute
// form; the decoder turns them back into pc-relative form. A conversion needs 8 bytes of
// look-ahead, so the last bytes that cannot be examined pass through unchanged at the end.
#include <cstring>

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

constexpr std::size_t kRiscVWindow = 8;

// Converts what it can of buffer[0, size) and returns how many bytes are final.
std::size_t riscv_decode(std::uint32_t now_pos, std::uint8_t* buffer, std::size_t size) {
  if (size < kRiscVWindow) return 0;
  size -= kRiscVWindow;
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

}  // namespace

ReaderPtr make_riscv_filter(ReaderPtr input) {
  return make_in_place_filter(
      std::move(input),
      [](std::uint32_t position, std::span<std::uint8_t> data) {
        return riscv_decode(position, data.data(), data.size());
      },
      kRiscVWindow);
}

}  // namespace sevenz
