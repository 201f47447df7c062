// Real Scid databases read game by game as the import reads them: the shared Scid 4 and Scid 5
// sets, a set made now with Debian's scid and its Scid 5 twin made with scid5_from_scid4. Every
// game's main line and result must equal those of Scid's own export of the set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "import/scid_source.hpp"
#include "pgn/reader.hpp"
#include "scid_files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::import {
namespace {

namespace fs = std::filesystem;
using scid_files::read_text;
using scid_files::test_data;

struct MainLine {
  std::vector<std::string> moves;
  std::string result;
  friend bool operator==(const MainLine&, const MainLine&) = default;
};

MainLine main_line(const pgn::ParsedGame& game) {
  const auto result = game.tags.find("Result");
  return {game.moves, result == game.tags.end() ? "" : result->second};
}

// The games of an exported PGN text in order; nothing for a game the archive refuses. A failing
// stream ends the list.
std::vector<std::optional<MainLine>> exported_games(const std::string& text) {
  std::vector<std::optional<MainLine>> games;
  auto reader = pgn::PgnReader::borrowing(text);
  for (;;) {
    auto item = pgn::stream_pgn_games(reader);
    if (auto* game = std::get_if<pgn::ParsedGame>(&item)) {
      games.emplace_back(main_line(*game));
    } else if (std::holds_alternative<pgn::RefusedPgnGame>(item)) {
      games.emplace_back(std::nullopt);
    } else {
      return games;
    }
  }
}

// Every entry of a staged set, opened and counted the way a 7z job does it.
std::vector<ScidNext> read_set(const StagedScidSet& set) {
  std::vector<ScidNext> entries;
  const auto count = count_source_games(set, always_my_turn());
  EXPECT_TRUE(count) << count.error();
  auto source = open_import_source(set);
  EXPECT_TRUE(source) << source.error();
  if (!source) return entries;
  auto* reader = std::get_if<ScidSetReader>(&*source);
  EXPECT_NE(reader, nullptr);
  if (reader == nullptr) return entries;
  for (;;) {
    auto next = read_next_scid_game(*reader);
    EXPECT_TRUE(next) << next.error();
    if (!next || next->kind == ScidEntryKind::end) break;
    entries.push_back(std::move(*next));
  }
  if (count) {
    EXPECT_EQ(*count, entries.size());
  }
  return entries;
}

StagedScidSet staged(const fs::path& base, std::uint8_t version) {
  const std::string v = std::to_string(version);
  auto with = [&](const char* kind) { return fs::path(base.string() + ".s" + kind + v); };
  return StagedScidSet{base.filename().string(), with("i"), with("n"), with("g"), version};
}

// The imported game as the batch preparation sees it: exactly one parsed game.
std::optional<MainLine> imported(const ScidNext& entry) {
  auto parsed = pgn::parse_pgn_games(entry.pgn);
  if (!parsed || parsed->size() != 1) return std::nullopt;
  return main_line(parsed->front());
}

struct SharedSet {
  const char* base;
  std::uint8_t version;
  const char* exported;
  std::set<std::size_t> deleted;       // game numbers from 1
  std::set<std::size_t> failed;        // the reader yields no game
  std::set<std::size_t> not_compared;  // Scid's export mangles the game
};

const SharedSet kSharedSets[] = {
    {"scid4/small", 4, "scid4/expected-pgn/small.scidpgn.pgn", {}, {}, {}},
    {"scid4/annotated", 4, "scid4/expected-pgn/annotated.scidpgn.pgn", {}, {}, {}},
    // Game 1 holds a null move, which the archive cannot store; game 5's export breaks a tag.
    {"scid4/features", 4, "scid4/expected-pgn/features.scidpgn.pgn", {}, {1}, {5}},
    {"scid4/flags", 4, "scid4/expected-pgn/flags.scidpgn.pgn", {2}, {}, {}},
    {"scid4/third-party-five/five", 4, "scid4/third-party-five/five.scidpgn.pgn", {}, {}, {}},
    {"scid5/small", 5, "scid5/expected-pgn/small.scid5.pgn", {}, {}, {}},
    {"scid5/annotated", 5, "scid5/expected-pgn/annotated.scid5.pgn", {}, {}, {}},
    {"scid5/features", 5, "scid5/expected-pgn/features.scid5.pgn", {}, {1}, {5}},
    {"scid5/flags", 5, "scid5/expected-pgn/flags.scid5.pgn", {2}, {}, {}},
    // Chess960 games are never decoded as standard chess.
    {"scid5/chess960/chess960", 5, nullptr, {}, {1, 2, 3, 4}, {}},
};

TEST(ScidFixtures, SharedSetsReadLikeTheirExports) {
  for (const auto& set : kSharedSets) {
    SCOPED_TRACE(set.base);
    const auto entries = read_set(staged(test_data() / set.base, set.version));
    const auto exported = set.exported ? exported_games(read_text(test_data() / set.exported))
                                       : std::vector<std::optional<MainLine>>(entries.size());
    ASSERT_FALSE(entries.empty());
    for (std::size_t g = 1; g <= entries.size(); ++g) {
      SCOPED_TRACE("game " + std::to_string(g));
      const ScidNext& entry = entries[g - 1];
      if (set.deleted.contains(g)) {
        EXPECT_EQ(entry.kind, ScidEntryKind::deleted);
        continue;
      }
      if (set.failed.contains(g)) {
        EXPECT_EQ(entry.kind, ScidEntryKind::failed);
        continue;
      }
      ASSERT_EQ(entry.kind, ScidEntryKind::game);
      const auto ours = imported(entry);
      ASSERT_TRUE(ours.has_value()) << entry.pgn;
      if (set.not_compared.contains(g)) continue;
      ASSERT_LT(g - 1, exported.size());
      ASSERT_TRUE(exported[g - 1].has_value());
      EXPECT_EQ(*ours, *exported[g - 1]) << entry.pgn;
    }
  }
}

// Scid 5 databases made from the same PGN are read like their Scid 4 twins.
TEST(ScidFixtures, SharedScid5SetsEqualTheirScid4Twins) {
  for (const char* name : {"small", "annotated", "features", "flags"}) {
    SCOPED_TRACE(name);
    const auto four = read_set(staged(test_data() / "scid4" / name, 4));
    const auto five = read_set(staged(test_data() / "scid5" / name, 5));
    ASSERT_EQ(four.size(), five.size());
    for (std::size_t g = 0; g < four.size(); ++g) {
      EXPECT_EQ(four[g].kind, five[g].kind) << "game " << g + 1;
      EXPECT_EQ(four[g].pgn, five[g].pgn) << "game " << g + 1;
    }
  }
}

test::ProcessResult run_scid_tool(const fs::path& exe, const std::vector<std::string>& args) {
  test::ProcessOptions options;
  // scid's scripts start tkscid through PATH.
  const char* path = std::getenv("PATH");
  options.env.emplace_back("PATH", std::string(path ? path : "/usr/bin:/bin") + ":/usr/games");
  return test::run_process(exe, args, options);
}

// scid5_from_scid4 gives sets that read like those Scid 5 itself made from the same PGN.
TEST(ScidFixtures, ConvertedSetsReadLikeRealScid5Sets) {
  const test::TempDir dir("import-scid-convert");
  for (const char* name : {"small", "annotated", "features", "flags"}) {
    SCOPED_TRACE(name);
    const auto converted =
        run_scid_tool(PELLUCOR_SCID5_FROM_SCID4_EXE,
                      {(test_data() / "scid4" / name).string(), (dir / name).string()});
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    const auto ours = read_set(staged(dir / name, 5));
    const auto real = read_set(staged(test_data() / "scid5" / name, 5));
    ASSERT_EQ(ours.size(), real.size());
    for (std::size_t g = 0; g < ours.size(); ++g) {
      EXPECT_EQ(ours[g].kind, real[g].kind) << "game " << g + 1;
      EXPECT_EQ(ours[g].pgn, real[g].pgn) << "game " << g + 1;
    }
  }
}

// A database made now by Debian's scid from the shared PGN corpora, with game 2 deleted, and
// its Scid 5 twin from scid5_from_scid4.
TEST(ScidFixtures, DatabasesMadeByScidReadLikeTheirExport) {
  const test::TempDir dir("import-scid-peer");
  std::string corpus;
  // No byte-order mark (Scid would make it an extra game); the file with Scid's mangled tag last.
  for (const char* file : {"npm/chess.js-benchmark.pgn", "npm/mliebelt-sampleGames.pgn",
                           "pychess/mate_in_2.pgn", "own/features.pgn"}) {
    corpus += read_text(test_data() / "pgn" / file);
    corpus += "\n\n";
  }
  const fs::path pgn = dir / "corpus.pgn";
  scid_files::write_text(pgn, corpus);
  const fs::path base4 = dir / "made";
  const fs::path base5 = dir / "made5";

  const auto made = run_scid_tool(
      "/usr/games/tkscid",
      {(test_data() / "scid4/mkscid4-flags.tcl").string(), base4.string(), pgn.string()});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const auto exported = run_scid_tool("/usr/games/scidpgn", {base4.string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const auto converted =
      run_scid_tool(PELLUCOR_SCID5_FROM_SCID4_EXE, {base4.string(), base5.string()});
  ASSERT_EQ(converted.exit_code, 0) << converted.err;

  const auto expected = exported_games(exported.out);
  const auto four = read_set(staged(base4, 4));
  const auto five = read_set(staged(base5, 5));
  ASSERT_GT(four.size(), 250u);
  ASSERT_EQ(four.size(), five.size());
  ASSERT_EQ(scid_files::read_bytes(base4.string() + ".sg4"),
            scid_files::read_bytes(base5.string() + ".sg5"));

  std::size_t compared = 0;
  for (std::size_t g = 0; g < four.size(); ++g) {
    SCOPED_TRACE("game " + std::to_string(g + 1));
    EXPECT_EQ(four[g].kind, five[g].kind);
    EXPECT_EQ(four[g].pgn, five[g].pgn);
    if (g == 1) {
      EXPECT_EQ(four[g].kind, ScidEntryKind::deleted);
      continue;
    }
    if (g >= expected.size()) continue;  // after a game whose export the tokenizer cannot read
    const auto ours = four[g].kind == ScidEntryKind::game ? imported(four[g]) : std::nullopt;
    // Games that the archive cannot take from Scid's export either (null moves, a tag that the
    // export breaks) are not compared; every game that the export gives must be imported.
    if (!expected[g].has_value()) continue;
    ASSERT_TRUE(ours.has_value()) << four[g].pgn;
    EXPECT_EQ(*ours, *expected[g]) << four[g].pgn;
    ++compared;
  }
  EXPECT_GT(compared, 250u);
}

}  // namespace
}  // namespace pellucor::import
