// The archive job runner in-process, on a real archive: permits taken without waiting, the count
// of running requests, jobs that outlive their request, and jobs that end without a result.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/serial_executor.hpp"
#include "async/worker_pool.hpp"
#include "frame/errors.hpp"
#include "frame/limits.hpp"
#include "frame/router.hpp"
#include "platform/memory_release.hpp"
#include "routes/archive/archive_router.hpp"
#include "routes/archive/responses.hpp"
#include "runtime/archive_jobs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::archive::routes {
namespace {

namespace asio = boost::asio;
using frame::http::verb;
using namespace std::chrono_literals;

// Waits (bounded) until `ready` holds; the tests never assert on how long anything takes.
template <typename Predicate>
bool eventually(Predicate ready) {
  return test::wait_until(ready);
}

std::string error_text(errors::Code code, std::string_view message) {
  return frame::api_error_body(code, message);
}

class ArchiveJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    async::mark_one_thread(io_);
    auto archive = runtime::open_archive(dir_ / "archive.sqlite3");
    ASSERT_TRUE(archive) << archive.error();
    state_.archive = *archive;
    state_.blocking_pool = async::WorkerPool::start(4).value();
    router_.merge(archive_router(state_));
  }
  void TearDown() override {
    state_.blocking_pool->stop();
    state_.blocking_pool->join();
  }

  archive::ArchiveHandle& archive() { return *state_.archive; }
  std::uint64_t running() { return archive().request_count->load(); }
  std::uint64_t free_permits() { return archive().permits->available(); }

  frame::RequestContext request(verb method, std::string target, std::string body = {}) {
    frame::RequestContext context;
    context.request = frame::Request{method, target, 11};
    if (method == verb::post) {
      context.request.set(frame::http::field::content_type, "application/json");
    }
    context.request.body() = std::move(body);
    return context;
  }

  // The router's answer under the request deadline of `timeout`, run on its own io_context.
  frame::Response call(frame::RequestContext context, std::uint64_t timeout = 60) {
    host::Limits limits;
    limits.request_timeout_seconds = timeout;
    const frame::Next next = [this](frame::RequestContext& inner) {
      return router_.dispatch(state_, inner);
    };
    frame::Response response;
    io_.restart();
    asio::co_spawn(io_, frame::with_request_deadline(limits, context, next),
                   [&](std::exception_ptr, frame::Response r) { response = std::move(r); });
    io_.run();
    return response;
  }

  // Outlives every job of the test (TearDown joins the pool first).
  asio::io_context io_;
  test::TempDir dir_{"archive-jobs"};
  frame::AppState state_;
  frame::Router router_;
};

TEST_F(ArchiveJobs, FifthRequestIsBusyAtOnceWhileFourJobsRun) {
  // The four jobs stay admitted while the test holds the connection's lock.
  auto locked = archive().connection->lock();
  ASSERT_TRUE(locked);

  asio::io_context& io = io_;
  io.restart();
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::mutex mutex;
  std::vector<frame::Response> answers;
  std::vector<frame::RequestContext> contexts;
  for (int i = 0; i < 5; ++i) contexts.push_back(request(verb::get, "/api/v1/archive/stats"));
  auto start = [&](frame::RequestContext& context) {
    asio::co_spawn(io, router_.dispatch(state_, context),
                   [&](std::exception_ptr, frame::Response r) {
                     std::lock_guard lock(mutex);
                     answers.push_back(std::move(r));
                   });
  };
  for (int i = 0; i < 4; ++i) start(contexts[i]);
  ASSERT_TRUE(eventually([&] { return running() == 4; }));
  EXPECT_EQ(free_permits(), 0u);

  start(contexts[4]);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return answers.size() == 1;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers[0].result_int(), 429u);
    EXPECT_EQ(answers[0].body(), error_text(errors::Code::busy, "Archive is busy; retry shortly"));
  }
  EXPECT_EQ(running(), 4u);  // the refused request never raised it

  locked = std::unexpected(archive::ArchiveError{});  // gives the lock back
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return answers.size() == 5;
  }));
  guard.reset();
  runner.join();
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i].result_int(), 200u);
  EXPECT_EQ(running(), 0u);
  EXPECT_EQ(free_permits(), 4u);
  // The next request is admitted again.
  EXPECT_EQ(call(request(verb::get, "/api/v1/archive/stats")).result_int(), 200u);
}

