// Reads every real Scid 4 and Scid 5 fixture set end to end and compares each game's PGN with
// Scid's own export shipped beside it, and checks our PGN with pgn-extract as an independent
// reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "scid/index.hpp"
#include "scid/name_base.hpp"
#include "scid/pgn_writer.hpp"
#include "scid_test_util.hpp"

namespace {

using scid_test::parse_pgn;
using scid_test::read_file;
using scid_test::test_data;

// Gives one fixture set: its three Scid files, the version digit used in their extensions, Scid's
// own export, and the number of games in both.
struct FixtureSet {
  std::string base;      // path below tests/data, without extension
  int version;           // 4 or 5
  std::string expected;  // Scid's own PGN export
  std::size_t games;
};

// CTest lists each set by its files rather than by the bytes of the struct.
void PrintTo(const FixtureSet& set, std::ostream* out) { *out << set.base; }

// Indexes 0 to 3 are Scid 4 sets whose Scid 5 twins sit at 5 to 8 in the same order, and the
// third-party set at index 4 has no twin; the tests below pick sets by these indexes.
const std::array<FixtureSet, 9> kSets = {{
    {"scid4/small", 4, "scid4/expected-pgn/small.scidpgn.pgn", 8},
    {"scid4/annotated", 4, "scid4/expected-pgn/annotated.scidpgn.pgn", 16},
    {"scid4/features", 4, "scid4/expected-pgn/features.scidpgn.pgn", 5},
    {"scid4/flags", 4, "scid4/expected-pgn/flags.scidpgn.pgn", 6},
    {"scid4/third-party-five/five", 4, "scid4/third-party-five/five.scidpgn.pgn", 5},
    {"scid5/small", 5, "scid5/expected-pgn/small.scid5.pgn", 8},
    {"scid5/annotated", 5, "scid5/expected-pgn/annotated.scid5.pgn", 16},
    {"scid5/features", 5, "scid5/expected-pgn/features.scid5.pgn", 5},
    {"scid5/flags", 5, "scid5/expected-pgn/flags.scid5.pgn", 6},
}};

// The vectors grow together, one element per index entry, and they stop short if decoding gives up
// part-way.
struct DecodedSet {
  std::vector<scid::IndexEntry> entries;
  // The PGN of each game, or the error text.
  std::vector<std::string> pgn;
  std::vector<bool> ok;
};

// Builds each file name as base plus extension plus version digit, e.g. "scid4/small.si4", reads
// the name base, then parses every index entry and builds that game's PGN from its slice of the
// game file.
DecodedSet decode_set(const FixtureSet& set) {
  const auto base = test_data() / set.base;
  const std::string v = std::to_string(set.version);
  const auto index = read_file(base.string() + ".si" + v);
  const auto names_file = read_file(base.string() + ".sn" + v);
  const auto games = read_file(base.string() + ".sg" + v);
  DecodedSet out;
  auto names = set.version == 4 ? scid::read_sn4_name_base(names_file)
                                : scid::read_sn5_name_journal(names_file);
  EXPECT_TRUE(names.has_value()) << names.error().message();
  // Returning the empty result lets the callers' size assertions fail instead of indexing a
  // missing name base.
  if (!names) return out;
  std::size_t count = 0, first = 0, size = 0;
  if (set.version == 4) {
    const auto header = scid::parse_si4_header(index);
    EXPECT_TRUE(header.has_value()) << header.error().message();
    if (!header) return out;
    EXPECT_EQ(header->version, 400);
    count = header->game_count;
    first = scid::kSi4HeaderSize;
    size = scid::kSi4EntrySize;
    // The Scid 4 index must be exactly its header plus game_count fixed-size entries, with no
    // trailing bytes.
    EXPECT_EQ(index.size(), first + size * count);
  } else {
    // The Scid 5 index has no header, so its game count comes from the file size divided by the
    // entry size.
    EXPECT_EQ(index.size() % scid::kSi5EntrySize, 0u);
    count = index.size() / scid::kSi5EntrySize;
    size = scid::kSi5EntrySize;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const scid::Bytes record(index.data() + first + i * size, size);
    const auto entry =
        set.version == 4 ? scid::parse_index_entry(record) : scid::parse_si5_index_entry(record);
    EXPECT_TRUE(entry.has_value());
    if (!entry) return out;
    // The game's bytes must lie inside the game file, because the slice passed to build_scid_pgn
    // below is cut from it.
    EXPECT_LE(entry->offset + entry->length, games.size());
    EXPECT_LT(entry->white_id, names->size(scid::NameType::kPlayer));
    EXPECT_LT(entry->round_id, names->size(scid::NameType::kRound));
    out.entries.push_back(*entry);
    const auto pgn = scid::build_scid_pgn(*entry, *names,
                                          scid::Bytes(games.data() + entry->offset, entry->length));
    out.ok.push_back(pgn.has_value());
    // On failure the error message takes the PGN's place, so the ok flag is the only way to tell
    // the two apart.
    out.pgn.push_back(pgn ? *pgn : pgn.error().message());
  }
  return out;
}

class FixtureTest : public ::testing::TestWithParam<FixtureSet> {};

TEST_P(FixtureTest, EveryGameMatchesScidsOwnExport) {
  const FixtureSet& set = GetParam();
  const DecodedSet decoded = decode_set(set);
  ASSERT_EQ(decoded.pgn.size(), set.games);
  const auto expected = parse_pgn(scid_test::read_text(test_data() / set.expected));
  ASSERT_EQ(expected.size(), set.games);
  // In the features sets the first game holds a null move, so that game is expected to fail with
  // exactly this message.
  const bool features = set.base.ends_with("features");
  for (std::size_t g = 0; g < set.games; ++g) {
    SCOPED_TRACE(set.base + " game " + std::to_string(g + 1));
    if (features && g == 0) {
      // Scid stores a null move here, which PGN import cannot represent.
      EXPECT_FALSE(decoded.ok[g]);
      EXPECT_EQ(decoded.pgn[g], "coup nul rencontré (non représentable)");
      continue;
    }
    ASSERT_TRUE(decoded.ok[g]) << decoded.pgn[g];
    scid_test::expect_same_game(decoded.pgn[g], expected[g]);
  }
}

TEST_P(FixtureTest, PgnExtractReadsEveryGameWeWrite) {
  const FixtureSet& set = GetParam();
  const DecodedSet decoded = decode_set(set);
  std::string all;
  std::size_t written = 0;
  for (std::size_t g = 0; g < decoded.pgn.size(); ++g) {
    // Failed games are left out, so "written" counts only the games handed to pgn-extract.
    if (!decoded.ok[g]) continue;
    all += decoded.pgn[g] + "\n";
    ++written;
  }
  // The process id in the file name keeps test runs that happen at the same time from overwriting
  // each other's file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("scid-fixture-" + std::to_string(::getpid()) + ".pgn");
  // The temporary stream is flushed and closed at the end of this statement, before pgn-extract
  // opens the file.
  std::ofstream(path, std::ios::binary) << all;
  const std::string output = scid_test::run_command("/usr/games/pgn-extract -r " + path.string());
  std::filesystem::remove(path);
  // The output must report every written game as matched, e.g. "4 games matched out of 4." for a
  // set with one failed game out of five.
  const std::string want =
      std::to_string(written) + " games matched out of " + std::to_string(written) + ".";
  EXPECT_NE(output.find(want), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(AllSets, FixtureTest, ::testing::ValuesIn(kSets), [](const auto& info) {
  // Characters other than letters and digits become underscores, so "scid4/third-party-five/five"
  // gives the test name "scid4_third_party_five_five".
  std::string name = info.param.base;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

TEST(FixtureFlags, DeletedGameIsMarkedInBothVersions) {
  // Indexes 3 and 8 are the Scid 4 and Scid 5 flags sets.
  for (const auto& set : {kSets[3], kSets[8]}) {
    const DecodedSet decoded = decode_set(set);
    ASSERT_EQ(decoded.entries.size(), 6u);
    for (std::size_t g = 0; g < 6; ++g) EXPECT_EQ(decoded.entries[g].deleted, g == 1) << g;
  }
}

TEST(FixtureTwins, Scid4AndScid5IndexesAgree) {
  for (std::size_t s = 0; s < 4; ++s) {
    // Pairs s = 0 to 3 with 5 to 8, e.g. 1 (annotated) with 6.
    const std::size_t twin = s == 3 ? 8 : 5 + s;
    const DecodedSet four = decode_set(kSets[s]);
    const DecodedSet five = decode_set(kSets[twin]);
    ASSERT_EQ(four.entries.size(), five.entries.size());
    for (std::size_t g = 0; g < four.entries.size(); ++g) {
      const auto& a = four.entries[g];
      const auto& b = five.entries[g];
      EXPECT_EQ(a.offset, b.offset);
      EXPECT_EQ(a.length, b.length);
      EXPECT_EQ(a.date, b.date);
      EXPECT_EQ(a.result, b.result);
      EXPECT_EQ(a.white_elo, b.white_elo);
      EXPECT_EQ(a.black_elo, b.black_elo);
      EXPECT_EQ(a.eco, b.eco);
      EXPECT_EQ(a.deleted, b.deleted);
      EXPECT_EQ(a.non_standard_start, b.non_standard_start);
      // Even the error text must be the same, so a game that fails in one version must fail the
      // same way in the other.
      EXPECT_EQ(four.pgn[g], five.pgn[g]);
    }
  }
}

}  // namespace
