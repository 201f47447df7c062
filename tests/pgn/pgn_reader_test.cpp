// The PGN readers of imports: game boundaries, limits, streaming with refused games, and the
// real corpora checked against pgn-extract.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "pgn/reader.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::pgn {
namespace {

namespace fs = std::filesystem;
const fs::path kPgnData = fs::path(PELLUCOR_TEST_DATA) / "pgn";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "N games matched out of M." from pgn-extract -r.
int pgn_extract_valid_games(const fs::path& path) {
  std::string command =
      std::string("/usr/games/pgn-extract -r \"").append(path.string()).append("\" 2>&1");
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
  std::size_t at = output.find(" matched out of");
  if (at == std::string::npos) return -1;
  at = output.rfind(" game", at);
  std::size_t begin = output.find_last_not_of("0123456789", at - 1) + 1;
  return std::stoi(output.substr(begin, at - begin));
}

struct StreamTally {
  std::vector<ParsedGame> games;
  std::vector<std::string> refusals;
  bool failed = false;
};

StreamTally stream_all(PgnReader reader) {
  StreamTally tally;
  for (;;) {
    PgnStreamItem item = stream_pgn_games(reader);
    if (auto* game = std::get_if<ParsedGame>(&item)) {
      tally.games.push_back(std::move(*game));
    } else if (auto* refused = std::get_if<RefusedPgnGame>(&item)) {
      tally.refusals.push_back(refused->error.message);
    } else if (std::holds_alternative<PgnStreamFailure>(item)) {
      tally.failed = true;
      return tally;
    } else {
      return tally;
    }
  }
}

// Hands out at most `per_read` bytes per read, so that tokens straddle the reader's refills.
class Trickle final : public PgnByteSource {
 public:
  Trickle(std::string text, std::size_t per_read) : text_(std::move(text)), per_read_(per_read) {}
  std::expected<std::size_t, std::string> read(std::span<char> out) override {
    std::size_t n = std::min<std::size_t>({out.size(), per_read_, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t per_read_;
  std::size_t at_ = 0;
};

TEST(PgnReader, GameBoundaries) {
  struct Case {
    std::string text;
    std::size_t games;
  };
  const std::vector<Case> cases = {
      {"1. e4 *\n\n1. d4 *", 2},
      {"1. e4 *\r\n\r\n1. d4 *", 2},
      {"[A \"1\"]\n1. e4 *\n[A \"2\"]\n1. d4 *", 2},
      {"\xEF\xBB\xBF[A \"1\"]\n\n\n[B \"2\"]\n\n1. e4 *", 1},
      {"%escape ( {\n1. e4 *\n\n\xEF\xBB\xBF\n%x\n1. d4 *", 2},
      // A byte-order mark after a line feed is no boundary: the second game's moves follow the
      // first game's marker.
      {"1. e4 *\n\xEF\xBB\xBF"
       "1. d4 *",
       0},
      {"1. e4 {a comment\n\nwith an empty line} *", 1},
      {"1. e4 e5 *\n% not an escape inside a line is skipped", 1},
      {"1. e4 ; comment (\n*", 1},
  };
  for (const Case& c : cases) {
    auto games = parse_pgn_games(c.text);
    if (c.games == 0) {
      ASSERT_FALSE(games) << c.text;
      EXPECT_EQ(games.error().message, kTerminationOrMoveLimit);
      continue;
    }
    ASSERT_TRUE(games) << c.text << ": " << games.error().message;
    EXPECT_EQ(games->size(), c.games) << c.text;
  }
  // An empty line ends the movetext: the marker after it belongs to a further game.
  auto split = parse_pgn_games("1. e4 e5\n\n*");
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message, kNeedsTermination);
}

std::string joined_moves(const ParsedGame& game) {
  std::string text;
  for (const std::string& move : game.moves) text.append(text.empty() ? "" : " ").append(move);
  return text;
}

// A line whose first character other than spaces and tabs is "%" is an escape line, and so is
// the first line of a text behind a byte-order mark. Reading and the discarding visitor with which
// imports count and skip games pass over it at every line start, so they all see the same games;
// a "%" in a comment or in a tag value stays the text's own.
TEST(PgnReader, EscapeLinesAtEveryLineStart) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> games;  // each game's main-line moves, joined by spaces
    std::string kept;                // text that the last game's normalised PGN keeps
  };
  const std::vector<Case> cases = {
      {"byte-order mark, then an exporter's line",
       "\xEF\xBB\xBF% exported by Exporter (version 2)\n[Event \"e\"]\n\n1. e4 e5 *\n",
       {"e4 e5"},
       "[Event \"e\"]"},
      {"byte-order mark, then an indented line", "\xEF\xBB\xBF  % (\n1. e4 e5 *\n", {"e4 e5"}, ""},
      {"indented by spaces between tags",
       "[Event \"e\"]\n   % note (\n[Site \"s\"]\n\n1. e4 e5 *\n",
       {"e4 e5"},
       "[Site \"s\"]"},
      {"after a tag line without a quoted value",
       "[Event \"e\"]\n[Broken\n  % note (\n[Site \"s\"]\n\n1. e4 e5 *\n",
       {"e4 e5"},
       "[Site \"s\"]"},
      {"indented by a tab in the movetext",
       "1. e4 e5\n\t% 2. Nf3 (2. f4\n2. Nc3 *\n",
       {"e4 e5 Nc3"},
       ""},
      {"in the movetext of the first of two games",
       "1. e4 e5\n  % 2. d4 (\n*\n\n1. d4 d5 *\n",
       {"e4 e5", "d4 d5"},
       ""},
      {"after a game's result, before the next game",
       "1. e4 e5 *\n \t% next: 1. d4\n[Event \"2\"]\n1. d4 d5 *\n",
       {"e4 e5", "d4 d5"},
       "[Event \"2\"]"},
      {"in a comment",
       "1. e4 {a\n  % kept\n% kept too} e5 *\n",
       {"e4 e5"},
       "{a\n  % kept\n% kept too}"},
      {"in a tag value", "[Event \"  % kept\"]\n1. e4 e5 *\n", {"e4 e5"}, "[Event \"  % kept\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every check goes on after a failure, so that each case shows all that it gets wrong.
    std::vector<std::string> games;
    if (auto parsed = parse_pgn_games(c.text); !parsed) {
      ADD_FAILURE() << parsed.error().message;
    } else {
      for (const ParsedGame& game : *parsed) games.push_back(joined_moves(game));
      EXPECT_EQ(games, c.games);
      EXPECT_NE(parsed->back().pgn.find(c.kept), std::string::npos) << parsed->back().pgn;
    }

    // Streamed from memory and a byte per read, so that no line start is seen in one piece.
    auto readers = [&c] {
      std::vector<PgnReader> both;
      both.push_back(PgnReader::borrowing(c.text));
      both.push_back(PgnReader::streaming(std::make_unique<Trickle>(c.text, 1)));
      return both;
    };
    for (PgnReader& reader : readers()) {
      const StreamTally tally = stream_all(std::move(reader));
      EXPECT_FALSE(tally.failed);
      EXPECT_EQ(tally.refusals, std::vector<std::string>{});
      games.clear();
      for (const ParsedGame& game : tally.games) games.push_back(joined_moves(game));
      EXPECT_EQ(games, c.games);
    }
    // Counting: the same number of games, then the end.
    for (PgnReader& reader : readers()) {
      DiscardingPgnVisitor discard;
      for (std::size_t i = 0; i < c.games.size(); ++i) {
        EXPECT_EQ(reader.read_game(discard), PgnReadStatus::game_ended) << i;
      }
      EXPECT_EQ(reader.read_game(discard), PgnReadStatus::end_of_source);
    }
    // Skipping all games but the last leaves the reader at the last one.
    for (PgnReader& reader : readers()) {
      DiscardingPgnVisitor discard;
      for (std::size_t i = 0; i + 1 < c.games.size(); ++i) {
        EXPECT_EQ(reader.read_game(discard), PgnReadStatus::game_ended) << i;
      }
      PgnStreamItem last = stream_pgn_games(reader);
      const auto* game = std::get_if<ParsedGame>(&last);
      EXPECT_TRUE(game != nullptr);
      if (game != nullptr) {
        EXPECT_EQ(joined_moves(*game), c.games.back());
      }
      EXPECT_TRUE(std::holds_alternative<EndOfPgnSource>(stream_pgn_games(reader)));
    }
  }
}

TEST(PgnReader, ParseLimitsAndErrors) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "1. e4 *\n\n";
  const std::vector<Case> cases = {
      {"", kNoPgnGames},
      {" \n\xEF\xBB\xBF\n%only escapes\n\t", kNoPgnGames},
      {"1. e4 {unclosed", kMalformedPgn},
      {"[White \"unclosed", kMalformedPgn},
      {std::string("[White \"").append(kMaxTagPairBytes, 'x').append("\"]\n*"), kMalformedPgn},
      {"1. e4 *\n\n1. e5 *", kIllegalMove},
      {std::string(thousand).append("1. d4 *"), kImportExceedsGames},
      {std::string(thousand).append("1. d5 *"), kIllegalMove},
      {std::string(kMaxImportTextBytes + 1, ' '), kPgnExceedsImportLimit},
  };
  for (const Case& c : cases) {
    auto games = parse_pgn_games(c.text);
    ASSERT_FALSE(games) << c.text.substr(0, 60);
    EXPECT_EQ(games.error().message, c.message) << c.text.substr(0, 60);
  }
  auto full = parse_pgn_games(thousand);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 1000u);
  std::string exact = std::string("1. e4 *").append(kMaxImportTextBytes - 7, ' ');
  EXPECT_TRUE(parse_pgn_games(exact));
  std::string tag_200 = std::string("[White \"").append(190, 'x').append("\"]\n*");
  EXPECT_TRUE(parse_pgn_games(tag_200));
  std::string long_comment = std::string("1. e4 {").append(kMaxCommentBytes, 'c').append("} *");
  EXPECT_TRUE(parse_pgn_games(long_comment));
}

