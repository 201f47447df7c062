// The PGN writer: tags from the index and names, movetext layout, and safe tag and comment
// texts.
#include "scid/pgn_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// These three bytes are accepted by decode_game_blob as a game with no moves, written as a lone
// "*".
std::vector<std::uint8_t> empty_game() { return {0, 0, 15}; }

// A record: the bytes, then the text with its zero byte, then the tail bytes.
std::vector<std::uint8_t> record_of(std::initializer_list<int> head, std::string_view text,
                                    std::initializer_list<int> tail) {
  std::vector<std::uint8_t> r;
  for (int b : head) r.push_back(static_cast<std::uint8_t>(b));
  for (char c : text) r.push_back(static_cast<std::uint8_t>(c));
  // The zero byte ends the text inside the record.
  r.push_back(0);
  for (int b : tail) r.push_back(static_cast<std::uint8_t>(b));
  return r;
}

// Builds an .sn5 journal of awkward names and reads it back; a failed read is recorded by
// EXPECT_TRUE and an empty base is returned so the tests still run.
[[gnu::noinline]] scid::NameBase names() {
  std::vector<std::uint8_t> journal;
  const auto add = [&](int kind, std::string_view name) {
    // The record header is the name length shifted left by three with the kind in the low bits,
    // the layout read_sn5_name_journal reads.
    std::size_t v = name.size() << 3 | static_cast<std::size_t>(kind);
    // Written as a varint: seven bits per byte, low bits first, with the top bit set on every byte
    // but the last.
    for (; v >= 0x80; v >>= 7) journal.push_back(static_cast<std::uint8_t>(v | 0x80));
    journal.push_back(static_cast<std::uint8_t>(v));
    for (char c : name) journal.push_back(static_cast<std::uint8_t>(c));
  };
  // Quotes and the line feed are removed from tag values, giving "Carlsen, MagnusX"; the trailing
  // backslash below is doubled so it cannot escape the closing quote.
  add(0, "Carlsen, \"Magnus\"\nX");
  add(0, "Back\\");
  add(1, "Open [A]");
  add(2, "Oslo");
  add(3, "1");
  auto names = scid::read_sn5_name_journal(journal);
  EXPECT_TRUE(names.has_value());
  return names.value_or(scid::NameBase{});
}

TEST(PgnWriter, EmptyGameWithDefaults) {
  const auto game = scid::decode_game_blob(empty_game());
  ASSERT_TRUE(game.has_value());
  EXPECT_EQ(scid::write_scid_pgn(*game),
            "[Event \"?\"]\n[Site \"?\"]\n[Date \"????.??.??\"]\n[Round \"?\"]\n[White \"?\"]\n"
            "[Black \"?\"]\n[Result \"*\"]\n\n*\n");
}

TEST(PgnWriter, TagsFromEntryAndNames) {
  scid::IndexEntry e;
  e.white_id = 0;
  e.black_id = 1;
  e.event_id = 0;
  e.site_id = 7;  // beyond the list
  e.round_id = 0;
  // The year sits from bit 9 up, the month in bits 5 to 8 and the day in bits 0 to 4, so 2024 << 9
  // leaves the month and day unknown.
  e.date = (2024u << 9);
  e.result = 5;
  e.eco = 132;
  e.white_elo = 2750;
  const auto pgn = scid::build_scid_pgn(e, names(), empty_game());
  ASSERT_TRUE(pgn.has_value());
  EXPECT_EQ(*pgn,
            "[Event \"Open A\"]\n[Site \"?\"]\n[Date \"2024.??.??\"]\n[Round \"1\"]\n"
            "[White \"Carlsen, MagnusX\"]\n[Black \"Back\\\\\"]\n[Result \"*\"]\n"
            "[ECO \"A01\"]\n[WhiteElo \"2750\"]\n\n*\n");
}

TEST(PgnWriter, DatesAndEcoCodes) {
  EXPECT_EQ(scid::date_text(0), "????.??.??");
  EXPECT_EQ(scid::date_text((5u << 5) | 9), "????.05.09");
  // Month 13 is printed unchanged, and year 999 below is zero-padded to four digits.
  EXPECT_EQ(scid::date_text((2024u << 9) | (13u << 5) | 31), "2024.13.31");
  EXPECT_EQ(scid::date_text(999u << 9), "0999.??.??");
  // The cases fix the mapping: 1 and 131 give A00 and 132 gives A01, so each code spans 131
  // values; 13101 = 1 + 100 × 131 opens B00, 65500 ends E99, and 65501, like 0, has no code.
  const std::vector<std::pair<std::uint16_t, std::optional<std::string>>> eco = {
      {0, std::nullopt}, {1, "A00"},     {131, "A00"},         {132, "A01"},
      {13101, "B00"},    {65500, "E99"}, {65501, std::nullopt}};
  for (const auto& [code, text] : eco) EXPECT_EQ(scid::eco_text(code), text) << code;
}

