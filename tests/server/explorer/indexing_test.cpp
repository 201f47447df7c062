// Indexing single games into a real archive database: the rows of real games against an
// independent replay (chess.js), the row rules, the tag rules, variants, limits, and games that
// change, vanish or cannot be read between the steps.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "chess/fen.hpp"
#include "explorer/values.hpp"
#include "explorer_fixture.hpp"
#include "support/process.hpp"

namespace explorer_test {
namespace {

using pellucor::explorer::kStatusFailed;
using pellucor::explorer::kStatusReady;
using pellucor::explorer::kStatusUnsupportedVariant;

// The start position in the four-field key form that explorer rows use: board, side to move,
// castling and en passant, with no move counters. Every expected position key below has this
// shape.
constexpr std::string_view kStartKey = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -";

// Reads the whole file as raw bytes. If the file cannot be opened, nothing is copied and the
// result is an empty string, which the oracle test then rejects through its `more.empty()` check.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A standard game of `plies` half-moves: knights out and back, over and over.
std::string knight_shuffle(int plies) {
  // Four plies bring both knights back home, so the game keeps revisiting the same four positions
  // with the same four moves however long it runs. That is why the 10000-ply game gives only 8
  // rows.
  static constexpr std::array<std::string_view, 4> kCycle{"Nf3", "Nf6", "Ng1", "Ng8"};
  std::string pgn = "[Result \"*\"]\n\n";
  for (int i = 0; i < plies; ++i) {
    // A move number goes before each white ply only: i=0 writes "1. " and i=2 writes "2. ".
    if (i % 2 == 0) pgn += std::to_string(i / 2 + 1) + ". ";
    pgn += kCycle[static_cast<std::size_t>(i % 4)];
    pgn += ' ';
  }
  // The "*" marker ends the movetext and agrees with the Result tag written above.
  pgn += "*\n";
  return pgn;
}

using ArchiveIndexing = ArchiveFixture;

// Three plies reach four positions, each stored once with empty uci and san. Each of the three
// moves adds one row for the position it was played from, so 4 + 3 = 7 rows, and the binary path
// and the text path must give the same set.
TEST_F(ArchiveIndexing, OpeningLineGivesExactlySevenRowsOnBothPaths) {
  store_binary_pgn("a", "[Result \"*\"]\n\n1. e4 e5 2. Nf3 *\n");
  store_text("b", "[Result \"*\"]\n\n1. e4 e5 2. Nf3 *\n");
  EXPECT_EQ(index_all(), 2);
  const std::string after_e4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq -";
  const std::string after_e5 = "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq -";
  const std::string after_nf3 = "rnbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq -";
  // A row with empty uci and san records that a position was reached. A row with a move records
  // what was played from that key.
  const std::set<PositionRow> expected{{std::string(kStartKey), "", ""},
                                       {std::string(kStartKey), "e2e4", "e4"},
                                       {after_e4, "", ""},
                                       {after_e4, "e7e5", "e5"},
                                       {after_e5, "", ""},
                                       {after_e5, "g1f3", "Nf3"},
                                       {after_nf3, "", ""}};
  EXPECT_EQ(rows_of("a"), expected);
  EXPECT_EQ(rows_of("b"), expected);
  EXPECT_EQ(field("a", "status"), std::string(kStatusReady));
  // Both games were written, so nothing is left in the queue.
  EXPECT_EQ(int_of("SELECT count(*) FROM explorer_queue"), 0);
}

// Only the main line is read: a side variation's moves are not checked, not even one glued to a
// stray character.
TEST_F(ArchiveIndexing, SideVariationsAreNotRead) {
  store_text("plain", "[Result \"*\"]\n\n1. e4 e5 2. Nf3 *\n");
  // The variation holds "d4," and "Nf3:", text that the failure test shows is fatal in the main
  // line. Here the game must still be ready and produce the same 7 rows as the plain game.
  store_text("side", "[Result \"*\"]\n\n1. e4 (1. d4, e4 Nf3:) e5 2. Nf3 *\n");
  EXPECT_EQ(index_all(), 2);
  EXPECT_EQ(field("side", "status"), std::string(kStatusReady));
  EXPECT_EQ(rows_of("side"), rows_of("plain"));
  EXPECT_EQ(rows_of("side").size(), 7u);
}

// The rows of real games, stored both ways, equal what chess.js computes from the same moves.
TEST_F(ArchiveIndexing, RealGamesMatchAnIndependentReplay) {
  // scripts/install-deps installs the oracle (`make test` runs it): missing, the set-up is broken.
  const auto chess_js = kOracleDir / "node_modules/chess.js";
  // An assertion rather than a skip, so a missing oracle shows up as a failed test and not as a
  // silently passing one.
  ASSERT_TRUE(std::filesystem::is_directory(chess_js))
      << chess_js.string() << " is missing: run scripts/install-deps to install the oracle";
  std::vector<pellucor::pgn::ParsedGame> games;
  for (const char* file : {"pgn/npm/chess.js-benchmark.pgn", "pgn/own/features.pgn",
                           "pgn/npm/mliebelt-sampleGames.pgn"}) {
    auto more = accepted_games(read_text(kTestData / file));
    ASSERT_FALSE(more.empty()) << file;
    for (auto& game : more) games.push_back(std::move(game));
  }
  // Oracle input is one "game <FEN>" line followed by one "san <move>" line per main-line move.
  // Games are identified only by their order, which is the index i used below.
  std::string oracle_input;
  for (std::size_t i = 0; i < games.size(); ++i) {
    const auto fen = games[i].tags.find("FEN");
    // A game without a FEN tag starts from the standard initial position.
    oracle_input +=
        "game " + (fen != games[i].tags.end() ? fen->second : std::string(chess::kInitialFen));
    oracle_input += '\n';
    for (const auto& san : games[i].moves) oracle_input += "san " + san + '\n';
    // Each game is stored both ways under the same numeric suffix: "b" for binary and "t" for
    // text. This lets the comparison below pair the two copies with one expected set.
    store_binary("b" + std::to_string(1000 + i), games[i]);
    store_text("t" + std::to_string(1000 + i), games[i].pgn);
  }
  ASSERT_EQ(index_all(), static_cast<int>(2 * games.size()));

  pellucor::test::ProcessOptions options;
  options.stdin_data = oracle_input;
  options.timeout = std::chrono::seconds(120);
  // Runs the script through env so node is found on PATH. If the script exits nonzero, its stderr
  // becomes the failure message.
  auto oracle = pellucor::test::run_process(
      "/usr/bin/env", {"node", (kOracleDir / "explorer-rows.mjs").string()}, options);
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::vector<std::set<PositionRow>> expected(games.size());
  std::istringstream lines(oracle.out);
  // Each output line is game index, position, uci and san separated by tabs. A line starting with
  // "error" means the oracle could not replay a game.
  for (std::string line; std::getline(lines, line);) {
    ASSERT_FALSE(line.starts_with("error")) << line;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits on every tab and pushes the tail after the loop, so empty fields survive. For
    // example, "3\tk\t\t" gives "3", "k", "", "", which is a position-only row.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      parts.push_back(line.substr(start, tab - start));
    }
    parts.push_back(line.substr(start));
    ASSERT_EQ(parts.size(), 4u) << line;
    // at() throws on an index beyond the game count, so a stray index fails the test instead of
    // writing out of range.
    expected.at(std::stoul(parts[0])).emplace(parts[1], parts[2], parts[3]);
  }
  std::size_t moves = 0;
  for (std::size_t i = 0; i < games.size(); ++i) {
    const std::string suffix = std::to_string(1000 + i);
    EXPECT_EQ(rows_of("b" + suffix), expected[i]) << "binary path, game " << i;
    EXPECT_EQ(rows_of("t" + suffix), expected[i]) << "text path, game " << i;
    const auto result = games[i].tags.find("Result");
    // When a game has no Result tag, its expected stored result is "*".
    const std::string want = result != games[i].tags.end() ? result->second : "*";
    EXPECT_EQ(field("b" + suffix, "result"), want);
    EXPECT_EQ(field("t" + suffix, "result"), want);
    moves += games[i].moves.size();
  }
  // Requires the three files to supply over 5000 main-line moves, so an empty or tiny comparison
  // cannot pass.
  EXPECT_GT(moves, 5000u);
  const auto state = status();
  // Both stored copies of every game count as indexed.
  EXPECT_EQ(state["indexed"], 2 * games.size());
  EXPECT_EQ(state["pending"], 0);
  EXPECT_EQ(state["complete"], true);
}

TEST_F(ArchiveIndexing, RepeatedPositionsAndMovesAreStoredOnce) {
  // Plies 5–8 repeat plies 1–4, so the 16 occurrences collapse to the start position, the
  // positions after Nf3, Nf6 and Ng1, and the four distinct moves.
  store_binary_pgn("a", "[Result \"*\"]\n\n1. Nf3 Nf6 2. Ng1 Ng8 3. Nf3 Nf6 4. Ng1 Ng8 *\n");
  index_all();
  EXPECT_EQ(rows_of("a").size(), 8u);  // four positions, four moves
}

TEST_F(ArchiveIndexing, SanHasNoCheckMarksAndCastlingIsTheKingsMove) {
  store_binary_pgn("a",
                   "[Result \"1-0\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bc4 Nf6 4. O-O Bc5 5. Ng5 O-O "
                   "6. Bxf7+ Rxf7 7. Nxf7 Kxf7 8. Qh5+ Kg8 9. Qe2 d6 1-0\n");
  store_text("b", "[Result \"0-1\"]\n\n1. f3 e5 2. g4 Qh4# 0-1\n");
  index_all();
  std::set<std::string> sans;
  std::set<std::string> ucis;
  for (const char* id : {"a", "b"}) {
    for (const auto& [position, uci, san] : rows_of(id)) {
      sans.insert(san);
      ucis.insert(uci);
    }
  }
  // Check and mate signs are stripped, so "Bxf7+" is stored as "Bxf7" and "Qh4#" as "Qh4".
  // Castling keeps "O-O" as SAN while its UCI is the king's move, e1g1 or e8g8.
  for (const char* san : {"Bxf7", "Qh5", "O-O", "Qh4"}) EXPECT_TRUE(sans.contains(san)) << san;
  EXPECT_TRUE(ucis.contains("e1g1"));
  EXPECT_TRUE(ucis.contains("e8g8"));
  for (const auto& san : sans) EXPECT_EQ(san.find_first_of("+#"), std::string::npos) << san;
}

TEST_F(ArchiveIndexing, VariantsOutsideStandardChessKeepTheirTagsButNoRows) {
  struct Case {
    std::string variant;
    std::string status;
  };
  // The variant match is case-sensitive: "Standard" is ready but "standard" is unsupported.
  // "Chess" and "From Position" count as standard chess.
  const std::vector<Case> cases{{"Standard", std::string(kStatusReady)},
                                {"Chess", std::string(kStatusReady)},
                                {"From Position", std::string(kStatusReady)},
                                {"standard", std::string(kStatusUnsupportedVariant)},
                                {"Chess960", std::string(kStatusUnsupportedVariant)}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Every case carries the same tags, so the loop below can check that tags are stored whatever
    // the status.
    store_text("t" + std::to_string(i),
               "[White \"Anna\"]\n[Date \"2024.05.06\"]\n[WhiteElo \"2400\"]\n[Variant \"" +
                   cases[i].variant + "\"]\n[Result \"1-0\"]\n\n1. e4 e5 1-0\n");
  }
  // A Chess960 game stored with its binary moves.
  store_binary_pgn("c960",
                   "[Variant \"Chess960\"]\n[FEN \"bqnbrkrn/pppppppp/8/8/8/8/PPPPPPPP/"
                   "BQNBRKRN w KQkq - 0 1\"]\n[SetUp \"1\"]\n[White \"Carl\"]\n[Result \"0-1\"]\n\n"
                   "1. e4 e5 0-1\n");
  index_all();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    EXPECT_EQ(field(id, "status"), cases[i].status) << cases[i].variant;
    EXPECT_EQ(field(id, "white"), "Anna");
    EXPECT_EQ(field(id, "played_date"), "2024.05.06");
    EXPECT_EQ(field(id, "white_elo"), "2400");
    EXPECT_EQ(field(id, "result"), "1-0");
    EXPECT_EQ(rows_of(id).empty(), cases[i].status != kStatusReady) << cases[i].variant;
  }
  EXPECT_EQ(field("c960", "status"), std::string(kStatusUnsupportedVariant));
  EXPECT_EQ(field("c960", "white"), "Carl");
  EXPECT_TRUE(rows_of("c960").empty());
  // Three unsupported games: the "standard" text, the "Chess960" text and "c960".
  EXPECT_EQ(status()["unsupported_variants"], 3);
  // Unsupported variants still leave the index complete, unlike failed games in the failure test.
  EXPECT_EQ(status()["complete"], true);
}

