// The indexing worker as a task of a real thread pool over a real archive: it works off a
// backlog and catches up after later imports and deletes, undoes a backlog's connection settings
// once it is worked off, waits while every archive permit is taken, waits while the disk (a
// reading the test gives) has less free space than the reserve or was found full, ends on the
// shutdown signal and gives its permit back, and refuses a second worker.
#include "runtime/explorer_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "async/worker_pool.hpp"
#include "explorer/status.hpp"
#include "runtime/archive_jobs.hpp"
#include "runtime/shared_handles.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using pellucor::archive::Connection;

class ExplorerWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = pellucor::runtime::open_archive(dir_ / "archive.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    archive_ = std::move(*opened);
    handles_.shutdown = pellucor::async::ShutdownWatch::create();
    handles_.explorer_permit = pellucor::async::AsyncSemaphore::create(1);
    handles_.indexing_space = std::make_shared<pellucor::explorer::IndexingSpace>();
  }
  void TearDown() override {
    // The worker must be gone before the pool: stop it and wait for its permit.
    handles_.shutdown->set();
    EXPECT_TRUE(permit_returned());
    pool_->stop();
    pool_->join();
  }

  template <typename Body>
  void with_db(Body body) {
    auto locked = archive_.connection->lock();
    ASSERT_TRUE(locked);
    body(locked->connection());
  }

  void store(const std::string& id, const std::string& moves) {
    with_db([&](Connection& db) {
      auto insert = db.prepare(
          "INSERT INTO games VALUES(?1,1,0,0,json_object('format','pellucor-game','version',1,"
          "'record',NULL,'pgn',?2,'analysis_runs',json('[]'),'metadata',json('{}')),'fp-'||?1)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind(1, id) && insert->bind(2, "[Result \"*\"]\n\n" + moves + " *\n") &&
                  insert->run());
    });
  }

  nlohmann::json status() {
    nlohmann::json value;
    with_db([&](Connection& db) {
      auto read = pellucor::explorer::explorer_status(db);
      ASSERT_TRUE(read);
      value = *read;
    });
    return value;
  }

  // Polls the status until `done` holds.
  template <typename Done>
  bool eventually(Done done) {
    return pellucor::test::wait_until([&] { return done(status()); });
  }

  bool permit_returned() {
    auto waited = boost::asio::co_spawn(pool_->get_executor(), handles_.explorer_permit->acquire(),
                                        boost::asio::use_future);
    if (waited.wait_for(pellucor::test::kWaitDeadline) != std::future_status::ready) return false;
    auto permit = waited.get();
    return permit.has_value();
  }

  void spawn() {
    // The disk as the test sets it: `free_` bytes, and no backups on it, so the reserve is the
    // floor alone.
    auto read = [free = free_, reads = reads_]()
        -> std::expected<pellucor::explorer::DiskReading, pellucor::platform::OsError> {
      ++*reads;
      return pellucor::explorer::DiskReading{
          .free_bytes = free->load(), .archive_bytes = 0, .backups_alongside = false};
    };
    pellucor::runtime::spawn_explorer_worker(handles_, archive_, *pool_, read);
  }

  // The worker reads the disk at least twice more: it has looked again and decided again.
  bool reads_twice_more() {
    const std::uint64_t seen = reads_->load();
    return pellucor::test::wait_until([&] { return reads_->load() >= seen + 2; });
  }
  std::optional<pellucor::explorer::SpaceWait> shown() {
    return handles_.indexing_space->current();
  }

  std::shared_ptr<std::atomic<std::uint64_t>> free_ =
      std::make_shared<std::atomic<std::uint64_t>>(std::uint64_t{1} << 40);
  std::shared_ptr<std::atomic<std::uint64_t>> reads_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  pellucor::test::TempDir dir_{"explorer-worker"};
  pellucor::archive::ArchiveHandle archive_;
  pellucor::runtime::SharedHandles handles_;
  std::shared_ptr<pellucor::async::WorkerPool> pool_ =
      pellucor::async::WorkerPool::start(4).value();
};

