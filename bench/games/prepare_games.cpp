// Prepares every game of a PGN file for storage on one thread, as an import does and without a
// database: the file read into memory, each game built by the PGN game builder, wrapped into its
// document, and prepared (card summary and row, opening normalisation, fingerprint, binary move
// record and its compression). Games of fewer than four half-moves are dropped unprepared, as
// the import drops them. A whole process, so that it can be timed beside `pgn-extract -r` over
// the same file, for example:
//
//   hyperfine 'build/bench/games/prepare_games FILE' '/usr/games/pgn-extract -r FILE'
//
//   prepare_games [file.pgn, default the 5.5 MB games file made beside the benchmarks]
//
// Prints the games prepared, refused and dropped, and the bytes of their move records.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "archive/import.hpp"
#include "archive/transfer.hpp"
#include "archive_service/read_models.hpp"
#include "pgn/reader.hpp"

int main(int argc, char** argv) {
  namespace archive = pellucor::archive;
  namespace pgn = pellucor::pgn;
  const std::string path = argc > 1 ? argv[1] : PELLUCOR_BENCH_GAMES;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  auto reader = pgn::PgnReader::borrowing(text);
  std::size_t prepared = 0;
  std::size_t refused = 0;
  std::size_t short_games = 0;
  std::size_t record_bytes = 0;
  for (;;) {
    auto item = pgn::stream_pgn_games(reader);
    if (std::holds_alternative<pgn::RefusedPgnGame>(item)) {
      ++refused;
      continue;
    }
    auto* game = std::get_if<pgn::ParsedGame>(&item);
    if (game == nullptr) break;  // the end of the file, or a malformed one
    if (game->plies < archive::kMinImportPlies) {
      ++short_games;
      continue;
    }
    std::vector<pgn::ParsedGame> one;
    one.push_back(std::move(*game));
    // One game at a time: the preparation stays on this thread.
    auto done = archive::prepare_game(archive::document_from_parsed_game(std::move(one)),
                                      archive::archive_read_models());
    if (!done) {
      ++refused;
      continue;
    }
    ++prepared;
    record_bytes += done->games.front().moves.size();
  }
  std::printf(
      "%s: %zu games prepared, %zu refused, %zu under four half-moves; moves records %zu "
      "bytes\n",
      path.c_str(), prepared, refused, short_games, record_bytes);
  return 0;
}
