// libFuzzer target for the FEN reader: any input gives a position or an error value; a
// position writes a FEN that reads back to the same position, and its moves can be written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chess/fen.hpp"
#include "chess/san.hpp"
#include "chess/uci.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (chess::CastlingMode mode : {chess::CastlingMode::standard, chess::CastlingMode::chess960}) {
    auto pos = chess::read_fen(text, mode);
    if (!pos) {
      if (pos.error().message.empty()) std::abort();
      continue;
    }
    std::string fen = chess::write_fen(*pos);
    auto again = chess::read_fen(fen, mode);
    if (!again || chess::write_fen(*again) != fen) std::abort();
    for (chess::Move m : pos->legal_moves()) {
      std::string san = chess::write_san(*pos, m);
      if (chess::read_san(*pos, san) != m) std::abort();
      if (chess::unpack_move(*pos, chess::pack_move(m, mode)) != m) std::abort();
      (void)chess::write_fen(pos->after(m));
    }
  }
  return 0;
}
