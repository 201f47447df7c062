// The Scid set reader at its limits: counting from the index alone, the name file limits checked
// before any name is decoded, every index entry checked against its files before its game is
// read, skipping without reading, and staged PGN files as sources.
#include "pgn/reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "import/scid_source.hpp"
#include "scid/name_base.hpp"
#include "scid_files.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::import {
namespace {

namespace fs = std::filesystem;
using namespace scid_files;

// The exact text the reader reports for a staged path that does not exist. Tests compare it
// verbatim, so any change to how open errors are formatted must be mirrored here.
constexpr const char* kNoSuchFile = "No such file or directory (os error 2)";

// Each test gets its own temporary directory, and every helper below writes under it. Cases inside
// one test reuse file names, so later writes stand in for earlier ones.
class ScidReaderTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const Bytes& bytes) {
    const fs::path path = dir_ / name;
    write_bytes(path, bytes);
    return path;
  }
  // A file of `size` bytes that begins with `head` and continues with zeros (sparse).
  fs::path write_sized(const std::string& name, const Bytes& head, std::uint64_t size) {
    // The head is written first and then padded. A head longer than `size` would be cut by the
    // resize rather than kept.
    const fs::path path = write(name, head);
    // Growing the file adds zeros without writing them, so a case at 128 MiB plus one byte costs
    // almost no disk or time.
    fs::resize_file(path, size);
    return path;
  }
  fs::path copy_shared(const std::string& from, const std::string& name) {
    const fs::path path = dir_ / name;
    // Overwriting lets the same target name be copied again for each open, as the skipping test
    // does.
    fs::copy_file(test_data() / from, path, fs::copy_options::overwrite_existing);
    // The copy is made owner read/write whatever the shared file's permissions were. Tests can
    // then resize or replace it.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  test::TempDir dir_{"import-scid"};
};

// Reads until the end marker and returns the kinds of every entry before it, without the end
// itself. A read error becomes a test failure and cuts the list short, so a comparison against the
// full expected list also fails.
std::vector<ScidEntryKind> drain(ScidSetReader& reader) {
  std::vector<ScidEntryKind> kinds;
  for (;;) {
    auto next = read_next_scid_game(reader);
    if (!next) {
      ADD_FAILURE() << next.error();
      return kinds;
    }
    if (next->kind == ScidEntryKind::end) return kinds;
    kinds.push_back(next->kind);
  }
}