TEST(PgnReader, StreamSkipsRefusedGames) {
  const std::string text =
      "[White \"\xFF\"]\n  % the rest of a refused game's tags is skipped past escape lines\n"
      "[Black \"b\"]\n1. e4 {x\n\n[y} e5 *\n\n"
      "1. e4 e5 2. Ke3 Nf6 {a comment\n\nwith an empty line} 3. Nc3 *\n\n"
      "[Event \"ok\"]\n1. d4 *\n\n"
      "1. Nf3: d5 {a comment\n\nwith an empty line} 2. c4 *\n\n"
      "1. e4 {never closed";
  auto tally = stream_all(PgnReader::owning(text));
  EXPECT_EQ(tally.refusals,
            (std::vector<std::string>{std::string(kInvalidTagEncoding), std::string(kIllegalMove),
                                      std::string(kIllegalMove)}));
  ASSERT_EQ(tally.games.size(), 1u);
  EXPECT_EQ(tally.games[0].tags.at("Event"), "ok");
  EXPECT_TRUE(tally.failed);
}

TEST(PgnReader, StreamReadsThroughASmallBuffer) {
  // Comments and tags far larger than one read of the source are read whole.
  std::string comment(300000, 'c');
  std::string text = std::string("[White \"").append(4000, 'w').append("\"]\n1. e4 {");
  text.append(comment).append("} *\n\n1. d4 *");
  auto tally = stream_all(PgnReader::streaming(std::make_unique<Trickle>(text, 7)));
  ASSERT_EQ(tally.games.size(), 2u);
  EXPECT_FALSE(tally.failed);
  auto whole = parse_pgn_games(text);
  ASSERT_TRUE(whole);
  EXPECT_EQ(tally.games[0].pgn, whole->front().pgn);
}

