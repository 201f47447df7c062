// A request whose work on the blocking pool outlasts its deadline gets its 408 at the deadline,
// and the service goes on: the work, already handed over, runs once the pool is free, gives back
// what it held, and nothing of it reaches the request that gave up. The real router and HTTP
// server run in a child of the test with a deadline of one second; for each route that hands
// work to a pool, the threads of both pools are held by blocking jobs while the request waits,
// and let go only once its answer has come.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "async/worker_pool.hpp"
#include "frame/app_state.hpp"
#include "frame/errors.hpp"
#include "server/serving/in_process_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::serving {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using test_service::engine_removal;
using test_service::kEnginePath;
using test_service::plain_request;
using test_service::registration_save;
using test_service::registration_start;
using test_service::ServiceConnection;
using test_service::ServiceData;
using test_service::ServiceRequest;
using test_service::settings_save;

const fs::path kProbeTables = fs::path(PELLUCOR_TEST_DATA) / "syzygy" / "tables";
struct DeadlineCase {
  const char* name;
  // Sent while the pools are free, before they are held.
  test_service::PrepareRequest prepare;
  bool archive = false;
};

// Holds every thread of a pool until `release`: more jobs than the pool can have threads, so
// whatever is posted after them waits.
class PoolHold {
 public:
  explicit PoolHold(async::WorkerPool& pool) {
    const unsigned jobs = 2 * std::max(1U, std::thread::hardware_concurrency()) + 1;
    for (unsigned i = 0; i < jobs; ++i) {
      asio::post(pool.get_executor(), [gate = gate_] { gate.wait(); });
    }
  }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;
  ~PoolHold() { release(); }
  void release() {
    if (!released_) open_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  bool released_ = false;
};

struct DeadlineOutcome {
  unsigned status = 0;
  std::string body;
  // After the pool was let go: the service answered, and the engine-setup permit came back.
  bool served_after = false;
  bool permit_back = false;
};

enum DeadlineExit : int { kDeadlineServed, kDeadlineNotStarted, kDeadlineNotPrepared };

// Which pools a case holds while its request waits, and the request deadline.
struct HeldPools {
  bool file_pool = true;
  std::uint64_t deadline_seconds = 1;
};

int run_case_in_child(const DeadlineCase& test_case, HeldPools hold, ServiceData& data,
                      const fs::path& outcome_file) {
  data.config.tablebase_directories = {kProbeTables};
  if (test_case.archive) data.config.archive = data.root / "archive.sqlite3";
  data.config.limits.request_timeout_seconds = hold.deadline_seconds;
  data.save();
  auto service = test_service::start_service(data, test_service::build_values_with_package());
  if (!service) return kDeadlineNotStarted;
  // The child ends at once, its loops and the work they hold with it.
  const auto end = [](int code) -> int { ::_exit(code); };

  asio::io_context client_io;
  ServiceConnection asking(client_io);
  // Long enough for any answer on a busy machine, short beside the tests' own deadline: an
  // answer that waits for a held pool never comes.
  const auto read_limit = std::chrono::seconds(30 + hold.deadline_seconds);
  if (!asking.connect(service->port, read_limit)) return end(kDeadlineNotStarted);
  auto request = test_case.prepare(asking, data);
  if (!request) return end(kDeadlineNotPrepared);

  DeadlineOutcome outcome;
  const auto& handles = service->built->handles;
  {
    PoolHold blocking(*service->built->state->blocking_pool);
    std::optional<PoolHold> files;
    if (hold.file_pool) files.emplace(*service->built->state->file_pool);
    std::tie(outcome.status, outcome.body) =
        asking.exchange(request->method, request->target, request->body);
  }
  outcome.served_after = test::wait_until(
      [&] { return asking.exchange(http::verb::get, "/api/v1/capabilities").first == 200; });
  outcome.permit_back =
      test::wait_until([&] { return handles.engine_setup_permit->available() == 1; });

  {
    std::ofstream out(outcome_file);
    out << nlohmann::json{{"status", outcome.status},
                          {"body", outcome.body},
                          {"served_after", outcome.served_after},
                          {"permit_back", outcome.permit_back}}
               .dump();
  }
  return end(kDeadlineServed);
}

// The case in a child with a fresh data folder; the child's outcome, or nothing when it failed.
std::optional<nlohmann::json> run_case(const DeadlineCase& test_case, HeldPools hold) {
  ServiceData data;
  const fs::path outcome_file = data.root / "outcome.json";
  const int code = test::in_child_process(
      [&] { return run_case_in_child(test_case, hold, data, outcome_file); });
  EXPECT_EQ(code, kDeadlineServed);
  if (code != kDeadlineServed) return std::nullopt;
  auto written = nlohmann::json::parse(test::read_file(outcome_file));
  EXPECT_TRUE(written.at("served_after"));
  EXPECT_TRUE(written.at("permit_back"));
  return written;
}

TEST(RequestDeadline, WorkOnAPoolGivesUpAtTheDeadlineAndTheServiceGoesOn) {
  const DeadlineCase cases[] = {
      {"capabilities", plain_request(http::verb::get, "/api/v1/capabilities")},
      {"tablebase probe",
       plain_request(http::verb::get,
                     "/api/v1/tablebases/probe?fen=8/8/8/8/8/8/8/K6k%20w%20-%20-%200%201")},
      {"backups listing", plain_request(http::verb::get, "/api/v1/archive/backups"), true},
      {"backup settings",
       [](ServiceConnection&, const ServiceData& data) {
         return std::optional(
             ServiceRequest{http::verb::post, "/api/v1/archive/backups/settings",
                            nlohmann::json{{"folder", (data.root / "kept").string()}}.dump()});
       }},
      {"archive job", plain_request(http::verb::get, "/api/v1/archive/stats"), true},
      {"engines folder listing", plain_request(http::verb::get, "/api/v1/engine-files")},
      {"registration start", registration_start},
      {"registration save", registration_save},
      {"engine settings", plain_request(http::verb::get, kEnginePath)},
      {"engine settings save", settings_save},
      {"engine removal", engine_removal},
      {"download start", plain_request(http::verb::post, "/api/v1/engine-downloads",
                                       nlohmann::json{{"package", "test-engine"}}.dump())},
      {"download cancel",
       plain_request(http::verb::post, "/api/v1/engine-downloads/test-engine/cancel", "{}")},
  };
  for (const DeadlineCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto written = run_case(test_case, HeldPools{});
    if (!written) continue;
    EXPECT_EQ(written->at("status"), 408u) << written->at("body");
    EXPECT_NE(written->at("body").get<std::string>().find(frame::kMessageDeadlineExceeded),
              std::string::npos);
  }
}

// The handlers' short file work has a pool of its own: with every thread of the blocking pool
// held, as archive jobs that wait for the archive's lock may hold them, it is still served.
TEST(RequestDeadline, ShortFileWorkIsServedWhileTheBlockingPoolIsHeld) {
  const struct {
    DeadlineCase request;
    unsigned status;
  } cases[] = {
      {{"capabilities", plain_request(http::verb::get, "/api/v1/capabilities")}, 200},
      {{"backups listing", plain_request(http::verb::get, "/api/v1/archive/backups"), true}, 200},
      {{"engines folder listing", plain_request(http::verb::get, "/api/v1/engine-files")}, 200},
      {{"engine settings", plain_request(http::verb::get, kEnginePath)}, 200},
      {{"registration start", registration_start}, 202},
      {{"download cancel",
        plain_request(http::verb::post, "/api/v1/engine-downloads/test-engine/cancel", "{}")},
       404},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.request.name);
    const auto written =
        run_case(test_case.request, HeldPools{.file_pool = false, .deadline_seconds = 10});
    if (!written) continue;
    EXPECT_EQ(written->at("status"), test_case.status) << written->at("body");
  }
}

}  // namespace
}  // namespace pellucor::serving