TEST_F(ArchiveIndexing, TagValuesFollowTheRowRules) {
  struct Case {
    std::string tag;
    std::string value;
    std::string column;
    std::optional<std::string> stored;
  };
  // Names: exactly "?" or "-", or only blanks, become NULL, but " ? " is kept untrimmed. Keys are
  // lowercased, Greek included. Elo: "+2500" is kept as 2500, while 0, 5001, a trailing space,
  // negatives and letters are dropped. Dates must be real calendar days (2023 and 1900 have no 29
  // February, 2000 does), "-" separators become ".", and months need two digits.
  const std::vector<Case> cases{
      {"White", "?", "white", std::nullopt},
      {"White", " ? ", "white", " ? "},
      {"White", "   ", "white", std::nullopt},
      {"White", "-", "white", std::nullopt},
      {"White", "ΣΟΦΟΣ Ω", "white_key", "σοφος ω"},
      {"Black", "Ann LEE", "black_key", "ann lee"},
      {"WhiteElo", "2500", "white_elo", "2500"},
      {"WhiteElo", "+2500", "white_elo", "2500"},
      {"WhiteElo", "0", "white_elo", std::nullopt},
      {"WhiteElo", "5001", "white_elo", std::nullopt},
      {"WhiteElo", "2500 ", "white_elo", std::nullopt},
      {"BlackElo", "-5", "black_elo", std::nullopt},
      {"BlackElo", "abc", "black_elo", std::nullopt},
      {"Date", "2023.02.29", "played_date", std::nullopt},
      {"Date", "2024.02.29", "played_date", "2024.02.29"},
      {"Date", "2024-02-29", "played_date", "2024.02.29"},
      {"Date", "2024.2.29", "played_date", std::nullopt},
      {"Date", "2024.??.??", "played_date", std::nullopt},
      {"Date", "1900.02.29", "played_date", std::nullopt},
      {"Date", "2000.02.29", "played_date", "2000.02.29"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case is its own one-move game carrying only that tag and a Result.
    store_text("g" + std::to_string(i),
               "[" + cases[i].tag + " \"" + cases[i].value + "\"]\n[Result \"*\"]\n\n1. d4 *\n");
  }
  index_all();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(field("g" + std::to_string(i), cases[i].column), cases[i].stored)
        << cases[i].tag << " '" << cases[i].value << "'";
  }
}

