// libFuzzer target for the SAN reader: the first byte picks a position, the rest is read as
// SAN; a move that reads is legal and writes a SAN that reads back to it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chess/fen.hpp"
#include "chess/fuzz_positions.hpp"
#include "chess/san.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& entry = chess::fuzz::kFuzzPositions[data[0] % chess::fuzz::kFuzzPositionCount];
  auto pos = chess::read_fen(
      entry.fen, entry.chess960 ? chess::CastlingMode::chess960 : chess::CastlingMode::standard);
  if (!pos) std::abort();
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = chess::parse_san(text);
  if (parsed) {
    if (parsed->total_length() > text.size() || parsed->length == 0) std::abort();
    (void)chess::write_san_as_read(*parsed);
  }
  auto move = chess::read_san(*pos, text);
  if (move) {
    if (!pos->is_legal(*move)) std::abort();
    if (chess::read_san(*pos, chess::write_san(*pos, *move)) != *move) std::abort();
  } else if (move.error().message.empty()) {
    std::abort();
  }
  return 0;
}
