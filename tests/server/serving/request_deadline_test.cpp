// A request whose work on the blocking pool outlasts its deadline gets its 408 at the deadline,
// and the service goes on: the work, already handed over, runs once the pool is free, gives back
// what it held, and nothing of it reaches the request that gave up. A change keeps what admitted
// it until it has ended, so that no other change runs before or beside it meanwhile. The real
// router and HTTP server run in a child of the test with a deadline of one second; for each route
// that hands work to a pool, the threads of both pools are held by blocking jobs while the request
// waits, and let go only once its answer has come.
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
#include <string_view>
#include <thread>

#include "async/semaphore.hpp"
#include "async/worker_pool.hpp"
#include "backups/folder.hpp"
#include "frame/app_state.hpp"
#include "frame/errors.hpp"
#include "routes/backups/backups_router.hpp"
#include "routes/downloads/download_routes.hpp"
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
// Whether the service shows the state that the given-up work leaves once it has run; what it
// shows goes into `shown`, for the failure's message.
using SettledCheck =
    std::function<bool(ServiceConnection&, const ServiceData&, std::string& shown)>;
struct DeadlineCase {
  const char* name;
  // Sent while the pools are free, before they are held.
  test_service::PrepareRequest prepare;
  bool archive = false;
  // Sent after the answer, while the given-up work still waits for its pool (none when empty).
  test_service::PrepareRequest meanwhile{};
  // Waited for once the pools are let go (nothing when empty).
  SettledCheck settled{};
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
  unsigned meanwhile_status = 0;
  std::string meanwhile_body;
  // After the pool was let go: the service answered, and every permit and engine slot that work
  // of a request may hold came back.
  bool served_after = false;
  bool permit_back = false;
  bool slots_back = false;
  bool download_permit_back = false;
  bool backup_permit_back = false;
  bool settled = true;
  std::string shown;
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
    if (test_case.meanwhile) {
      auto second = test_case.meanwhile(asking, data);
      if (!second) return end(kDeadlineNotPrepared);
      std::tie(outcome.meanwhile_status, outcome.meanwhile_body) =
          asking.exchange(second->method, second->target, second->body);
    }
  }
  outcome.served_after = test::wait_until(
      [&] { return asking.exchange(http::verb::get, "/api/v1/capabilities").first == 200; });
  const auto all_free = [](const async::AsyncSemaphore& semaphore) {
    return test::wait_until([&] { return semaphore.available() == semaphore.total(); });
  };
  outcome.permit_back = all_free(*handles.engine_setup_permit);
  outcome.slots_back = all_free(*handles.engine_slots);
  outcome.download_permit_back = all_free(*handles.download_permit);
  outcome.backup_permit_back = all_free(*handles.backup_state.permit);
  if (test_case.settled) {
    outcome.settled =
        test::wait_until([&] { return test_case.settled(asking, data, outcome.shown); });
  }

  {
    std::ofstream out(outcome_file);
    out << nlohmann::json{{"status", outcome.status},
                          {"body", outcome.body},
                          {"meanwhile_status", outcome.meanwhile_status},
                          {"meanwhile_body", outcome.meanwhile_body},
                          {"served_after", outcome.served_after},
                          {"permit_back", outcome.permit_back},
                          {"slots_back", outcome.slots_back},
                          {"download_permit_back", outcome.download_permit_back},
                          {"backup_permit_back", outcome.backup_permit_back},
                          {"settled", outcome.settled},
                          {"shown", outcome.shown}}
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
  EXPECT_TRUE(written.at("slots_back"));
  EXPECT_TRUE(written.at("download_permit_back"));
  EXPECT_TRUE(written.at("backup_permit_back"));
  EXPECT_TRUE(written.at("settled")) << written.at("shown");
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

// A text member of a JSON answer, or empty when the answer has none.
std::string text_member(const std::string& body, const char* key) {
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return {};
  return value[key].get<std::string>();
}

// A new backup folder, inside the data folder.
test_service::PrepareRequest folder_setting(std::string folder) {
  return [folder](ServiceConnection&, const ServiceData& data) {
    return std::optional(
        ServiceRequest{http::verb::post, "/api/v1/archive/backups/settings",
                       nlohmann::json{{"folder", (data.root / folder).string()}}.dump()});
  };
}

// The folder of the given-up setting is the one shown and the one config.json keeps.
bool kept_folder_saved(ServiceConnection& connection, const ServiceData& data, std::string& shown) {
  const auto [status, body] =
      connection.exchange(http::verb::get, "/api/v1/archive/backups/settings");
  const std::string saved = text_member(test::read_file(data.config_path), "backup_directory");
  shown = body + "; config.json keeps " + saved;
  const std::string kept = (data.root / "kept").string();
  return status == 200 && text_member(body, "folder") == kept && saved == kept;
}

// The given-up start's job has been run by its task to its end: paused, as its host is refused.
bool download_job_ran(ServiceConnection& connection, const ServiceData&, std::string& shown) {
  const auto [status, body] = connection.exchange(http::verb::get, "/api/v1/engine-downloads");
  shown = body;
  const auto list = nlohmann::json::parse(body, nullptr, false);
  if (status != 200 || !list.is_object() || !list.contains("jobs")) return false;
  for (const auto& job : list["jobs"]) {
    if (job.value("id", "") == "test-engine" && job.value("phase", "") == "paused") return true;
  }
  return false;
}

// A change given up at its deadline still runs once the pool is free, alone and whole: until it
// has ended, another change that could be saved before it and then be undone by it (or run beside
// it) is refused as busy, and what it leaves is complete: the folder it saved is the one in use,
// and the download whose record it saved has had its task.
TEST(RequestDeadline, AGivenUpChangeStillRunsAloneAndWhole) {
  const struct {
    DeadlineCase request;
    std::string_view refusal;
  } cases[] = {
      {{.name = "backup settings, then other settings",
        .prepare = folder_setting("kept"),
        .meanwhile = folder_setting("other"),
        .settled = kept_folder_saved},
       backups::kWaitForRun},
      {{.name = "backup settings, then a backup",
        .prepare = folder_setting("kept"),
        .archive = true,
        .meanwhile =
            plain_request(http::verb::post, "/api/v1/archive/backups", R"({"action":"backup"})"),
        .settled = kept_folder_saved},
       backups::routes::kAlreadyRunning},
      {{.name = "download start, then another",
        .prepare = plain_request(http::verb::post, "/api/v1/engine-downloads",
                                 nlohmann::json{{"package", "test-engine"}}.dump()),
        .meanwhile = plain_request(http::verb::post, "/api/v1/engine-downloads",
                                   nlohmann::json{{"package", "test-engine"}}.dump()),
        .settled = download_job_ran},
       downloads::routes::kAnotherDownload},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.request.name);
    const auto written = run_case(test_case.request, HeldPools{});
    if (!written) continue;
    EXPECT_EQ(written->at("status"), 408u) << written->at("body");
    EXPECT_EQ(written->at("meanwhile_status"), 409u) << written->at("meanwhile_body");
    EXPECT_EQ(
        nlohmann::json::parse(written->at("meanwhile_body").get<std::string>(), nullptr, false),
        (nlohmann::json{{"code", "busy"}, {"message", test_case.refusal}}));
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