TEST_F(ArchiveIndexing, ResultComesFromTheTagThenTheMarker) {
  // With no Result tag, the movetext's closing marker "1/2-1/2" is used.
  store_text("a", "[White \"x\"]\n\n1. e4 1/2-1/2\n");
  // The tag wins over a conflicting "*" marker.
  store_text("b", "[Result \"1-0\"]\n\n1. e4 *\n");
  // With no tags and no marker, the result falls back to "*".
  store_text("c", "1. e4\n");
  // Metadata of the document replaces the PGN's own tags.
  store_text("d", "[White \"From PGN\"]\n[Result \"*\"]\n\n1. e4 *\n", {{"White", "From Meta"}});
  index_all();
  EXPECT_EQ(field("a", "result"), "1/2-1/2");
  EXPECT_EQ(field("b", "result"), "1-0");
  EXPECT_EQ(field("c", "result"), "*");
  EXPECT_EQ(field("d", "white"), "From Meta");
}

TEST_F(ArchiveIndexing, GamesThatCannotBeIndexedAreFailedAndLeaveTheQueue) {
  // Each text must fail. The knight shuffle of 10001 plies fails while the 10000-ply game below is
  // accepted, which puts the ply limit at 10000.
  const std::vector<std::string> texts{
      "",                                                             // empty
      "[Result \"*\"]\n\n1. e4 e5 *\n\n[Result \"*\"]\n\n1. d4 *\n",  // two games
      "[Result \"*\"]\n\n1. e4 e4 *\n",                               // illegal move
      "[FEN \"8/8/8/8/8/8/8/8 w - - 0 1\"]\n[Result \"*\"]\n\n*\n",   // empty board
      "[FEN \"8/8/8/8 w - -\"]\n[Result \"*\"]\n\n*\n",               // four fields
      "[Result \"*\"]\n\n1. e4 { never closed *\n",                   // malformed
      "[Result \"*\"]\n\n1. e4, e5 *\n",                              // stray character
      knight_shuffle(10001),
  };
  for (std::size_t i = 0; i < texts.size(); ++i) store_text("f" + std::to_string(i), texts[i]);
  store_text("ok", knight_shuffle(10000));
  // Failed games still count as written, because the write succeeds and records a failed status: 8
  // failures plus "ok" make 9.
  EXPECT_EQ(index_all(), static_cast<int>(texts.size()) + 1);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string id = "f" + std::to_string(i);
    EXPECT_EQ(field(id, "status"), std::string(kStatusFailed)) << i;
    EXPECT_TRUE(rows_of(id).empty());
  }
  EXPECT_EQ(field("ok", "status"), std::string(kStatusReady));
  // The 10000-ply game still gives just 8 rows: four positions and four moves.
  EXPECT_EQ(rows_of("ok").size(), 8u);
  const auto state = status();
  EXPECT_EQ(state["failed"], texts.size());
  EXPECT_EQ(state["indexed"], 1);
  EXPECT_EQ(state["pending"], 0);
  // Failed games leave the index incomplete.
  EXPECT_EQ(state["complete"], false);
}