TEST_F(ArchiveJobs, JobOutlivingItsDeadlineStillCommitsAndGivesBack) {
  auto locked = archive().connection->lock();
  ASSERT_TRUE(locked);
  const auto answer = call(
      request(verb::post, "/api/v1/archive/collections", R"({"action":"create","name":"Late"})"),
      1);
  EXPECT_EQ(answer.result_int(), 408u);
  // The job waits for the lock, holding its permit and its share of the count.
  EXPECT_EQ(running(), 1u);
  EXPECT_EQ(free_permits(), 3u);
  locked = std::unexpected(archive::ArchiveError{});
  ASSERT_TRUE(eventually([&] { return running() == 0 && free_permits() == 4; }));
  const auto listed = call(request(verb::get, "/api/v1/archive/collections"));
  EXPECT_NE(listed.body().find(R"("name":"Late")"), std::string::npos) << listed.body();
}

TEST_F(ArchiveJobs, ImportRefusedAfterItsPreparationStoresNothing) {
  auto held = archive().permits->try_acquire(3);
  ASSERT_TRUE(held);
  asio::io_context& io = io_;
  io.restart();
  frame::Response answer;
  std::optional<async::SemaphorePermit> background;
  const nlohmann::json body = {
      {"pgn", "[White \"A\"]\n[Black \"B\"]\n[Result \"*\"]\n\n1. e4 e5 2. Nf3 Nc6 *\n"}};
  auto context = request(verb::post, "/api/v1/archive/import", body.dump());
  asio::co_spawn(io, router_.dispatch(state_, context),
                 [&](std::exception_ptr, frame::Response r) { answer = std::move(r); });
  // Background work that waits for a permit gets the one the preparation gives back.
  auto wait_for_permit = [&]() -> asio::awaitable<void> {
    auto permit = co_await archive().permits->acquire();
    if (permit) background.emplace(std::move(*permit));
  };
  asio::co_spawn(io, wait_for_permit(), asio::detached);
  io.run();
  EXPECT_EQ(answer.result_int(), 429u);
  EXPECT_EQ(answer.body(), error_text(errors::Code::busy, "Archive is busy; retry shortly"));
  EXPECT_TRUE(background);
  EXPECT_EQ(running(), 0u);
  background.reset();
  held->release();
  const auto games = call(request(verb::get, "/api/v1/archive/games"));
  EXPECT_EQ(games.body(), R"({"games":[],"next":null})");
}

TEST_F(ArchiveJobs, JobsEndingWithoutResultAreReportedAndGiveBack) {
  auto run = [&](auto coroutine) {
    asio::io_context& io = io_;
    io.restart();
    std::optional<std::expected<int, archive::ArchiveError>> out;
    asio::co_spawn(io, std::move(coroutine),
                   [&](std::exception_ptr, std::expected<int, archive::ArchiveError> r) {
                     out = std::move(r);
                   });
    io.run();
    return *out;
  };
  // A preparation (no lock) that throws.
  auto admission = runtime::admit_archive_job(frame::archive_access(state_));
  ASSERT_TRUE(admission);
  auto failing = [](archive::ArchiveHandle&) -> std::expected<int, archive::ArchiveError> {
    throw std::runtime_error("boom");
  };
  auto prepared = run(runtime::run_admitted_job(*state_.blocking_pool, std::move(*admission),
                                                failing, kPreparationFailed));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message, "Archive preparation failed");
  EXPECT_EQ(running(), 0u);
  EXPECT_EQ(free_permits(), 4u);

  // A locked job that throws poisons the lock; later jobs are refused without being called.
  auto throwing = [](archive::Connection&) -> std::expected<int, archive::ArchiveError> {
    throw std::runtime_error("boom");
  };
  auto failed = run(runtime::run_archive_job(frame::archive_access(state_), throwing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (archive::ArchiveError{errors::Code::archive_failed, "Archive worker failed"}));
  bool called = false;
  auto later = [&called](archive::Connection&) -> std::expected<int, archive::ArchiveError> {
    called = true;
    return 1;
  };
  auto refused = run(runtime::run_archive_job(frame::archive_access(state_), later));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (archive::ArchiveError{errors::Code::archive_failed, "Archive lock unavailable"}));
  EXPECT_FALSE(called);
  EXPECT_EQ(running(), 0u);
  EXPECT_EQ(free_permits(), 4u);
  EXPECT_EQ(archive_value_response(std::unexpected(refused.error())).result_int(), 500u);
}