// A comment too long to keep refuses its own game only: the reader passes over it to its closing
// brace, past the empty lines and the tag line inside it, and stays at the game boundaries.
TEST(PgnReader, OversizedCommentRefusesItsGameInStep) {
  const std::string oversized =
      std::string("[Event \"long\"]\n1. e4 {\n\n[Event \"inside\"]\n\n1. d4 *\n\n")
          .append(kMaxCommentBytes, 'c')
          .append("} e5 *\n\n");
  const std::string text =
      "[Event \"before\"]\n1. c4 *\n\n" + oversized + "[Event \"after\"]\n1. d4 *\n";
  // The import of a text in memory is all or nothing: the refusal is its answer.
  auto games = parse_pgn_games(text);
  ASSERT_FALSE(games);
  EXPECT_EQ(games.error().code, errors::Code::invalid_request);
  EXPECT_EQ(games.error().message, kDocumentLimits);

  const test::TempDir dir("pgn-long-comment");
  test::write_file(dir / "long.pgn", text);
  auto file = PgnReader::open_file(dir / "long.pgn");
  ASSERT_TRUE(file) << file.error();
  // Streamed from memory and from a file (through the bounded buffer): refused, then the next
  // game.
  std::vector<StreamTally> tallies;
  tallies.push_back(stream_all(PgnReader::borrowing(text)));
  tallies.push_back(stream_all(std::move(*file)));
  for (const StreamTally& tally : tallies) {
    EXPECT_FALSE(tally.failed);
    EXPECT_EQ(tally.refusals, std::vector<std::string>{std::string(kDocumentLimits)});
    ASSERT_EQ(tally.games.size(), 2u);
    EXPECT_EQ(tally.games[0].tags.at("Event"), "before");
    EXPECT_EQ(tally.games[1].tags.at("Event"), "after");
  }

  // Never closed, it is still a reading failure.
  const std::string unclosed = std::string("1. e4 {").append(kMaxCommentBytes + 10, 'c');
  EXPECT_EQ(parse_pgn_games(unclosed).error().message, kMalformedPgn);
  EXPECT_TRUE(stream_all(PgnReader::borrowing(unclosed)).failed);
}

