// Random games played out by the library, checked move by move against independent libraries:
// chess.js for standard chess and chessops for Chess960 and X-FEN (tools/oracle).
#include <gtest/gtest.h>

#include <filesystem>

#include "chess/fen.hpp"
#include "chess/san.hpp"
#include "chess/uci.hpp"
#include "peers.hpp"

namespace {

using chess::CastlingMode;

const std::filesystem::path kOracleDir =
    std::filesystem::path(PELLUCOR_SOURCE_DIR) / "tools/oracle";

// scripts/install-deps installs the oracle (`make test` runs it), so a missing library is a broken
// set-up that fails the test rather than skipping it.
void require_oracle() {
  for (const char* library : {"chess.js", "chessops"}) {
    const auto folder = kOracleDir / "node_modules" / library;
    ASSERT_TRUE(std::filesystem::is_directory(folder))
        << folder.string() << " is missing: run scripts/install-deps to install the oracle";
  }
}

void append_games(std::string& out, const std::vector<chess_test::RandomGame>& games,
                  CastlingMode mode, std::size_t& move_count) {
  const char* mode_name = mode == CastlingMode::chess960 ? "chess960" : "standard";
  for (const auto& game : games) {
    chess::Position pos = game.start;
    out += "game ";
    out += mode_name;
    out += ' ' + chess::write_fen(pos) + '\n';
    for (chess::Move m : game.moves) {
      out += "move " + chess::write_uci(m, mode) + ' ' + chess::write_san(pos, m) + ' ';
      pos.play(m);
      out += chess::write_fen(pos) + '\n';
      ++move_count;
    }
    out += pos.is_checkmate()   ? "end checkmate\n"
           : pos.is_stalemate() ? "end stalemate\n"
                                : "end none\n";
  }
}

// Replays the games with the oracle script and expects no difference.
void check_with_oracle(CastlingMode mode, int count, std::uint64_t seed) {
  std::string input;
  std::size_t moves = 0;
  append_games(input, chess_test::random_games(mode, count, 160, seed), mode, moves);
  auto output = chess_test::run_program("node", {(kOracleDir / "check-games.mjs").string()}, input);
  ASSERT_TRUE(output) << "cannot run node with " << kOracleDir / "check-games.mjs";
  EXPECT_EQ(*output, "ok " + std::to_string(count) + " " + std::to_string(moves) + "\n");
}

// chess.js is slow (about 0.1 ms a move), so it gets fewer games than chessops.
TEST(Oracle, StandardGamesMatchChessJs) {
  ASSERT_NO_FATAL_FAILURE(require_oracle());
  check_with_oracle(CastlingMode::standard, 600, 1);
}

TEST(Oracle, Chess960GamesMatchChessops) {
  ASSERT_NO_FATAL_FAILURE(require_oracle());
  check_with_oracle(CastlingMode::chess960, 2400, 2);
}

}  // namespace