TEST_F(ExplorerWorker, WorksOffTheBacklogAndCatchesUpAfterImportsAndDeletes) {
  for (const char* id : {"a", "c", "b"}) store(id, "1. e4 e5");
  EXPECT_EQ(status()["pending"], 3);
  spawn();
  EXPECT_EQ(handles_.explorer_permit->available(), 0u);
  ASSERT_TRUE(eventually([](const nlohmann::json& s) { return s["indexed"] == 3; }));

  store("d", "1. d4 d5");
  store("e", "1. c4");
  with_db([](Connection& db) { ASSERT_TRUE(db.execute("DELETE FROM games WHERE id='a'")); });
  ASSERT_TRUE(eventually([](const nlohmann::json& s) {
    return s["indexed"] == 4 && s["pending"] == 0 && s["total"] == 4;
  }));
  with_db([](Connection& db) {
    EXPECT_EQ(*db.query_int("SELECT count(*) FROM explorer_positions WHERE game_id='a'"), 0);
  });
}

TEST_F(ExplorerWorker, ABacklogsConnectionSettingsAreUndoneOnceItIsWorkedOff) {
  auto read = [this](const char* sql) {
    std::int64_t value = 0;
    with_db([&](Connection& db) {
      auto read = db.query_int(sql);
      ASSERT_TRUE(read);
      value = *read;
    });
    return value;
  };
  const std::int64_t cache_size = read("PRAGMA cache_size");
  const std::int64_t autocheckpoint = read("PRAGMA wal_autocheckpoint");
  for (const char* id : {"a", "b", "c"}) store(id, "1. e4 e5 2. Nf3 Nc6");
  spawn();
  ASSERT_TRUE(eventually([](const nlohmann::json& s) { return s["indexed"] == 3; }));
  // Once the worker finds the queue empty: the page cache and the checkpoints as the archive
  // opened them, the log checkpointed into the database and truncated, and every commit still
  // flushed to disk.
  const auto log = dir_ / "archive.sqlite3-wal";
  EXPECT_TRUE(pellucor::test::wait_until([&] {
    return read("PRAGMA cache_size") == cache_size &&
           read("PRAGMA wal_autocheckpoint") == autocheckpoint &&
           std::filesystem::file_size(log) == 0;
  }));
  EXPECT_EQ(read("PRAGMA synchronous"), 2);  // FULL
}

TEST_F(ExplorerWorker, WaitsWhileEveryArchivePermitIsTaken) {
  spawn();
  // Just spawned, the worker holds a permit while it looks at its empty backlog and refreshes the
  // statistics; it gives it back by itself before its pause.
  std::optional<pellucor::async::SemaphorePermit> all;
  ASSERT_TRUE(pellucor::test::wait_until([&] {
    all = archive_.permits->try_acquire_all();
    return all.has_value();
  }));
  store("a", "1. e4");
  // Not a timing assertion: however long the worker is given, it cannot index without a permit.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(status()["pending"], 1);
  all->release();
  EXPECT_TRUE(eventually([](const nlohmann::json& s) { return s["indexed"] == 1; }));
}

TEST_F(ExplorerWorker, WaitsWhileTheFreeSpaceIsBelowTheReserveAndGoesOnWhenThereIsRoom) {
  using pellucor::explorer::kReserveFloor;
  using pellucor::explorer::kResumeMargin;
  free_->store(kReserveFloor - 1);
  for (const char* id : {"a", "b", "c"}) store(id, "1. e4 e5");
  spawn();
  ASSERT_TRUE(pellucor::test::wait_until([&] { return shown().has_value(); }));
  EXPECT_EQ(shown(),
            (pellucor::explorer::SpaceWait{kReserveFloor - 1, kReserveFloor + kResumeMargin}));
  ASSERT_TRUE(reads_twice_more());
  EXPECT_EQ(status()["pending"], 3);
  // Back at the reserve, but not past it by the margin: still waiting.
  free_->store(kReserveFloor);
  ASSERT_TRUE(reads_twice_more());
  EXPECT_EQ(status()["pending"], 3);
  EXPECT_EQ(shown()->free_bytes, kReserveFloor);

  free_->store(kReserveFloor + kResumeMargin);
  EXPECT_TRUE(eventually([](const nlohmann::json& s) { return s["indexed"] == 3; }));
  EXPECT_FALSE(shown().has_value());
}