// What reading `text` game after game gives: its games, or the first problem in text order.
std::expected<std::vector<ParsedGame>, std::string> read_in_order(const std::string& text) {
  PgnReader reader = PgnReader::owning(text);
  std::vector<ParsedGame> games;
  for (;;) {
    PgnStreamItem item = stream_pgn_games(reader);
    if (auto* game = std::get_if<ParsedGame>(&item)) {
      games.push_back(std::move(*game));
      if (games.size() > kMaxImportGames) return std::unexpected(std::string(kImportExceedsGames));
    } else if (auto* refused = std::get_if<RefusedPgnGame>(&item)) {
      return std::unexpected(refused->error.message);
    } else if (std::holds_alternative<PgnStreamFailure>(item)) {
      return std::unexpected(std::string(kMalformedPgn));
    } else {
      if (games.empty()) return std::unexpected(std::string(kNoPgnGames));
      return games;
    }
  }
}

void expect_reads_as_in_order(const std::string& text, const std::string& label) {
  auto games = parse_pgn_games(text);
  auto expected = read_in_order(text);
  ASSERT_EQ(games.has_value(), expected.has_value())
      << label << ": " << (games ? expected.error() : games.error().message);
  if (!games) {
    EXPECT_EQ(games.error().message, expected.error()) << label;
    return;
  }
  ASSERT_EQ(games->size(), expected->size()) << label;
  for (std::size_t i = 0; i < games->size(); ++i) {
    const ParsedGame& got = (*games)[i];
    const ParsedGame& want = (*expected)[i];
    EXPECT_EQ(got.pgn, want.pgn) << label << ", game " << i;
    EXPECT_EQ(got.tags, want.tags) << label << ", game " << i;
    EXPECT_EQ(got.moves, want.moves) << label << ", game " << i;
    EXPECT_EQ(got.final_fen, want.final_fen) << label << ", game " << i;
  }
}