TEST_F(ArchiveIndexing, UnreadableStoredGamesAreFailedInsteadOfBlockingTheQueue) {
  // Well-formed JSON, but not a game document.
  insert_row("a", R"({"unknown":true})");
  store_text("b", "[Result \"*\"]\n\n1. e4 *\n");
  // A document without PGN text and without its payload row.
  pellucor::archive::Document bare;
  bare.format = "pellucor-game";
  bare.version = 1;
  // This document has neither PGN text nor a game_payloads row to read moves from.
  insert_row("c", pellucor::archive::document_text(bare));
  // All three leave the queue. The unreadable ones are marked failed rather than staying queued.
  EXPECT_EQ(index_all(), 3);
  EXPECT_EQ(field("a", "status"), std::string(kStatusFailed));
  EXPECT_EQ(field("b", "status"), std::string(kStatusReady));
  EXPECT_EQ(field("c", "status"), std::string(kStatusFailed));
  EXPECT_EQ(status()["pending"], 0);
}

TEST_F(ArchiveIndexing, AGameChangedOrDeletedAfterTheTakeIsNotWritten) {
  store_text("a", "[Result \"*\"]\n\n1. e4 *\n");
  store_text("b", "[Result \"*\"]\n\n1. d4 *\n");
  // Recorded before any write, so the final check can see the generation advance.
  const auto generation = status()["generation"].get<std::int64_t>();

  auto taken = pellucor::explorer::take_next_explorer_game(db());
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->game_id, "a");
  auto parsed = pellucor::explorer::parse_queued_game(**taken);
  // The revision is bumped between the take and the write. The write is then given the stale
  // revision and still returns success, but stores no status and leaves "a" queued.
  exec("UPDATE games SET revision=2 WHERE id='a'");
  ASSERT_TRUE(pellucor::explorer::index_explorer_game(db(), "a", (*taken)->revision,
                                                      (*taken)->fingerprint, parsed));
  EXPECT_FALSE(field("a", "status"));
  EXPECT_EQ(int_of("SELECT count(*) FROM explorer_queue WHERE game_id='a'"), 1);

  auto next = pellucor::explorer::take_next_explorer_game(db());
  ASSERT_TRUE(next && *next);
  // Revision 2 can only be "a", which "b" at revision 1 does not match, so "a" is offered again at
  // its new revision.
  EXPECT_EQ((*next)->revision, 2);
  // Once "b" is deleted, a write under its old revision and fingerprint stores neither a status
  // nor position rows.
  exec("DELETE FROM games WHERE id='b'");
  auto other = pellucor::explorer::parse_queued_game(**next);
  ASSERT_TRUE(pellucor::explorer::index_explorer_game(db(), "b", 1, "fp-b", other));
  EXPECT_FALSE(field("b", "status"));
  EXPECT_TRUE(rows_of("b").empty());

  // Only "a" remains queued, and it is now written at revision 2.
  EXPECT_EQ(index_all(), 1);
  EXPECT_EQ(field("a", "revision"), "2");
  EXPECT_GT(status()["generation"].get<std::int64_t>(), generation);
}

TEST_F(ArchiveIndexing, EditingAGameMakesItPendingUntilIndexedAgain) {
  store_text("a", "[Result \"*\"]\n\n1. e4 *\n");
  index_all();
  EXPECT_EQ(status()["indexed"], 1);
  // Changing the revision alone makes the status report the game as pending again, with no
  // explicit requeue call.
  exec("UPDATE games SET revision=revision+1 WHERE id='a'");
  EXPECT_EQ(status()["indexed"], 0);
  EXPECT_EQ(status()["pending"], 1);
  EXPECT_EQ(field("a", "status"), std::string(pellucor::explorer::kStatusPending));
  index_all();
  EXPECT_EQ(status()["indexed"], 1);
  EXPECT_EQ(status()["pending"], 0);
}

}  // namespace
}  // namespace explorer_test