// Counting only sizes and checks the index. A Scid 5 index counts 56 bytes per game: 560 bytes
// gives 10 games, while 561 is not a multiple of 56 and fails. A Scid 4 index must match its
// header's game count to the byte.
TEST_F(ScidReaderTest, CountsComeFromTheIndexAlone) {
  struct Case {
    const char* what;
    std::uint8_t version;
    Bytes index;
    std::uint64_t games;
    std::string error;
  };
  // Only the first byte is spoiled, so the size still agrees with three games and the error can
  // come only from the magic check.
  Bytes bad_magic = si4_file(3, 141);
  bad_magic[0] = 'X';
  const Case cases[] = {
      {"Scid 5, 560 bytes", 5, Bytes(560, 0), 10, ""},
      {"Scid 5, 561 bytes", 5, Bytes(561, 0), 0, "Truncated Scid 5 index"},
      {"Scid 5, empty", 5, Bytes{}, 0, ""},
      {"Scid 4, 3 games in 323 bytes", 4, si4_file(3, 141), 3, ""},
      {"Scid 4, 3 games in 324 bytes", 4, si4_file(3, 142), 0, "Inconsistent Scid index"},
      {"Scid 4, 3 games in 322 bytes", 4, si4_file(3, 140), 0, "Inconsistent Scid index"},
      {"Scid 4, shorter than its header", 4, Bytes(100, 0), 0, "failed to fill whole buffer"},
      {"Scid 4, bad magic", 4, bad_magic, 0, "nombre magique invalide (fichier non SCID ?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path index = write("count.si" + std::to_string(c.version), c.index);
    // The name and game files are never opened for a count.
    const StagedSource source =
        StagedScidSet{"count", index, dir_ / "absent.sn", dir_ / "absent.sg", c.version};
    // The turn is counted to show a Scid count waits exactly once, in the failing cases too.
    int turns = 0;
    const WaitForTurn turn = [&turns]() -> std::expected<void, std::string> {
      ++turns;
      return {};
    };
    const auto count = count_source_games(source, turn);
    EXPECT_EQ(turns, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(count) << count.error();
      EXPECT_EQ(*count, c.games);
    } else {
      ASSERT_FALSE(count);
      EXPECT_EQ(count.error(), c.error);
    }
  }
  // With no index at all, the count fails with the plain missing-file message.
  const StagedSource missing =
      StagedScidSet{"m", dir_ / "m.si5", dir_ / "m.sn5", dir_ / "m.sg5", 5};
  EXPECT_EQ(error_of(count_source_games(missing, always_my_turn())), kNoSuchFile);
  // A refused turn wins over the missing index. Its error comes back unchanged, so the turn is
  // awaited before the index is opened.
  const WaitForTurn stopping = []() -> std::expected<void, std::string> {
    return std::unexpected("Interrupted; source retained for restart");
  };
  EXPECT_EQ(error_of(count_source_games(missing, stopping)),
            "Interrupted; source retained for restart");
}

// Opening repeats the size checks with its own Scid 4 wording, different from the count's. A
// minimal Scid 4 name table with zero counts and an empty Scid 5 journal let valid indexes open.
// Those sets must then drain to no entries at all.
TEST_F(ScidReaderTest, OpeningChecksTheIndexSize) {
  const fs::path names4 = write("n.sn4", sn4_file(0, 0, 0, 0, 0));
  const fs::path names5 = write("n.sn5", {});
  const fs::path games = write("n.sg", {});
  struct Case {
    const char* what;
    std::uint8_t version;
    Bytes index;
    std::string error;  // empty: opens with no game
  };
  const Case cases[] = {
      {"Scid 4 with a wrong size", 4, si4_file(3, 142),
       "Scid 4 index has an inconsistent game count"},
      {"Scid 4 without games", 4, si4_file(0, 0), ""},
      {"Scid 5 not a multiple of 56", 5, Bytes(561, 0), "Truncated Scid 5 index"},
      {"Scid 5 empty", 5, Bytes{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path index = write("open.si", c.index);
    auto reader = open_scid_set(index, c.version == 4 ? names4 : names5, games, c.version);
    if (!c.error.empty()) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error(), c.error);
      continue;
    }
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_TRUE(drain(*reader).empty());
  }
}

// A symlinked game file is refused and its path is named in the message. A missing name file is
// reported at open, so unlike a count, opening touches the name file.
TEST_F(ScidReaderTest, StagedFilesMustBeRealFiles) {
  const fs::path index = write("r.si5", {});
  const fs::path names = write("r.sn5", {});
  const fs::path games = write("r.sg5", {});
  fs::create_symlink(games, dir_ / "link.sg5");
  auto linked = open_scid_set(index, names, dir_ / "link.sg5", 5);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(),
            "Queue paths must be real files/directories: " + (dir_ / "link.sg5").string());
  auto missing = open_scid_set(index, dir_ / "none.sn5", games, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNoSuchFile);
}

// A journal of empty player names and "x" records of kind 5. With `cut`, a last record header
// is cut short: the walk reaches it only when the name limit let every record before it pass,
// and no name is ever decoded (millions of names would make the test slow).
Bytes journal_of(std::uint64_t players, std::uint64_t skipped_kind5, bool cut) {
  Bytes journal;
  // The reserve assumes one byte per empty player record, two per "x" record and one for the cut
  // byte. Four million records then fill the buffer without regrowing.
  journal.reserve(players + 2 * skipped_kind5 + 1);
  for (std::uint64_t i = 0; i < players; ++i) append_name(journal, 0, "");
  for (std::uint64_t i = 0; i < skipped_kind5; ++i) append_name(journal, 5, "x");
  // A lone byte with its high bit set starts a record header that never finishes.
  if (cut) journal.push_back(0x80);
  return journal;
}

