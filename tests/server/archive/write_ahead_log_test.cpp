// The archive's write-ahead log under bulk writes, on a real archive file: however much a large
// import writes, the log file stays within tens of megabytes; and the statements that fail for
// want of room are counted as such, apart from other failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/import.hpp"
#include "archive/records.hpp"
#include "archive/transfer.hpp"
#include "ops_test_support.hpp"
#include "support/written_bytes.hpp"

namespace pellucor::test {
namespace {

using archive::Connection;

// What "tens of megabytes" means here: twice the log that the bulk-write settings checkpoint at.
constexpr std::uintmax_t kLogBound = 64 * 1024 * 1024;

class WriteAheadLog : public ArchiveFixture {
 protected:
  std::uintmax_t log_size() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(path().string() + "-wal", error);
    return error ? 0 : size;
  }
};

// Twelve requests of five hundred new games, each bringing an engine analysis of some 12 KB of
// numbers that do not compress: about a hundred megabytes of log in all, a tenth of it per commit
// (the log holds up to the bulk-write checkpoint's 32 MiB plus the commit that passes it).
TEST_F(WriteAheadLog, StaysWithinTensOfMegabytesDuringALargeImport) {
  constexpr int kRequests = 12;
  constexpr int kGamesPerRequest = 500;
  std::uint32_t noise = 12345;
  const std::uintmax_t written_before = bytes_written_by_this_process();
  std::uintmax_t largest = 0;
  for (int request = 0; request < kRequests; ++request) {
    std::vector<archive::Document> documents;
    for (int game = 0; game < kGamesPerRequest; ++game) {
      archive::Document document;
      document.format = std::string(archive::kGameFormat);
      document.version = archive::kGameFormatVersion;
      document.pgn = knight_game(numbered("White ", request * kGamesPerRequest + game), "Black",
                                 "2024.01.01", "*");
      nlohmann::json analysis = nlohmann::json::array();
      for (int entry = 0; entry < 2000; ++entry) {
        noise = noise * 1664525u + 1013904223u;
        analysis.push_back(noise % 100000);
      }
      document.analysis_runs.push_back(
          archive::Run{"run", 1, 1700000000000, nlohmann::json{{"engine_name", "Stockfish"}},
                       nlohmann::json{{"game_analysis", std::move(analysis)}}});
      documents.push_back(std::move(document));
    }
    auto prepared =
        archive::prepare_import(std::move(documents), archive_service::archive_read_models());
    ASSERT_TRUE(prepared) << prepared.error().message;
    auto answer = locked([&](Connection& c) {
      return archive::commit_import(c, *prepared, std::nullopt,
                                    archive_service::archive_read_models());
    });
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ((*answer)["imported"], kGamesPerRequest);
    largest = std::max(largest, log_size());
    ASSERT_LE(largest, kLogBound) << "after request " << request;
  }
  // Every byte that a checkpoint copies was first written to the log, so an import that wrote
  // more than twice the bound wrote more than the bound of log: the bound is the checkpoints'
  // doing, not the import's size.
  EXPECT_GT(bytes_written_by_this_process() - written_before, 2 * kLogBound);
}

// SQLite refuses to grow the database past `max_page_count` with the code a full disk gives.
TEST_F(WriteAheadLog, StatementsThatFindNoRoomAreCountedApart) {
  locked([](Connection& c) {
    ASSERT_TRUE(c.execute("CREATE TABLE filler(id INTEGER PRIMARY KEY,data BLOB)"));
    ASSERT_TRUE(c.execute("INSERT INTO filler VALUES(1,zeroblob(1000))"));
    EXPECT_EQ(c.disk_full_failures(), 0u);
    // Another kind of failure is not counted.
    EXPECT_FALSE(c.execute("INSERT INTO filler VALUES(1,zeroblob(1000))"));
    EXPECT_EQ(c.disk_full_failures(), 0u);

    auto pages = c.query_int("PRAGMA page_count");
    ASSERT_TRUE(pages);
    ASSERT_TRUE(c.execute("PRAGMA max_page_count=" + std::to_string(*pages)));
    auto insert = c.prepare("INSERT INTO filler VALUES(2,zeroblob(1000000))");
    ASSERT_TRUE(insert);
    auto inserted = insert->run();
    ASSERT_FALSE(inserted);
    EXPECT_EQ(c.disk_full_failures(), 1u);
    EXPECT_FALSE(c.execute("INSERT INTO filler VALUES(3,zeroblob(1000000))"));
    EXPECT_EQ(c.disk_full_failures(), 2u);

    // With room again the same write goes through and counts nothing.
    ASSERT_TRUE(c.execute("PRAGMA max_page_count=1073741823"));
    EXPECT_TRUE(c.execute("INSERT INTO filler VALUES(3,zeroblob(1000000))"));
    EXPECT_EQ(c.disk_full_failures(), 2u);
  });
}

}  // namespace
}  // namespace pellucor::test