// Texts of 64 KiB and more are read on several threads; nothing of it may show: the same games,
// and the error of the earliest bad game (or the reading failure before it) wins.
TEST(PgnReader, LargeTextsReadAsInOrder) {
  const std::string comment(700, 'c');
  std::string padding;  // 100 games, over 64 KiB
  for (int i = 0; i < 100; ++i) {
    padding += "[Round \"" + std::to_string(i) + "\"]\n1. e4 {" + comment + "} e5 *\n\n";
  }
  // Every way a game can end and the next begin.
  const std::string boundaries =
      "%escape ( {\n1. e4 *\n\n\xEF\xBB\xBF\n%x\n1. d4 *\n"
      "[A \"1\"]\n1. e4 *\n[A \"2\"]\n1. d4 *\r\n\r\n"
      "1. e4 {a comment\n\n[Event \"inside\"]\n\nstill} *\n\n"
      "1. e4 ; comment (\n*\n[B \"3\"]\n1. c4 *\n\n\n\n"
      "1. e4 e5 *\n% not an escape inside a line is skipped\n\n"
      "[C \"4\"]\n\n\n1. Nf3 (1. d4 {x\n\ny}) *\n";
  std::string repeated;
  while (repeated.size() < 70 * 1024) repeated += boundaries;

  std::string thousand;  // 1000 games, over 64 KiB
  for (int i = 0; i < 1000; ++i) thousand += "1. e4 {" + std::string(70, 'c') + "} *\n\n";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"boundaries", repeated},
      {"boundaries after padding", padding + boundaries},
      {"boundaries, no final line feed", padding + boundaries + "1. e4 *"},
      {"illegal move", padding + "1. e4 *\n\n1. e5 *\n\n" + padding},
      {"move with a stray comma", padding + "1. e4 *\n\n1. e4, e5 *\n\n" + padding},
      {"illegal move before an unclosed comment", padding + "1. e5 *\n\n1. e4 {unclosed"},
      {"unclosed comment", padding + "1. e4 {unclosed"},
      {"unclosed tag", padding + "[White \"unclosed"},
      {"bad tag, then an illegal move", padding + "[White \"\xFF\"]\n1. e4 *\n\n1. e5 *"},
      {"1,000 games", thousand},
      {"1,001 games", thousand + "1. d4 *"},
      {"1,001st game illegal", thousand + "1. d5 *"},
      {"1,001st game unclosed", thousand + "1. d4 {"},
      {"1,002nd game unclosed", thousand + "1. d4 *\n\n1. d4 {"},
      {"comment over the limit",
       padding + "1. e4 {" + std::string(kMaxCommentBytes + 1, 'c') + "} *\n\n" + padding},
      {"only escapes and blanks", std::string(70 * 1024, ' ') + "\n%only\n"},
  };
  for (const auto& [label, text] : cases) {
    ASSERT_GE(text.size(), 64u * 1024) << label;
    expect_reads_as_in_order(text, label);
  }
  // The corpus files, whole, and several of them joined into one text.
  std::string joined;
  for (const auto& entry : fs::recursive_directory_iterator(kPgnData)) {
    if (entry.path().extension() != ".pgn" || fs::file_size(entry.path()) > 4 * 1024 * 1024) {
      continue;
    }
    const std::string text = slurp(entry.path());
    expect_reads_as_in_order(text, entry.path().string());
    if (joined.size() < 1024 * 1024 && parse_pgn_games(text)) joined += text + "\n\n";
  }
  expect_reads_as_in_order(joined, "joined corpus files");
}

// The ordinary corpora: every game accepted, counts equal to pgn-extract's, normalising is
// idempotent (the archive's binary record gives every game of the corpus back byte for byte,
// tests/server/archive/binary_record_test.cpp).
TEST(PgnCorpus, AgreesWithPgnExtract) {
  const std::vector<std::string> files = {
      "npm/chess.js-benchmark.pgn",
      "npm/cm-pgn-test_pgn_list.pgn",
      "npm/mliebelt-sampleGames.pgn",
      "chessalyzer/basic-normal.pgn",
      "chessalyzer/games.pgn",
      "chessalyzer/chessdotcom-headers.pgn",
      "chessalyzer/lichess-headers.pgn",
      "chessalyzer/comments-singleline.pgn",
      "chessalyzer/promotion.pgn",
      "python-chess/stockfish-learning.pgn",
      "python-chess/molinari-bordais-1979.pgn",
      "python-chess/nepomniachtchi-liren-game1.pgn",
      "chessalyzer/comments-multiline.pgn",
      "chessalyzer/crlf-endings.pgn",
      "chessalyzer/en-passant.pgn",
      "chessalyzer/multiple-promotions.pgn",
      "python-chess/kasparov-deep-blue-1997.pgn",
      "python-chess/utf8-bom.pgn",
      "python-chess/chessbase-empty-line.pgn",
  };
  for (const std::string& name : files) {
    fs::path path = kPgnData / name;
    auto reader = PgnReader::open_file(path);
    ASSERT_TRUE(reader) << name;
    auto tally = stream_all(std::move(*reader));
    EXPECT_FALSE(tally.failed) << name;
    EXPECT_EQ(static_cast<int>(tally.games.size()), pgn_extract_valid_games(path)) << name;
    for (const ParsedGame& game : tally.games) {
      auto again = parse_pgn_games(game.pgn);
      ASSERT_TRUE(again) << name << ": " << again.error().message << "\n" << game.pgn;
      EXPECT_EQ(again->front().pgn, game.pgn);
    }
  }
}

