// Grouping the staged files of a 7z job into its sources: PGN files and complete Scid 4 or Scid 5
// sets, in byte order of their keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/scid_source.hpp"

namespace pellucor::import {
namespace {

// What one source of the result is: "pgn:<key>" or "scid<v>:<key>".
std::string describe(const StagedSource& source) {
  if (const auto* pgn = std::get_if<StagedPgnFile>(&source)) return "pgn:" + pgn->key;
  const auto& set = std::get<StagedScidSet>(source);
  return "scid" + std::to_string(set.version) + ":" + set.key;
}

struct GroupingCase {
  const char* what;
  std::vector<std::string> keys;
  std::vector<std::string> sources;  // empty when `error` is set
  std::string error = {};
};

const GroupingCase kCases[] = {
    {"a PGN file and a Scid 4 set", {"a.pgn", "b.si4", "b.sn4", "b.sg4"}, {"pgn:a.pgn", "scid4:b"}},
    {"a Scid 5 set", {"c.si5", "c.sn5", "c.sg5"}, {"scid5:c"}},
    {"an index of version 5 with the rest of version 4",
     {"d.si5", "d.sn4", "d.sg4"},
     {},
     "Incomplete or mixed Scid file set: d. Include matching .si5, .sn5, .sg5 files."},
    {"a lone name file",
     {"e.sn4"},
     {},
     "Incomplete or mixed Scid file set: e. Include matching .si4, .sn4, .sg4 files."},
    {"a complete set plus a game file of the other version",
     {"f.si4", "f.sn4", "f.sg4", "f.sg5"},
     {},
     "Incomplete or mixed Scid file set: f. Include matching .si4, .sn4, .sg4 files."},
    // A PGN file and a set that share a key are two sources: neither may swallow the other.
    {"a PGN file and a set named after it",
     {"g.pgn", "g.pgn.si4", "g.pgn.sn4", "g.pgn.sg4"},
     {"pgn:g.pgn", "scid4:g.pgn"}},
    {"a key without a dot", {"a.pgn", "readme"}, {}, "Missing file extension"},
    {"byte order of keys, sets and files mixed",
     {"z/b.pgn", "z/a.si5", "z/a.sn5", "z/a.sg5", "\xC3\xA9.pgn", "y.pgn", "db/x.si4", "db/x.sn4",
      "db/x.sg4"},
     {"scid4:db/x", "pgn:y.pgn", "scid5:z/a", "pgn:z/b.pgn", "pgn:\xC3\xA9.pgn"}},
    {"nothing staged", {}, {}},
};

TEST(ScidGrouping, SourcesInKeyOrder) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    StagingPlan plan;
    for (const auto& key : c.keys) plan.emplace(key, "/staged/entry-" + key);
    const auto grouped = group_scid_file_sets(plan);
    if (!c.error.empty()) {
      ASSERT_FALSE(grouped);
      EXPECT_EQ(grouped.error(), c.error);
      continue;
    }
    ASSERT_TRUE(grouped) << grouped.error();
    std::vector<std::string> described;
    for (const auto& source : *grouped) described.push_back(describe(source));
    EXPECT_EQ(described, c.sources);
  }
}

TEST(ScidGrouping, SetsCarryTheirThreePaths) {
  const StagingPlan plan{
      {"b.si5", "/s/1"}, {"b.sn5", "/s/2"}, {"b.sg5", "/s/3"}, {"b.pgn", "/s/4"}};
  const auto grouped = group_scid_file_sets(plan);
  ASSERT_TRUE(grouped) << grouped.error();
  ASSERT_EQ(grouped->size(), 2u);
  // "b" sorts before "b.pgn".
  EXPECT_EQ(std::get<StagedScidSet>((*grouped)[0]),
            (StagedScidSet{"b", "/s/1", "/s/2", "/s/3", 5}));
  EXPECT_EQ(std::get<StagedPgnFile>((*grouped)[1]), (StagedPgnFile{"b.pgn", "/s/4"}));
  EXPECT_EQ(staged_source_key((*grouped)[0]), "b");
}

}  // namespace
}  // namespace pellucor::import
