// Prepares every game of a PGN file for storage on one thread, as an import does and without a
// database: the file read into memory, each game built by the PGN game builder, wrapped into its
// document, and prepared (card summary and row, opening normalisation, fingerprint, binary move
// record and its compression). Games of fewer than four half-moves are dropped unprepared, as
// the import drops them. A whole process, so that it can be timed beside `pgn-extract -r` over
// the same file, for example:
//
//   hyperfine 'build/bench/games/prepare_games FILE' '/usr/games/pgn-extract -r FILE'
//
//   prepare_games [file.pgn, default the 5.5 MB games file made beside the benchmarks] [--digest]
//
// Prints the games prepared, refused and dropped, and the bytes of their move records. With
// --digest (not for timing: the digest takes its own time) it also prints the SHA-256 of all that
// was prepared, game after game: stored document, fingerprint, move record, browser record and
// the library card's row, with the game's id and time left out (both are drawn afresh at each
// run). A change to the preparation that must not change its output keeps this digest.
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "archive/import.hpp"
#include "archive/transfer.hpp"
#include "archive_service/read_models.hpp"
#include "library/read_model.hpp"
#include "pgn/reader.hpp"
#include "text/sha256.hpp"

namespace {

// Each part with its length, so that no two different outputs give the same bytes; the game's
// id and time, drawn afresh at each run, left out wherever they appear.
void add_part(pellucor::text::Sha256Stream& digest, std::string part,
              const pellucor::archive::PreparedGame& game) {
  for (const std::string& drawn : {game.id, std::to_string(game.time)}) {
    for (auto at = part.find(drawn); at != std::string::npos; at = part.find(drawn, at)) {
      part.erase(at, drawn.size());
    }
  }
  const std::string length = std::to_string(part.size()) + ":";
  digest.update(length);
  digest.update(part);
}

void add_to_digest(pellucor::text::Sha256Stream& digest,
                   const pellucor::archive::PreparedGame& game) {
  add_part(digest, game.stored_document, game);
  add_part(digest, game.fingerprint, game);
  add_part(digest, game.moves, game);
  add_part(digest, game.record.value_or(std::string()), game);
  for (const auto& row : game.rows) {
    const pellucor::library::CardRow* card = pellucor::library::prepared_card(*row);
    if (card == nullptr) continue;
    add_part(digest, card->summary, game);
    add_part(digest, card->search, game);
    for (const auto* column :
         {&card->category, &card->white, &card->black, &card->profile, &card->analysis}) {
      add_part(digest, column->value_or("-"), game);
    }
    add_part(digest,
             std::to_string(card->moves) + " " + std::to_string(card->favorite.value_or(-1)), game);
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace archive = pellucor::archive;
  namespace archive_service = pellucor::archive_service;
  namespace pgn = pellucor::pgn;
  const std::string path = argc > 1 ? argv[1] : PELLUCOR_BENCH_GAMES;
  std::optional<pellucor::text::Sha256Stream> digest;
  if (argc > 2 && std::string_view(argv[2]) == "--digest") digest.emplace();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  auto reader = pgn::PgnReader::borrowing(text);
  // Made once, as an import makes them once for a whole batch of games.
  const archive::ReadModels models = archive_service::archive_read_models();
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
    auto done = archive::prepare_game(archive::document_from_parsed_game(std::move(one)), models);
    if (!done) {
      ++refused;
      continue;
    }
    ++prepared;
    const archive::PreparedGame& stored = done->games.front();
    record_bytes += stored.moves.size();
    if (digest) add_to_digest(*digest, stored);
  }
  std::printf(
      "%s: %zu games prepared, %zu refused, %zu under four half-moves; moves records %zu "
      "bytes\n",
      path.c_str(), prepared, refused, short_games, record_bytes);
  if (digest) std::printf("digest of what was prepared: %s\n", digest->finish_hex().c_str());
  return 0;
}
