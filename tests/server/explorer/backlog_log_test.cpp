// The archive's write-ahead log while the explorer works off a backlog, on a real archive file: a
// game's write changes a few hundred pages of the position tables, and with the backlog's bulk
// settings the log still stays within tens of megabytes however many games follow.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "explorer_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/written_bytes.hpp"

namespace explorer_test {
namespace {

// What "tens of megabytes" means here: twice the log that the bulk-write settings checkpoint at.
constexpr std::uintmax_t kBacklogLogBound = 64 * 1024 * 1024;

using BacklogLog = ArchiveFixture;

TEST_F(BacklogLog, StaysWithinTensOfMegabytesWhileABacklogIsWorkedOff) {
  const auto games =
      accepted_games(pellucor::test::read_file(kTestData / "pgn/npm/chess.js-benchmark.pgn"));
  ASSERT_EQ(games.size(), 100u);
  constexpr int kCopies = 8;
  exec("BEGIN");
  for (int copy = 0; copy < kCopies; ++copy) {
    for (std::size_t i = 0; i < games.size(); ++i) {
      store_binary("g" + std::to_string(copy * 1000 + static_cast<int>(i)), games[i]);
    }
  }
  exec("COMMIT");

  auto settings = pellucor::explorer::begin_backlog_settings(db());
  ASSERT_TRUE(settings);
  const std::filesystem::path log = dir_ / "archive.sqlite3-wal";
  const std::uintmax_t written_before = pellucor::test::bytes_written_by_this_process();
  std::uintmax_t largest = 0;
  int written = 0;
  while (true) {
    auto taken = pellucor::explorer::take_next_explorer_game(db());
    ASSERT_TRUE(taken);
    if (!*taken) break;
    const auto& game = **taken;
    auto parsed = pellucor::explorer::parse_queued_game(game);
    ASSERT_TRUE(pellucor::explorer::index_explorer_game(db(), game.game_id, game.revision,
                                                        game.fingerprint, parsed));
    ++written;
    std::error_code error;
    largest = std::max(largest, std::filesystem::file_size(log, error));
    ASSERT_LE(largest, kBacklogLogBound) << "after game " << written;
  }
  EXPECT_EQ(written, kCopies * 100);
  // Every byte that a checkpoint copies was first written to the log, so a backlog that wrote
  // more than twice the bound wrote more than the bound of log: the bound is the checkpoints'
  // doing, not the backlog's size.
  EXPECT_GT(pellucor::test::bytes_written_by_this_process() - written_before, 2 * kBacklogLogBound);
  ASSERT_TRUE(pellucor::explorer::end_backlog_settings(db(), *settings));
}

}  // namespace
}  // namespace explorer_test
