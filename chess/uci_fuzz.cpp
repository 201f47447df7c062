// libFuzzer target for the UCI and packed move readers: the first byte picks a position, the
// rest is read as UCI text and its first two bytes as a packed move; whatever reads is legal
// and round-trips through the writers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chess/fen.hpp"
#include "chess/fuzz_positions.hpp"
#include "chess/uci.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& entry = chess::fuzz::kFuzzPositions[data[0] % chess::fuzz::kFuzzPositionCount];
  chess::CastlingMode mode =
      entry.chess960 ? chess::CastlingMode::chess960 : chess::CastlingMode::standard;
  auto pos = chess::read_fen(entry.fen, mode);
  if (!pos) std::abort();
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto move = chess::read_uci(*pos, text);
  if (move) {
    if (!pos->is_legal(*move)) std::abort();
    if (chess::read_uci(*pos, chess::write_uci(*move, mode)) != *move) std::abort();
  } else if (move.error().message.empty()) {
    std::abort();
  }
  if (text.size() >= 2) {
    auto packed = static_cast<std::uint16_t>(static_cast<std::uint8_t>(text[0]) |
                                             (static_cast<std::uint8_t>(text[1]) << 8));
    auto unpacked = chess::unpack_move(*pos, packed);
    if (unpacked && (!pos->is_legal(*unpacked) ||
                     chess::unpack_move(*pos, chess::pack_move(*unpacked, mode)) != *unpacked)) {
      std::abort();
    }
  }
  return 0;
}