TEST(PgnWriter, CleanTagValue) {
  // Brackets, quotes, CR and LF are dropped, a backslash is doubled and bytes above ASCII pass
  // through.
  EXPECT_EQ(scid::clean_tag_value("a[b]c\"d\re\nf"), "abcdef");
  EXPECT_EQ(scid::clean_tag_value("ends in \\"), "ends in \\\\");
  EXPECT_EQ(scid::clean_tag_value("Tromsø"), "Tromsø");
}

TEST(PgnWriter, StartPositionTags) {
  struct Case {
    std::string fen;
    bool tagged;
  };
  // Only the exact standard start string is left untagged; a doubled space or a move number of 2
  // both bring SetUp and FEN.
  const std::vector<Case> cases = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR  w KQkq - 0 1", true},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 2", true},
  };
  for (const auto& c : cases) {
    // With head {0, 1} the text is taken as the start position, as the expected tags show.
    const auto record = record_of({0, 1}, c.fen, {15});
    const auto pgn = scid::build_scid_pgn({}, scid::NameBase{}, record);
    ASSERT_TRUE(pgn.has_value()) << pgn.error().message();
    EXPECT_EQ(pgn->find("[SetUp \"1\"]\n[FEN \"" + c.fen + "\"]\n") != std::string::npos, c.tagged)
        << *pgn;
  }
}

TEST(PgnWriter, BlackToMoveIsNumberedFromThePosition) {
  // A game starting with Black to move at move 30: 30... Kg8 31. Ka2.
  const auto record = record_of({0, 1}, "7k/8/8/8/8/8/8/K7 b - - 0 30", {0x04, 0x07, 15});
  const auto pgn = scid::build_scid_pgn({}, scid::NameBase{}, record);
  ASSERT_TRUE(pgn.has_value()) << pgn.error().message();
  // Numbering follows the FEN, so Black's first move is "30..." and White's next move is 31.
  EXPECT_NE(pgn->find("\n\n30... Kg8 31. Ka2 *\n"), std::string::npos) << *pgn;
}

TEST(PgnWriter, ClosingBraceCannotEndACommentEarly) {
  // The comment's "}" must come out as ")" so the text cannot close the comment early; "{" and the
  // line feed are kept.
  const auto record = record_of({0, 0, 0xCF, 12, 15}, "x} 2. Qxh7 {y\nline two", {});
  const auto game = scid::decode_game_blob(record);
  ASSERT_TRUE(game.has_value());
  const std::string pgn = scid::write_scid_pgn(*game);
  EXPECT_NE(pgn.find("1. e4 {x) 2. Qxh7 {y\nline two} *\n"), std::string::npos) << pgn;
}

TEST(PgnWriter, LinesWrapAtEightyBytes) {
  // Comments of chosen lengths make "1. e4 {...} *" exactly 80 bytes, then 81.
  for (const auto& [length, wrapped] : {std::pair{72, false}, std::pair{73, true}}) {
    // The comment has length - 2 bytes, so "1. e4 {", the comment and "}" take 6 + length bytes;
    // adding " *" gives 80 bytes for 72 and 81 for 73.
    const auto record =
        record_of({0, 0, 0xCF, 12, 15}, std::string(static_cast<std::size_t>(length - 2), 'c'), {});
    const auto game = scid::decode_game_blob(record);
    ASSERT_TRUE(game.has_value());
    const std::string pgn = scid::write_scid_pgn(*game);
    const std::string text = pgn.substr(pgn.find("\n\n") + 2);
    // "1. e4 {...}" is 6 + length bytes; the result follows after a space or a line feed.
    EXPECT_EQ(text[6 + static_cast<std::size_t>(length)], wrapped ? '\n' : ' ') << text;
  }
}

TEST(PgnWriter, AGameBuiltByHandThatIsNotATreeStillEnds) {
  // The root listed twice, a node among its own children and an id beyond the nodes: each
  // node is written once, at the first place that names it.
  scid::ScidGame game;
  game.start_fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
  game.nodes.resize(2);
  game.nodes[0].san = "e4";
  game.nodes[0].children = {0, 1, 7};
  game.nodes[1].id = 1;
  game.nodes[1].parent = 0;
  game.nodes[1].san = "e5";
  game.roots = {0, 0};
  const std::string pgn = scid::write_scid_pgn(game);
  EXPECT_EQ(pgn.substr(pgn.find("\n\n") + 2), "1. e4 e5 *\n");
}

}  // namespace
