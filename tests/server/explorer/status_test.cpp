// Explorer status and rebuild on a real archive database.
#include <gtest/gtest.h>

#include "explorer_fixture.hpp"

namespace explorer_test {
namespace {

using ExplorerStatus = ArchiveFixture;

// A new archive starts at generation 1. A rebuild with no games still raises it to 2 and stays
// complete.
TEST_F(ExplorerStatus, ANewArchiveIsCompleteWithZeroCounters) {
  const nlohmann::json expected = {
      {"complete", true}, {"failed", 0},           {"generation", 1}, {"indexed", 0},
      {"pending", 0},     {"progress_version", 1}, {"total", 0},      {"unsupported_variants", 0},
      {"version", 1}};
  EXPECT_EQ(status(), expected);
  auto rebuilt = pellucor::explorer::rebuild_explorer_index(db());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ((*rebuilt)["total"], 0);
  EXPECT_EQ((*rebuilt)["pending"], 0);
  EXPECT_EQ((*rebuilt)["complete"], true);
  EXPECT_EQ((*rebuilt)["generation"], 2);
}

// Of the five games, three index, the Atomic game counts as an unsupported variant and 1. e5,
// illegal from the start, counts as failed. With nothing pending, `complete` is still false.
TEST_F(ExplorerStatus, RebuildQueuesEveryGameAndRaisesTheGeneration) {
  for (const char* id : {"a", "b", "c"}) store_text(id, "[Result \"1-0\"]\n\n1. e4 1-0\n");
  store_text("d", "[Variant \"Atomic\"]\n[Result \"*\"]\n\n1. e4 *\n");
  store_text("e", "[Result \"*\"]\n\n1. e5 *\n");
  EXPECT_EQ(status()["total"], 5);
  EXPECT_EQ(status()["pending"], 5);
  index_all();
  auto before = status();
  EXPECT_EQ(before["indexed"], 3);
  EXPECT_EQ(before["unsupported_variants"], 1);
  EXPECT_EQ(before["failed"], 1);
  EXPECT_EQ(before["pending"], 0);
  EXPECT_EQ(before["complete"], false);

  // A rebuild sets the counters back to zero, queues all five games again and raises the
  // generation by one.
  auto rebuilt = pellucor::explorer::rebuild_explorer_index(db());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ((*rebuilt)["indexed"], 0);
  EXPECT_EQ((*rebuilt)["unsupported_variants"], 0);
  EXPECT_EQ((*rebuilt)["failed"], 0);
  EXPECT_EQ((*rebuilt)["pending"], 5);
  EXPECT_EQ((*rebuilt)["complete"], false);
  EXPECT_EQ((*rebuilt)["generation"], before["generation"].get<std::int64_t>() + 1);
  // The old rows stay until each game is written again.
  EXPECT_FALSE(rows_of("a").empty());

  // A second rebuild raises the generation again but queues each game once, so five stay pending,
  // not ten.
  auto again = pellucor::explorer::rebuild_explorer_index(db());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["generation"], before["generation"].get<std::int64_t>() + 2);
  EXPECT_EQ((*again)["pending"], 5);
  index_all();
  EXPECT_EQ(status()["indexed"], 3);
}

// The game with an illegal move counts as failed. Deleting it lowers `failed` and `total` and
// removes its row from `explorer_games`.
TEST_F(ExplorerStatus, DeletingAFailedGameLowersItsCounters) {
  store_text("a", "[Result \"*\"]\n\n1. e5 *\n");
  index_all();
  EXPECT_EQ(status()["failed"], 1);
  exec("DELETE FROM games WHERE id='a'");
  EXPECT_EQ(status()["failed"], 0);
  EXPECT_EQ(status()["total"], 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM explorer_games"), 0);
}

TEST_F(ExplorerStatus, ABrokenCounterIsAnArchiveFailure) {
  // A negative, textual or fractional counter is not read as a number but fails the whole status
  // read as an archive failure.
  for (const char* value : {"-1", "'x'", "1.5"}) {
    exec(std::string("UPDATE explorer_progress SET failed=") + value);
    auto read = pellucor::explorer::explorer_status(db());
    ASSERT_FALSE(read) << value;
    EXPECT_EQ(read.error(), pellucor::archive::archive_failed());
  }
  exec("UPDATE explorer_progress SET failed=0");
  // Without the `explorer_state` row, both the status read and the rebuild fail.
  exec("DELETE FROM explorer_state");
  EXPECT_FALSE(pellucor::explorer::explorer_status(db()));
  EXPECT_FALSE(pellucor::explorer::rebuild_explorer_index(db()));
}

}  // namespace
}  // namespace explorer_test