// SQLite refuses to grow the database past `max_page_count` with the code a full disk gives, while
// the reading shows plenty of room: the worker waits until room is made, not merely for a while.
TEST_F(ExplorerWorker, AFullDiskStopsItUntilRoomIsMade) {
  using pellucor::explorer::kResumeMargin;
  // More positions than the slack of the explorer's fresh pages holds.
  const std::string opera =
      "1. e4 e5 2. Nf3 d6 3. d4 Bg4 4. dxe5 Bxf3 5. Qxf3 dxe5 6. Bc4 Nf6 7. Qb3 Qe7 8. Nc3 c6 "
      "9. Bg5 b5 10. Nxb5 cxb5 11. Bxb5+ Nbd7 12. O-O-O Rd8 13. Rxd7 Rxd7 14. Rd1 Qe6 15. Bxd7+ "
      "Nxd7 16. Qb8+ Nxb8 17. Rd8#";
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) store(id, opera);
  with_db([](Connection& db) {
    EXPECT_EQ(*db.query_int("PRAGMA freelist_count"), 0);
    auto pages = db.query_int("PRAGMA page_count");
    ASSERT_TRUE(pages);
    ASSERT_TRUE(db.execute("PRAGMA max_page_count=" + std::to_string(*pages)));
  });
  const std::uint64_t free = free_->load();
  spawn();
  ASSERT_TRUE(pellucor::test::wait_until([&] { return shown().has_value(); }));
  EXPECT_EQ(shown(), (pellucor::explorer::SpaceWait{free, free + kResumeMargin}));
  const auto pending = status()["pending"];
  EXPECT_GT(pending, 0);
  with_db([](Connection& db) { ASSERT_TRUE(db.execute("PRAGMA max_page_count=1073741823")); });
  // The database could grow now, but the disk shows no more room than when it was full.
  ASSERT_TRUE(reads_twice_more());
  EXPECT_EQ(status()["pending"], pending);

  free_->store(free + kResumeMargin);
  EXPECT_TRUE(eventually([](const nlohmann::json& s) { return s["indexed"] == 6; }));
  EXPECT_FALSE(shown().has_value());
}

TEST_F(ExplorerWorker, ShutdownEndsTheWorkerAndReturnsThePermit) {
  for (int i = 0; i < 200; ++i) {
    std::string id = "g";
    id.append(std::to_string(1000 + i));  // appended: g++ 12 warns falsely on "g" + text at -O3
    store(id, "1. e4 e5 2. Nf3 Nc6");
  }
  spawn();
  handles_.shutdown->set();
  EXPECT_TRUE(permit_returned());
  // Ended: nothing more is indexed after the permit came back (the pause is the subject: an
  // ended worker indexes nothing, however long it is given).
  const auto indexed = status()["indexed"];
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(status()["indexed"], indexed);
}

TEST_F(ExplorerWorker, ASecondWorkerIsAProgrammingError) {
  spawn();
  pellucor::test::TempDir out_dir("explorer-abort");
  const int code = pellucor::test::in_child_process([&] {
    (void)std::freopen((out_dir / "err").c_str(), "w", stderr);
    spawn();
    return 0;
  });
  EXPECT_EQ(code, 128 + SIGABRT);
  EXPECT_EQ(pellucor::test::read_file(out_dir / "err"), "One explorer worker per server\n");
}

}  // namespace
