// The builder's replay reused by the preparation for storage: classification from the resolved
// main line and the move stream from the resolved moves must give exactly what reading the SAN
// again gives, over every real PGN fixture, and fall back to reading the SAN whenever the moves
// do not fit the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/binary_record.hpp"
#include "archive/fingerprint.hpp"
#include "chess/position.hpp"
#include "opening_classification/classification.hpp"
#include "pgn/reader.hpp"

namespace pellucor::archive {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> fixture_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(PELLUCOR_TEST_DATA)) {
    if (entry.is_regular_file() && entry.path().extension() == ".pgn") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<pgn::ParsedGame> games_of(const fs::path& path) {
  std::vector<pgn::ParsedGame> games;
  auto reader = pgn::PgnReader::open_file(path);
  if (!reader) return games;
  for (;;) {
    auto item = pgn::stream_pgn_games(*reader);
    if (auto* game = std::get_if<pgn::ParsedGame>(&item)) {
      games.push_back(std::move(*game));
    } else if (!std::holds_alternative<pgn::RefusedPgnGame>(item)) {
      return games;
    }
  }
}

std::vector<pgn::ParsedGame> games_of_text(std::string_view text) {
  auto games = pgn::parse_pgn_games(text);
  EXPECT_TRUE(games) << text;
  return games ? std::move(*games) : std::vector<pgn::ParsedGame>{};
}

// The deepest table position among the first plies, looked up at every ply: what the
// classification's shortcuts (hash filter, pieces and home pawns that never come back) must
// leave unchanged.
std::optional<opening_classification::OpeningMatch> classify_every_ply(
    const std::vector<chess::Move>& moves) {
  chess::Position position;
  std::optional<opening_classification::OpeningMatch> match;
  const auto& table = opening_classification::eco_position_table();
  for (std::size_t i = 0; i < std::min(moves.size(), opening_classification::kClassificationPlies);
       ++i) {
    position.play(moves[i]);
    auto hit = table.find(opening_classification::opening_position_key(position));
    if (hit != table.end()) match = hit->second;
  }
  return match;
}

TEST(SharedReplay, SameBytesAndOpeningsOverEveryFixture) {
  const auto files = fixture_files();
  ASSERT_GT(files.size(), 10u);
  std::size_t games = 0;
  std::size_t classified = 0;
  for (const fs::path& file : files) {
    // Every third game of the largest corpora keeps the test within seconds.
    const std::size_t stride = fs::file_size(file) > 1024 * 1024 ? 3 : 1;
    std::size_t index = 0;
    for (const pgn::ParsedGame& game : games_of(file)) {
      if (index++ % stride != 0) continue;
      ++games;
      ASSERT_EQ(game.main_line.size(), game.moves.size());
      ASSERT_GE(game.played.size(), game.main_line.size());
      if (!game.tags.contains("FEN")) {
        auto from_san = opening_classification::classify_opening(game.moves);
        auto from_moves = opening_classification::classify_opening_moves(game.main_line);
        auto every_ply = classify_every_ply(game.main_line);
        ASSERT_EQ(from_san.has_value(), every_ply.has_value()) << file << "\n" << game.pgn;
        ASSERT_EQ(from_moves.has_value(), every_ply.has_value()) << file << "\n" << game.pgn;
        if (every_ply) {
          ++classified;
          EXPECT_EQ(from_san->eco, every_ply->eco) << file << "\n" << game.pgn;
          EXPECT_EQ(from_san->name, every_ply->name) << file << "\n" << game.pgn;
          EXPECT_EQ(from_moves->eco, every_ply->eco) << file << "\n" << game.pgn;
          EXPECT_EQ(from_moves->name, every_ply->name) << file << "\n" << game.pgn;
        }
      }
      // Storage encodes the text without its opening tags.
      std::vector<std::string> texts{game.pgn};
      if (std::string stripped = strip_opening_tag_pairs(game.pgn); stripped != game.pgn) {
        texts.push_back(std::move(stripped));
      }
      for (const std::string& text : texts) {
        auto from_san = encode_moves_blob(text, game.tags);
        auto from_moves = encode_replayed_moves_blob(text, game);
        ASSERT_EQ(from_san.has_value(), from_moves.has_value()) << file << "\n" << text;
        if (from_san) {
          ASSERT_EQ(*from_san, *from_moves) << file << "\n" << text;
        } else {
          EXPECT_EQ(from_san.error().message, from_moves.error().message);
        }
      }
    }
  }
  // The corpora hold over two thousand distinct games; most of those that start from the
  // standard position get an opening.
  EXPECT_GT(games, 2000u);
  EXPECT_GT(classified, 1200u);
}

// Texts and moves that disagree: the stream is the one the SAN alone gives.
TEST(SharedReplay, MovesThatDoNotFitTheTextAreNotUsed) {
  auto games = games_of_text(
      "[Event \"a\"]\n\n1. e4 e5 (1... c5 2. Nf3) 2. Nf3 Nc6 3. Bb5 a6 1-0\n\n"
      "[Event \"b\"]\n\n1. d4 d5 2. c4 e6 3. Nc3 Nf6 0-1\n\n"
      "[Event \"c\"]\n[Variant \"Chess960\"]\n\n1. e4 e5 2. Nf3 Nf6 3. Bc4 Bc5 4. O-O O-O *\n\n"
      "[Event \"d\"]\n\n1. e4 {a comment} $1 e5 *\n");
  ASSERT_EQ(games.size(), 4u);
  const pgn::ParsedGame& spanish = games[0];
  const pgn::ParsedGame& queens = games[1];
  struct Case {
    std::string name;
    std::string text;
    std::vector<chess::Move> played;
  };
  auto fewer = spanish.played;
  fewer.pop_back();
  auto more = spanish.played;
  more.push_back(spanish.played.front());
  auto main_only = spanish.main_line;  // the variation's moves are missing
  const std::vector<Case> cases = {
      {"builder's own", spanish.pgn, spanish.played},
      {"another game's moves", spanish.pgn, queens.played},
      {"one move short", spanish.pgn, fewer},
      {"one move over", spanish.pgn, more},
      {"variation left out", spanish.pgn, main_only},
      {"no moves", spanish.pgn, {}},
      {"other text", queens.pgn, spanish.played},
      {"text with more than the PGN", spanish.pgn + " 4. Ba4", spanish.played},
      {"Chess960 without FEN", games[2].pgn, games[2].played},
      {"comments and glyphs", games[3].pgn, games[3].played},
  };
  for (const Case& c : cases) {
    pgn::ParsedGame parsed = spanish;
    if (c.name.starts_with("Chess960")) parsed = games[2];
    parsed.played = c.played;
    auto from_san = encode_moves_blob(c.text, parsed.tags);
    auto from_moves = encode_replayed_moves_blob(c.text, parsed);
    ASSERT_EQ(from_san.has_value(), from_moves.has_value()) << c.name;
    if (from_san) {
      EXPECT_EQ(*from_san, *from_moves) << c.name;
      auto back = decode_moves_blob(*from_moves);
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ(*back, c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace pellucor::archive