TEST_F(ScidReaderTest, NameFilesAreCheckedBeforeTheyAreDecoded) {
  struct Case {
    const char* what;
    std::uint8_t version;
    std::function<fs::path()> make;
    std::string error;  // empty: the set opens
  };
  // 134,217,728 bytes is 128 MiB. A name file of exactly that size opens, and one byte more is
  // refused.
  constexpr std::uint64_t kLimit = 134'217'728;
  Bytes bad_magic = sn4_file(0, 0, 0, 0, 0);
  bad_magic[0] = 'X';
  // Nine continuation bytes carry bits 0 to 62, and the tenth byte carries bits 63 and up. Its
  // value 0x02 sets bit 64, one past a 64-bit header.
  Bytes tenth_byte_too_large(9, 0x80);
  tenth_byte_too_large.push_back(0x02);
  Bytes overlong_name;
  append_name(overlong_name, 1, "event");
  // Next to the 0x28 case below, where five name bytes follow 5 << 3, this header claims six
  // bytes. Only five follow.
  overlong_name.push_back(6 << 3);
  overlong_name.insert(overlong_name.end(), {'a', 'b', 'c', 'd', 'e'});
  const Case cases[] = {
      {"Scid 4 names of exactly 128 MiB", 4,
       [&] { return write_sized("big.sn4", sn4_file(0, 0, 0, 0, 0), kLimit); }, ""},
      {"Scid 4 names one byte over 128 MiB", 4,
       [&] { return write_sized("big.sn4", sn4_file(0, 0, 0, 0, 0), kLimit + 1); },
       "Scid names exceed 128 MiB"},
      {"Scid 5 names one byte over 128 MiB", 5,
       [&] { return write_sized("big.sn5", {}, kLimit + 1); }, "Scid names exceed 128 MiB"},
      {"Scid 4 names shorter than the header", 4, [&] { return write("s.sn4", Bytes(35, 0)); },
       "Truncated Scid 4 name table"},
      {"Scid 4 counts above four million", 4,
       [&] { return write_sized("c.sn4", sn4_file(4'000'000, 1, 0, 0, 0), 36 + 4 * 4'000'001ull); },
       "Invalid Scid name counts"},
      {"Scid 4 counts above a quarter of the records' bytes", 4,
       [&] { return write("c.sn4", sn4_file(10, 0, 0, 0, 39)); }, "Invalid Scid name counts"},
      {"Scid 4 counts that fit reach the Scid reader", 4,
       [&] { return write("c.sn4", sn4_file(10, 0, 0, 0, 40)); },
       "fichier tronqué ou corrompu : .sn4 : nombre de noms incohérent avec la taille du fichier"},
      {"Scid 4 bad magic", 4, [&] { return write("m.sn4", bad_magic); },
       "nombre magique invalide (fichier non SCID ?)"},
      {"four million names pass the limit", 5,
       [&] { return write("j.sn5", journal_of(4'000'000, 0, true)); },
       "Truncated Scid name journal"},
      {"four million and one names", 5,
       [&] { return write("j.sn5", journal_of(4'000'001, 0, true)); },
       "Scid exceeds four million name records"},
      {"records of kinds 4 to 7 are not names", 5,
       [&] { return write("j.sn5", journal_of(4'000'000, 3, true)); },
       "Truncated Scid name journal"},
      {"a small journal is decoded", 5, [&] { return write("j.sn5", journal_of(3, 2, false)); },
       ""},
      {"journal ending inside a record header", 5,
       [&] {
         return write("j.sn5", Bytes{0x28, 'a', 'b', 'c', 'd', 'e', 0x80});
       },
       "Truncated Scid name journal"},
      {"last record longer than the journal", 5, [&] { return write("j.sn5", overlong_name); },
       "Truncated Scid name journal"},
      {"record header beyond 64 bits", 5, [&] { return write("j.sn5", tenth_byte_too_large); },
       "Invalid Scid name journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path names = c.make();
    // The index holds no games for either version, so only the name file decides whether the set
    // opens.
    const fs::path index = write("l.si", c.version == 4 ? si4_file(0, 0) : Bytes{});
    const fs::path games = write("l.sg", {});
    auto reader = open_scid_set(index, names, games, c.version);
    if (c.error.empty()) {
      EXPECT_TRUE(reader) << reader.error();
    } else {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error(), c.error);
    }
    // Removing the file keeps the large sparse files from piling up, and the next case's make
    // starts from no file.
    fs::remove(names);
  }
}