// Edge-case files: read without a crash, each game accounted for with a clear result. The
// counts freeze the reader's judgement: null moves, crazyhouse drops, UCI moves and a lower-case
// variant name are refused rather than repaired. The mate-in-N puzzles set up their positions
// with move number 0, which reads as move 1; one names a player in Latin-1, and a few quote
// names inside their tag values ([White ""Mirage""]), which ends the tag section early.
TEST(PgnCorpus, EdgeCaseFilesGetAResultPerGame) {
  struct Case {
    std::string file;
    std::size_t accepted;
    std::vector<std::string> refusals;  // in file order, the first few
    std::size_t refused;
  };
  const std::vector<Case> cases = {
      {"chessalyzer/bad-san-mid-file.pgn", 2, {std::string(kResultDisagrees)}, 1},
      {"chessalyzer/corrupt.pgn", 1, {std::string(kNeedsTermination)}, 1},
      {"chessalyzer/draw.pgn", 0, {std::string(kIllegalMove)}, 1},
      {"chessalyzer/results-mix.pgn", 4, {std::string(kIllegalMove)}, 2},
      {"own/features.pgn", 4, {std::string(kIllegalMove)}, 1},
      {"python-chess/anastasian-lewis.pgn", 0, {std::string(kIllegalMove)}, 1},
      {"python-chess/antichess-programfox.pgn", 0, {std::string(kUnsupportedVariant)}, 2},
      {"python-chess/cutechess-fischerrandom.pgn", 0, {std::string(kUnsupportedVariant)}, 4},
      {"python-chess/knightvuillaume-jannlee-zh-lichess.pgn",
       0,
       {std::string(kUnsupportedVariant)},
       1},
      {"python-chess/saturs-jannlee-zh-lichess.pgn", 0, {std::string(kUnsupportedVariant)}, 1},
      {"python-chess/uci-moves.pgn", 0, {std::string(kIllegalMove)}, 1},
      {"pychess/mate_in_2.pgn", 165, {std::string(kInvalidTagEncoding)}, 1},
      {"pychess/mate_in_3.pgn", 375, {std::string(kNeedsTermination)}, 3},
      {"pychess/mate_in_4.pgn", 373, {std::string(kNeedsTermination)}, 5},
  };
  for (const Case& c : cases) {
    auto tally = stream_all(PgnReader::owning(slurp(kPgnData / c.file)));
    EXPECT_FALSE(tally.failed) << c.file;
    EXPECT_EQ(tally.games.size(), c.accepted) << c.file;
    EXPECT_EQ(tally.refusals.size(), c.refused) << c.file;
    for (std::size_t i = 0; i < c.refusals.size() && i < tally.refusals.size(); ++i) {
      EXPECT_EQ(tally.refusals[i], c.refusals[i]) << c.file;
    }
    for (const ParsedGame& game : tally.games) {
      auto again = parse_pgn_games(game.pgn);
      ASSERT_TRUE(again) << c.file << ": " << again.error().message;
      EXPECT_EQ(again->front().pgn, game.pgn);
    }
  }
  // Every file, whatever it holds, is read to its end without a crash.
  for (const auto& entry : fs::recursive_directory_iterator(kPgnData)) {
    if (entry.path().extension() != ".pgn") continue;
    auto tally = stream_all(PgnReader::owning(slurp(entry.path())));
    EXPECT_GT(tally.games.size() + tally.refusals.size(), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace pellucor::pgn
