// The scan reads at most 10,000 directory entries per call over all folders together: the
// 10,001st entry and the first entry of every later non-empty folder each count as one rejected
// file, and nothing after it is looked at.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tablebases/query.hpp"

namespace pellucor::tablebases {
namespace {

namespace fs = std::filesystem;
const fs::path kTables = fs::path(PELLUCOR_TEST_DATA) / "syzygy" / "tables";

void fill(const fs::path& folder, std::size_t ignored_files, std::vector<std::string> tables) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < ignored_files; ++i) {
    std::ofstream(folder / ("note-" + std::to_string(i) + ".txt"));
  }
  for (const auto& table : tables) fs::copy_file(kTables / table, folder / table);
}

TEST(TablebaseScan, StopsAfterTenThousandEntriesOverAllFolders) {
  pellucor::test::TempDir dir;
  // The first folder holds exactly 10,000 entries: all of them are examined.
  fill(dir.path() / "a", kMaxScanEntries - 1, {"KBvK.rtbw"});
  // Later folders are cut at their first entry, whatever it is.
  fill(dir.path() / "b", 0, {"KNvK.rtbw"});
  fill(dir.path() / "c", 3, {});
  fs::create_directories(dir.path() / "empty");

  auto status = query_tablebases(
      {dir.path() / "a", dir.path() / "b", dir.path() / "empty", dir.path() / "c"}, std::nullopt);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["rejectedFiles"], 2);
  EXPECT_EQ((*status)["unavailableDirectories"], 0);
  EXPECT_EQ((*status)["materials"], (nlohmann::json{{"KBvK", {"rtbw"}}}));

  // One entry fewer in the first folder leaves room for exactly one more.
  fs::remove(dir.path() / "a" / "note-0.txt");
  status = query_tablebases({dir.path() / "a", dir.path() / "b"}, std::nullopt);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["rejectedFiles"], 0);
  EXPECT_EQ((*status)["materials"].size(), 2u);
}

}  // namespace
}  // namespace pellucor::tablebases