// Entry checks, on the first game of the shared Scid 5 set "small" with one field changed.
TEST_F(ScidReaderTest, EveryEntryIsCheckedAgainstItsFiles) {
  // Every case starts from the same bytes, changes one field of the first entry and expects one
  // entry kind back.
  const Bytes original_index = read_bytes(test_data() / "scid5/small.si5");
  const Bytes original_games = read_bytes(test_data() / "scid5/small.sg5");
  const auto names = scid::read_sn5_name_journal(read_bytes(test_data() / "scid5/small.sn5"));
  ASSERT_TRUE(names.has_value());
  const auto count = [&](scid::NameType t) { return static_cast<std::uint32_t>(names->size(t)); };
  const fs::path names_path = copy_shared("scid5/small.sn5", "e.sn5");
  // The word at byte 36 holds the record's offset in the game file.
  const std::uint32_t offset = get_le32(original_index, 36);
  // The record length sits in the top 17 bits of the word at byte 32. The low 15 bits belong to
  // something else, and `length_word` keeps them.
  const std::uint32_t length = get_le32(original_index, 32) >> 15;
  // The first record must have a length, or the "length 0" case would change nothing.
  ASSERT_GT(length, 0u);

  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;  // on the first 56-byte entry
    std::optional<std::uint64_t> game_file_size;
    ScidEntryKind kind;
  };
  const auto set_word = [](std::size_t at, std::uint32_t v) {
    return [at, v](Bytes& e) { put_le32(e, at, v); };
  };
  const auto length_word = [](std::uint32_t len) {
    return [len](Bytes& e) { put_le32(e, 32, (get_le32(e, 32) & 0x7FFF) | (len << 15)); };
  };
  // Name ids run from 0 to count minus 1. Setting the word at 0, 4, 8, 12 or 16 to the count puts
  // it one past the last player, event, site or round name, while count minus 1 still reads.
  const Case cases[] = {
      {"unchanged", [](Bytes&) {}, std::nullopt, ScidEntryKind::game},
      {"length 0", length_word(0), std::nullopt, ScidEntryKind::failed},
      {"record one byte past the game file", [](Bytes&) {}, offset + length - 1,
       ScidEntryKind::failed},
      {"record ending exactly at the game file's end", [](Bytes&) {}, offset + length,
       ScidEntryKind::game},
      {"offset beyond the game file", set_word(36, 0xFFFF'FF00u), std::nullopt,
       ScidEntryKind::failed},
      {"White id equal to the player count", set_word(0, count(scid::NameType::kPlayer)),
       std::nullopt, ScidEntryKind::failed},
      {"Black id equal to the player count", set_word(4, count(scid::NameType::kPlayer)),
       std::nullopt, ScidEntryKind::failed},
      {"event id equal to the event count", set_word(8, count(scid::NameType::kEvent)),
       std::nullopt, ScidEntryKind::failed},
      {"site id equal to the site count", set_word(12, count(scid::NameType::kSite)), std::nullopt,
       ScidEntryKind::failed},
      {"round id equal to the round count", set_word(16, count(scid::NameType::kRound)),
       std::nullopt, ScidEntryKind::failed},
      {"round id the last round name", set_word(16, count(scid::NameType::kRound) - 1),
       std::nullopt, ScidEntryKind::game},
      {"bits 28-31 of the player words are ignored",
       [](Bytes& e) {
         // In a little-endian word starting at byte 0, byte 3's top nibble holds bits 28 to 31.
         // Setting them in both player words must leave the game readable.
         e[3] |= 0xF0;
         e[7] |= 0xF0;
       },
       std::nullopt, ScidEntryKind::game},
      // A Chess960 game's castling cannot be read as standard chess: it is never decoded.
      {"Chess960 mark in the round word", [](Bytes& e) { e[19] |= 0x80; }, std::nullopt,
       ScidEntryKind::failed},
      {"deleted, with nothing else valid",
       [](Bytes& e) {
         // Every other field is broken: out-of-range White id, zero length, offset at the top of
         // the range, Chess960 mark. The entry still reports deleted, so the deleted flag is
         // checked before any of them.
         put_le32(e, 0, 0x0FFF'FFFF);
         put_le32(e, 32, 0);
         put_le32(e, 36, 0xFFFF'FFFF);
         e[19] |= 0x80;
         e[28] |= 0x08;
       },
       std::nullopt, ScidEntryKind::deleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the first 56-byte entry is kept, so each set holds one game and nothing is left after
    // one read.
    Bytes index(original_index.begin(), original_index.begin() + 56);
    c.change(index);
    Bytes games = original_games;
    if (c.game_file_size) games.resize(*c.game_file_size);
    auto reader = open_scid_set(write("e.si5", index), names_path, write("e.sg5", games), 5);
    ASSERT_TRUE(reader) << reader.error();
    const auto next = read_next_scid_game(*reader);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->kind, c.kind);
    // Only a readable game carries PGN text. Failed and deleted entries come back empty.
    EXPECT_EQ(next->pgn.empty(), c.kind != ScidEntryKind::game);
    EXPECT_EQ(reader->games_left, 0u);
  }
}

// With an empty journal every name count is 0, so no id is in range and each of the eight games
// fails. The set itself still opens.
TEST_F(ScidReaderTest, AnEmptyJournalFailsEveryGame) {
  auto reader = open_scid_set(copy_shared("scid5/small.si5", "x.si5"), write("x.sn5", {}),
                              copy_shared("scid5/small.sg5", "x.sg5"), 5);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(drain(*reader), std::vector<ScidEntryKind>(8, ScidEntryKind::failed));
}

TEST_F(ScidReaderTest, SkippingPassesOverEntriesWithoutReadingThem) {
  // The same shared "small" set is tested in both Scid formats, and each holds eight readable
  // games.
  for (const char* version : {"4", "5"}) {
    SCOPED_TRACE(std::string("Scid ") + version);
    const std::string base = std::string("scid") + version + "/small.s";
    const auto open = [&] {
      return open_scid_set(copy_shared(base + "i" + version, "k.si"),
                           copy_shared(base + "n" + version, "k.sn"),
                           copy_shared(base + "g" + version, "k.sg"), version[0] == '4' ? 4 : 5);
    };
    // Reading every game in order gives the reference PGN for each index position.
    auto sequential = open();
    ASSERT_TRUE(sequential) << sequential.error();
    std::vector<std::string> games;
    for (int i = 0; i < 8; ++i) {
      auto next = read_next_scid_game(*sequential);
      ASSERT_TRUE(next) << next.error();
      ASSERT_EQ(next->kind, ScidEntryKind::game);
      games.push_back(next->pgn);
    }

    auto reader = open();
    ASSERT_TRUE(reader) << reader.error();
    // Skipping zero moves nothing, and the next read is still game 0.
    EXPECT_EQ(skip_scid_games(*reader, 0).value(), 0u);
    EXPECT_EQ(read_next_scid_game(*reader).value().pgn, games[0]);
    // Three skips pass games 1 to 3, so the next read is game 4. That leaves games 5 to 7.
    EXPECT_EQ(skip_scid_games(*reader, 3).value(), 3u);
    EXPECT_EQ(read_next_scid_game(*reader).value().pgn, games[4]);
    EXPECT_EQ(reader->games_left, 3u);
    // A skip is clamped to what is left: asking for 10 with 3 left returns 3. At the end it
    // returns 0.
    EXPECT_EQ(skip_scid_games(*reader, 10).value(), 3u);
    EXPECT_EQ(reader->games_left, 0u);
    EXPECT_EQ(read_next_scid_game(*reader).value().kind, ScidEntryKind::end);
    EXPECT_EQ(skip_scid_games(*reader, 10).value(), 0u);

    // A skip far past the index buffer lands on the right entry.
    auto far = open();
    ASSERT_TRUE(far) << far.error();
    EXPECT_EQ(skip_scid_games(*far, 7).value(), 7u);
    EXPECT_EQ(read_next_scid_game(*far).value().pgn, games[7]);
  }
}

// The set is opened on two entries, 112 bytes, and then the file is shortened behind the reader's
// back.
TEST_F(ScidReaderTest, AnUnreadableEntryHasConsumedItsPlace) {
  const Bytes index = read_bytes(test_data() / "scid5/small.si5");
  const fs::path index_path = write("t.si5", Bytes(index.begin(), index.begin() + 112));
  auto reader = open_scid_set(index_path, copy_shared("scid5/small.sn5", "t.sn5"),
                              copy_shared("scid5/small.sg5", "t.sg5"), 5);
  ASSERT_TRUE(reader) << reader.error();
  // The index loses its second entry after the set was opened.
  fs::resize_file(index_path, 56);
  EXPECT_EQ(read_next_scid_game(*reader).value().kind, ScidEntryKind::game);
  const auto broken = read_next_scid_game(*reader);
  ASSERT_FALSE(broken);
  // The failed read still uses up its place: games_left reaches 0, and the next read reports the
  // end instead of trying the lost entry again.
  EXPECT_EQ(broken.error(), "failed to fill whole buffer");
  EXPECT_EQ(reader->games_left, 0u);
  EXPECT_EQ(read_next_scid_game(*reader).value().kind, ScidEntryKind::end);
}

// The second game has no tag section after the blank line, and it is still counted as its own
// game.
TEST_F(ScidReaderTest, StagedPgnFilesAreStreamedAndCounted) {
  const fs::path pgn = dir_ / "two.pgn";
  write_text(pgn, "[White \"a\"]\n\n1. e4 e5 2. Nf3 Nc6 *\n\n1. d4 d5 2. c4 e6 1-0\n");
  int turns = 0;
  const WaitForTurn turn = [&turns]() -> std::expected<void, std::string> {
    ++turns;
    return {};
  };
  const StagedSource source = StagedPgnFile{"two.pgn", pgn};
  EXPECT_EQ(count_source_games(source, turn).value(), 2u);
  // Once for the source, then before each game and before the end.
  EXPECT_EQ(turns, 4);

  auto opened = open_import_source(source);
  ASSERT_TRUE(opened) << opened.error();
  // Opening a PGN source yields a variant, and for a staged PGN file it must hold a streaming PGN
  // reader.
  auto* stream = std::get_if<pgn::PgnReader>(&*opened);
  ASSERT_NE(stream, nullptr);
  std::vector<std::vector<std::string>> moves;
  for (;;) {
    auto item = pgn::stream_pgn_games(*stream);
    if (std::holds_alternative<pgn::EndOfPgnSource>(item)) break;
    ASSERT_TRUE(std::holds_alternative<pgn::ParsedGame>(item));
    // Move numbers and results are dropped, so each game keeps only its SAN moves.
    moves.push_back(std::get<pgn::ParsedGame>(item).moves);
  }
  EXPECT_EQ(moves, (std::vector<std::vector<std::string>>{{"e4", "e5", "Nf3", "Nc6"},
                                                          {"d4", "d5", "c4", "e6"}}));

  const fs::path broken = dir_ / "broken.pgn";
  // A comment that never closes makes the count fail as a whole, without a partial total.
  write_text(broken, "[White \"a\"]\n\n1. e4 {a comment that never closes\n");
  EXPECT_EQ(error_of(count_source_games(StagedPgnFile{"broken.pgn", broken}, always_my_turn())),
            "Could not count PGN games");
  fs::create_symlink(pgn, dir_ / "link.pgn");
  // Like Scid sets, PGN files are refused through a symlink and reported as missing when absent.
  const auto linked = open_import_source(StagedPgnFile{"link.pgn", dir_ / "link.pgn"});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(),
            "Queue paths must be real files/directories: " + (dir_ / "link.pgn").string());
  EXPECT_EQ(error_of(open_import_source(StagedPgnFile{"gone.pgn", dir_ / "gone.pgn"})),
            kNoSuchFile);
}

}  // namespace
}  // namespace pellucor::import