TEST(ArchiveStatus, ByCode) {
  const std::vector<std::pair<errors::Code, unsigned>> cases = {
      {errors::Code::busy, 429},
      {errors::Code::conflict, 409},
      {errors::Code::not_found, 404},
      {errors::Code::archive_failed, 500},
      {errors::Code::invalid_request, 400},
      {errors::Code::archive_disabled, 400},
      {errors::Code::unsupported_version, 400},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(archive_status_for(code), status) << code;
}

TEST(ArchiveExportSize, SixteenMiBPassesOneByteMoreDoesNot) {
  // {"pgn":"…"} is 10 bytes around the text.
  nlohmann::json exact = {{"pgn", std::string(kMaxExportBytes - 10, 'x')}};
  auto text = export_json_bytes(exact);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), kMaxExportBytes);
  nlohmann::json over = {{"pgn", std::string(kMaxExportBytes - 9, 'x')}};
  auto refused = check_export_size(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kExportTooLarge);
  EXPECT_EQ(archive_value_response(std::unexpected(refused.error())).result_int(), 400u);
}

TEST(ArchiveDisabledRunner, NoArchiveNoPermit) {
  runtime::ArchiveAccess access;
  access.pool = async::WorkerPool::start(1).value();
  auto admission = runtime::admit_archive_job(access);
  ASSERT_FALSE(admission);
  EXPECT_EQ(admission.error().code, errors::Code::archive_disabled);
  EXPECT_EQ(admission.error().message, "Archive is disabled in local configuration");
}

// An export refused as too large, or an import that answers with a few ids, frees far more than
// its answer holds: the runner asks for that memory to go back as such a job ends. In a child of
// the test, so that the heap and its resident size are the child's alone.
TEST(ArchiveJobMemory, AHeavyJobWithASmallAnswerGivesItsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator holds freed memory in its quarantine instead of giving it back:
  // there is nothing to measure.
  GTEST_SKIP() << "resident memory is not measurable under AddressSanitizer";
#endif
  enum : int { kOk, kSetUp, kNotHeld, kNotReleased };
  test::TempDir dir("archive-job-memory");
  const int result = test::in_child_process([&] {
    auto archive = runtime::open_archive(dir / "archive.sqlite3");
    if (!archive) return int{kSetUp};
    runtime::ArchiveAccess access{.archive = *archive,
                                  .pool = async::WorkerPool::start(1).value(),
                                  .memory_release = std::make_shared<platform::MemoryRelease>()};

    constexpr std::size_t kBlocks = 3000;
    constexpr std::size_t kBlockBytes = 64 * 1024;  // 192 MB, below the mapping threshold
    // A small block kept after each large one, as live data is, stops the freed ones from
    // merging into the top of the heap, which free() would give back by itself.
    std::vector<std::unique_ptr<char[]>> kept;
    std::size_t peak = 0;
    auto job = [&](archive::Connection&) -> std::expected<std::size_t, archive::ArchiveError> {
      std::vector<std::unique_ptr<char[]>> built;
      for (std::size_t i = 0; i < kBlocks; ++i) {
        built.emplace_back(new char[kBlockBytes]);
        std::fill_n(built.back().get(), kBlockBytes, 'x');
        kept.emplace_back(new char[64]);
      }
      peak = test::resident_bytes();
      return built.size();
    };
    asio::io_context io;
    async::mark_one_thread(io);
    std::optional<std::expected<std::size_t, archive::ArchiveError>> answer;
    asio::co_spawn(io, runtime::run_archive_job(access, job),
                   [&](std::exception_ptr, auto result) { answer = std::move(result); });
    io.run();
    if (!answer || !*answer) return int{kSetUp};
    if (peak < kBlocks * kBlockBytes) return int{kNotHeld};
    const bool released =
        test::wait_until([&] { return test::resident_bytes() < peak - kBlocks * kBlockBytes / 2; });
    access.pool->stop();
    access.pool->join();
    return released ? int{kOk} : int{kNotReleased};
  });
  EXPECT_EQ(result, kOk);
}

}  // namespace
}  // namespace pellucor::archive::routes
