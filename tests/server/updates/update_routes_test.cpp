// The update commands through the real routes of a running service: the management modes
// (console, container, tray), the check and install commands with a stand-in helper placed as
// `pellucor-update` beside a copy of the test-hook service, and what the service hands the
// helper (argv, request.json, the private work folder).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/desktop/x_session.hpp"
#include "support/http.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/websocket.hpp"
#include "updates/helper_runner.hpp"
#include "updates/update_context.hpp"
#include "updates/work_folder.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The .invalid host never resolves; the fake helper never fetches it, and these three values are
// only compared where the service passes them on, in the helper's argv and request.json.
constexpr const char* kTestFeed = "https://updates.invalid/public/linux-x64/manifest.json";
constexpr const char* kTestKey = "PFJTQUtleVZhbHVlPnRlc3Q8L1JTQUtleVZhbHVlPg==";
constexpr const char* kTestVersion = "0.1.8";

// The stand-in helper: records its arguments and runs the scenario the test wrote. It is a
// script, so the service's copy into the work folder and its start by absolute path are real.
constexpr std::string_view kFakeHelper =
    "#!/bin/sh\n"
    "mode=\"$2\"\n"
    "work=\"$4\"\n"
    "printf '%s\\n' \"$@\" > \"$work/args-$mode.txt\"\n"
    ". \"$PELLUCOR_FAKE_HELPER\"\n";

// `body` stays null when the response has no body, and holds a discarded value when the body is
// not JSON.
struct Answer {
  int status = 0;
  json body;
};

// Only a POST gets the JSON content type and a body; a GET goes out with the guarded owner headers
// alone.
Answer call(const RunningServer& server, const std::string& method, const std::string& target,
            const std::string& body = "{}") {
  HttpRequest request;
  request.method = method;
  request.target = target;
  request.headers = guarded_headers(server.owner_token());
  if (method == "POST") {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
  }
  const auto response = http_request(server.port(), request);
  Answer answer{response.status, json()};
  if (!response.body.empty()) answer.body = json::parse(response.body, nullptr, false);
  return answer;
}

json status_of(const RunningServer& server) { return call(server, "GET", "/api/v1/updates").body; }

// Polls the status until the state is `state` (a check or install runs on its own thread).
json wait_for_state(const RunningServer& server, const std::string& state) {
  // A state that never comes adds a non-fatal failure and still returns the last status, so the
  // caller's own checks go on and report it.
  json status;
  if (wait_until([&] {
        status = status_of(server);
        return status.value("state", "") == state;
      })) {
    return status;
  }
  ADD_FAILURE() << "state never became " << state << ": " << status.dump();
  return status;
}

// Every refusal is 409 with code "update_unavailable" and exactly the given message.
void expect_refusal(const Answer& answer, std::string_view text) {
  EXPECT_EQ(answer.status, 409) << answer.body.dump();
  EXPECT_EQ(answer.body.value("code", ""), "update_unavailable");
  EXPECT_EQ(answer.body.value("message", ""), text);
}

// The services without the tray: nothing to check or install, both commands refused.
TEST(UpdateManagement, ConsoleAndContainerServicesRefuseBothCommands) {
  struct Case {
    std::vector<std::string> extra;
    std::string management;
    std::string_view message;
  };
  // The default arguments and --no-tray both give "external"; only --docker gives "container".
  const Case cases[] = {
      {{}, "external", updates::kMessageExternal},
      {{"--no-tray"}, "external", updates::kMessageExternal},
      {{"--docker"}, "container", updates::kMessageContainer},
  };
  for (const auto& c : cases) {
    // The trace names the case, e.g. "external --no-tray".
    SCOPED_TRACE(c.management + (c.extra.empty() ? "" : " " + c.extra.front()));
    // Each case gets its own temporary data directory and service.
    TempDir dir("updates");
    ASSERT_TRUE(prepare_data_directory(dir / "data"));
    ServerOptions options;
    options.args = {"serve", "--data-dir", (dir / "data").string()};
    options.args.insert(options.args.end(), c.extra.begin(), c.extra.end());
    std::string error;
    auto server = RunningServer::start(std::move(options), &error);
    ASSERT_NE(server, nullptr) << error;

    const auto status = call(*server, "GET", "/api/v1/updates");
    ASSERT_EQ(status.status, 200);
    // Compares the whole body as dumped text, including the null available_version and both false
    // flags.
    EXPECT_EQ(status.body.dump(), json({{"state", "unsupported"},
                                        {"message", std::string(c.message)},
                                        {"management", c.management},
                                        {"available_version", nullptr},
                                        {"can_check", false},
                                        {"can_install", false}})
                                      .dump())
        << "keys in their order";
    // Without the tray, check is refused as unavailable, and install as "check first" because the
    // state never reaches "available".
    expect_refusal(call(*server, "POST", "/api/v1/updates/check"), updates::kCheckUnavailable);
    expect_refusal(call(*server, "POST", "/api/v1/updates/install"), updates::kCheckFirst);
    // A body other than "{}", here with an unknown field, is refused with 400.
    EXPECT_EQ(call(*server, "POST", "/api/v1/updates/check", R"({"x":1})").status, 400);
  }
}

// A service with its tray on, run from a temporary application folder that holds a copy of the
// test-hook build and the stand-in helper.
class TrayUpdateTest : public TraySessionTest {
 protected:
  void SetUp() override {
    TraySessionTest::SetUp();
    if (!session_ready()) return;
    // The channel file holds the feed, key and version that the service hands the helper; the
    // default scenario ends each check at once with exit 0.
    json channel = {{"feed", kTestFeed}, {"public_key", kTestKey}, {"version", kTestVersion}};
    write_file(dir_ / "channel.json", channel.dump());
    scenario("exit 0\n");
  }

  // The shell text the stand-in helper runs ($mode and $work are set).
  void scenario(std::string_view text) { write_file(dir_ / "scenario.sh", text); }

  // XDG_CONFIG_HOME and both hook variables point inside this test's temporary folder; without a
  // channel PELLUCOR_TEST_UPDATES is given no value.
  std::vector<EnvChange> environment(bool with_channel) const {
    auto env = session_->environment();
    env.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
    env.emplace_back("PELLUCOR_FAKE_HELPER", (dir_ / "scenario.sh").string());
    env.emplace_back("PELLUCOR_TEST_UPDATES",
                     with_channel ? std::optional((dir_ / "channel.json").string()) : std::nullopt);
    return env;
  }

  // Copies the test-hook service as `name` into <dir>/<folder>, with the helper beside it, and
  // serves with the tray. `args` replace the default --data-dir arguments when given.
  std::unique_ptr<RunningServer> start(const std::string& name = "pellucor-server",
                                       bool with_channel = true, std::vector<std::string> args = {},
                                       const std::function<void(json&)>& edit = {},
                                       const std::string& folder = "app") {
    // `app_` is kept because request.json must name this folder as the install folder.
    app_ = dir_ / folder;
    fs::create_directories(app_);
    // The copy's file name is the name the service runs under, which decides whether its restart
    // can be handed over.
    fs::copy_file(PELLUCOR_TESTHOOKS_EXE, app_ / name, fs::copy_options::overwrite_existing);
    write_file(app_ / "pellucor-update", kFakeHelper);
    // owner_all gives 0700, so the script can be run by the service.
    fs::permissions(app_ / "pellucor-update", fs::perms::owner_all);
    data_ = dir_ / "data";
    // The data directory is prepared only on the first start; later starts reuse it, and `edit`
    // applies only then.
    if (!fs::exists(data_) && !prepare_data_directory(data_, edit)) return nullptr;
    ServerOptions options;
    options.exe = app_ / name;
    options.args = args.empty() ? std::vector<std::string>{"serve", "--data-dir", data_.string()}
                                : std::move(args);
    // --tray is added only for the name pellucor-server, even to given args; other names get none
    // from here.
    if (name == "pellucor-server") options.args.push_back("--tray");
    options.env = environment(with_channel);
    std::string error;
    auto server = RunningServer::start(std::move(options), &error);
    // EXPECT rather than ASSERT because the function returns a value; the callers assert on null.
    EXPECT_NE(server, nullptr) << error;
    return server;
  }

  // The work folders of the checks so far, oldest first (by the clock reading in their names).
  std::vector<fs::path> work_folders() const {
    // The number after the last '-' orders the folders, e.g. a name ending "-4242-1700000123"
    // sorts by 1700000123; pairs with the same number fall back to the path.
    std::vector<std::pair<unsigned long long, fs::path>> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(updates::kWorkFolderPrefix)) continue;
      found.emplace_back(std::stoull(name.substr(name.rfind('-') + 1)), entry.path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> folders;
    for (auto& [time, path] : found) folders.push_back(std::move(path));
    return folders;
  }

  // Runs a check to its end and gives the final status.
  json check(const RunningServer& server, const std::string& final_state) {
    const auto started = call(server, "POST", "/api/v1/updates/check");
    // A check is accepted with 202 and then runs on; the final state comes from polling.
    EXPECT_EQ(started.status, 202) << started.body.dump();
    return wait_for_state(server, final_state);
  }

  TempDir dir_{"updates"};
  fs::path app_;
  fs::path data_;
};

// Without a channel the service still offers a check, which ends not_configured.
TEST_F(TrayUpdateTest, WithoutAChannelTheCheckAnswersNotConfigured) {
  auto server = start("pellucor-server", false);
  ASSERT_NE(server, nullptr);
  auto status = status_of(*server);
  EXPECT_EQ(status["state"], "not_configured");
  EXPECT_EQ(status["management"], "native_windows");
  EXPECT_EQ(status["message"], updates::kMessageNoChannel);
  EXPECT_EQ(status["can_check"], true);

  status = check(*server, "not_configured");
  EXPECT_EQ(status["message"], updates::kNoChannel);
  EXPECT_EQ(status["can_check"], true);
  // No work folder means the service did not prepare a helper run at all.
  EXPECT_TRUE(work_folders().empty()) << "no helper runs without a channel";
}

TEST_F(TrayUpdateTest, CheckOutcomesComeFromTheHelpersFiles) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  auto status = status_of(*server);
  // Before any check the state is idle, a check is offered and nothing can be installed.
  EXPECT_EQ(status["state"], "idle");
  EXPECT_EQ(status["message"], updates::kMessageReady);
  EXPECT_EQ(status["management"], "native_windows");
  EXPECT_EQ(status["can_check"], true);
  EXPECT_EQ(status["can_install"], false);

  struct Case {
    std::string_view scenario;
    std::string state;
    std::string message;
    json version;
  };
  // The message of an available update is the prefix, the version and the suffix, e.g. prefix +
  // "1.2.3" + suffix.
  const std::string ready = std::string(updates::kMessageAvailablePrefix) + "1.2.3" +
                            std::string(updates::kMessageAvailableSuffix);
  // error.txt is reported verbatim, trailing newline included; a failure without it gives
  // kCheckFailed; an empty error.txt gives an empty message; available.txt of only blanks counts
  // as up to date; " 1.2.3 \n" is trimmed to "1.2.3".
  const Case cases[] = {
      {"printf 'Release manifest signature is invalid.\\n' > \"$work/error.txt\"; exit 1\n",
       "error", "Release manifest signature is invalid.\n", nullptr},
      {"exit 3\n", "error", std::string(updates::kCheckFailed), nullptr},
      {": > \"$work/error.txt\"; exit 1\n", "error", "", nullptr},
      {"exit 0\n", "up_to_date", std::string(updates::kMessageUpToDate), nullptr},
      {"printf '   \\n' > \"$work/available.txt\"; exit 0\n", "up_to_date",
       std::string(updates::kMessageUpToDate), nullptr},
      {"printf ' 1.2.3 \\n' > \"$work/available.txt\"; exit 0\n", "available", ready, "1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario));
    scenario(c.scenario);
    // Each case runs a fresh check on the same service, so each leaves exactly one work folder,
    // which the count below depends on.
    status = check(*server, c.state);
    EXPECT_EQ(status["message"], c.message);
    EXPECT_EQ(status["available_version"], c.version);
    EXPECT_EQ(status["can_check"], true);
    EXPECT_EQ(status["can_install"], c.state == "available");
  }

  // Every check had a fresh private folder beside the application folder, with the helper copy
  // run from it with the channel's arguments.
  const auto folders = work_folders();
  ASSERT_EQ(folders.size(), std::size(cases));
  for (const auto& work : folders) {
    struct stat info {};
    // lstat rather than stat, so a symbolic link in place of the folder would fail the directory
    // test instead of being followed.
    ASSERT_EQ(::lstat(work.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The permission bits must be exactly 0700, owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(work / "pellucor-update"), kFakeHelper);
    const std::string name = work.filename().string();
    // Each folder name carries the service's process id between the prefix and the final number.
    EXPECT_TRUE(name.starts_with(std::string(updates::kWorkFolderPrefix) +
                                 std::to_string(server->pid()) + "-"))
        << name;
  }
  // The script writes "$@" one per line; the service passes Check, the work folder, the feed, the
  // trust mode, the current version and the key, in this order.
  EXPECT_EQ(read_file(folders.back() / "args-Check.txt"),
            "-Mode\nCheck\n-Work\n" + folders.back().string() + "\n-Feed\n" + kTestFeed +
                "\n-TrustMode\nprivate-preview-key\n-CurrentVersion\n" + kTestVersion +
                "\n-PublicKey\n" + kTestKey + "\n");
}

TEST_F(TrayUpdateTest, CommandsAreSingleFlightWhileACheckRuns) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  scenario("printf '2.0.0' > \"$work/available.txt\"; exit 0\n");
  ASSERT_EQ(check(*server, "available")["available_version"], "2.0.0");

  // The next check waits for the file `go` before it ends.
  scenario("i=0; while [ ! -e \"" + (dir_ / "go").string() +
           "\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; exit 0\n");
  ASSERT_EQ(call(*server, "POST", "/api/v1/updates/check").status, 202);
  // Read right after the 202: the state is already "checking" when the command answers.
  const auto checking = status_of(*server);
  EXPECT_EQ(checking["state"], "checking");
  EXPECT_EQ(checking["message"], updates::kMessageChecking);
  EXPECT_EQ(checking["available_version"], nullptr) << "a new check forgets the earlier update";
  EXPECT_EQ(checking["can_check"], false);
  EXPECT_EQ(checking["can_install"], false);
  // While a check runs, a second check is refused, and install is refused as "check first" because
  // the state is not "available".
  expect_refusal(call(*server, "POST", "/api/v1/updates/check"), updates::kCheckUnavailable);
  expect_refusal(call(*server, "POST", "/api/v1/updates/install"), updates::kCheckFirst);

  write_file(dir_ / "go", "");
  // The helper writes no available.txt, so the check ends up to date and the earlier 2.0.0 stays
  // cleared.
  EXPECT_EQ(wait_for_state(*server, "up_to_date")["available_version"], nullptr);
}

TEST_F(TrayUpdateTest, AShutdownStopsACheckWhoseHelperNeverEnds) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  // The helper leaves its process id and then outlasts any shutdown deadline.
  scenario(
      "printf '%s' $$ > \"$work/helper.pid.tmp\"; mv \"$work/helper.pid.tmp\" "
      "\"$work/helper.pid\"; exec sleep 600\n");
  ASSERT_EQ(call(*server, "POST", "/api/v1/updates/check").status, 202);
  fs::path pid_file;
  // Polls for up to 1200 × 25 ms = 30 s for the helper's pid file.
  for (int i = 0; i < 1200 && pid_file.empty(); ++i) {
    const auto folders = work_folders();
    if (!folders.empty() && fs::exists(folders.back() / "helper.pid")) {
      pid_file = folders.back() / "helper.pid";
    } else {
      std::this_thread::sleep_for(25ms);
    }
  }
  ASSERT_FALSE(pid_file.empty()) << "the helper never started";
  const pid_t helper = std::stoi(read_file(pid_file));
  EXPECT_EQ(status_of(*server)["state"], "checking");

  // Stopped and joined at shutdown: the service ends by itself, long before the helper would.
  const auto ended = server->stop(SIGTERM, 120s);
  EXPECT_EQ(ended.exit_code, 0) << "signal " << ended.term_signal << "\n" << ended.err;
  EXPECT_NE(ended.out.find("\"stopped\""), std::string::npos) << ended.out;
  // kill with signal 0 only probes for the process; a nonzero result means the helper no longer
  // exists.
  EXPECT_NE(::kill(helper, 0), 0) << "the helper outlived the service";
}

TEST_F(TrayUpdateTest, InstallIsRefusedWhileAnEngineSessionIsOpen) {
  // The engine entry is written into the config when the data directory is first prepared.
  auto server = start("pellucor-server", true, {}, [](json& config) {
    config["engines"] = json::array(
        {{{"id", "sf"}, {"label", "Stockfish"}, {"executable", "/usr/games/stockfish"}}});
  });
  ASSERT_NE(server, nullptr);
  scenario("printf '2.0.0' > \"$work/available.txt\"; exit 0\n");
  ASSERT_EQ(check(*server, "available")["can_install"], true);

  WebSocketClient client;
  ASSERT_TRUE(client.connect(server->port()));
  ASSERT_TRUE(client.authenticate(issue_socket_ticket(server->port(), server->owner_token())));
  // An open engine session keeps the service from being quiet.
  client.send({{"type", "open_engine"}, {"request_id", "o"}, {"engine_id", "sf"}});
  const auto opened = client.receive();
  ASSERT_TRUE(opened.contains("session_id")) << opened.dump();

  // While the session is open, install is offered neither in the status nor by the command, and
  // the found update stays.
  EXPECT_EQ(status_of(*server)["can_install"], false);
  expect_refusal(call(*server, "POST", "/api/v1/updates/install"), updates::kNotQuiet);
  const auto after = status_of(*server);
  EXPECT_EQ(after["state"], "available");
  EXPECT_EQ(after["available_version"], "2.0.0");
  // The last work folder is the check's; no Install argv there shows no helper was started.
  EXPECT_FALSE(fs::exists(work_folders().back() / "args-Install.txt"))
      << "no helper ran for a refused install";

  client.send({{"type", "close_engine"}, {"session_id", opened["session_id"]}});
  (void)client.receive();
  client.close();
  // Closing the session frees its slot, and install is offered again without a new check.
  EXPECT_TRUE(wait_until([&] { return status_of(*server)["can_install"] == true; }))
      << "the engine's slot comes back when its session closes";
}

TEST_F(TrayUpdateTest, FailedPreparationsKeepTheUpdateAndReportTheHelpersText) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  scenario("printf '2.0.0' > \"$work/available.txt\"; exit 0\n");
  ASSERT_EQ(check(*server, "available")["available_version"], "2.0.0");
  // Install runs in the folder of the last check.
  const fs::path work = work_folders().back();

  struct Case {
    std::string scenario;
    std::string error;
  };
  // A stale `ready-to-stop` and `error.txt` of an earlier attempt are removed before the helper
  // starts: the helper of the first case fails loudly when it still sees either.
  const std::string stale_check =
      "if [ -e \"$work/ready-to-stop\" ] || [ -e \"$work/error.txt\" ]; then "
      "printf 'stale marker' > \"$work/error.txt\"; exit 1; fi\n";
  // The first case's helper exits 0 without writing ready-to-stop, giving kHelperCouldNotStart;
  // had the stale files been kept it would write "stale marker" and exit 1, giving a different
  // message.
  const Case cases[] = {
      {stale_check + "exit 0\n", std::string(updates::kHelperCouldNotStart)},
      {"printf 'Release manifest has expired. Try again after the release feed is "
       "refreshed.\\n' > \"$work/error.txt\"; exit 1\n",
       "Release manifest has expired. Try again after the release feed is refreshed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The stale files are written again before each case, so each case tests their removal.
    write_file(work / "ready-to-stop", "Verified; waiting for graceful shutdown.");
    write_file(work / "error.txt", "an earlier failure");
    scenario(c.scenario);
    const auto accepted = call(*server, "POST", "/api/v1/updates/install");
    ASSERT_EQ(accepted.status, 202) << accepted.body.dump();
    // The 202 answer already carries the installing status, with no check offered.
    EXPECT_EQ(accepted.body["state"], "installing");
    EXPECT_EQ(accepted.body["message"], updates::kMessageInstalling);
    EXPECT_EQ(accepted.body["can_check"], false);
    // The state goes back to "available" once the helper has ended.
    json status;
    EXPECT_TRUE(wait_until([&] {
      status = status_of(*server);
      return status["state"] != "installing";
    }));
    EXPECT_EQ(status["state"], "available");
    EXPECT_EQ(status["message"], std::string(updates::kMessagePreparationFailedPrefix) + c.error);
    EXPECT_EQ(status["available_version"], "2.0.0");
    EXPECT_EQ(status["can_check"], true);
    // The permits are back, so install is offered again at once.
    EXPECT_EQ(status["can_install"], true) << "the permits are given back";
    // An install passes only the mode and the work folder.
    EXPECT_EQ(read_file(work / "args-Install.txt"),
              "-Mode\nInstall\n-Work\n" + work.string() + "\n");
  }

  // A work folder that another account could write is never run from.
  fs::permissions(work,
                  fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::add);
  // The earlier argv file is removed so its absence below shows that no helper ran.
  fs::remove(work / "args-Install.txt");
  ASSERT_EQ(call(*server, "POST", "/api/v1/updates/install").status, 202);
  const auto status = wait_for_state(*server, "available");
  EXPECT_EQ(status["message"], std::string(updates::kMessagePreparationFailedPrefix) +
                                   std::string(updates::kWorkFolderNotPrivate));
  EXPECT_FALSE(fs::exists(work / "args-Install.txt"));
}

TEST_F(TrayUpdateTest, AVerifiedPreparationStopsTheServiceAndTheHelperRunsOn) {
  // Started through a path with a ".." component: the request carries canonical paths.
  data_ = dir_ / "data";
  ASSERT_TRUE(prepare_data_directory(data_));
  // The config is named through app/.. so that request.json must hold the canonical path instead.
  const fs::path indirect_config = dir_ / "app" / ".." / "data" / "config.json";
  auto server =
      start("pellucor-server", true,
            {"serve", "--data-dir", data_.string(), "--config", indirect_config.string()});
  ASSERT_NE(server, nullptr);
  scenario("printf '2.0.0' > \"$work/available.txt\"; exit 0\n");
  ASSERT_EQ(check(*server, "available")["available_version"], "2.0.0");
  const fs::path work = work_folders().back();

  // The helper reports readiness, waits for the service's process to end, and then proves that
  // it outlived it, in a session of its own.
  scenario(
      "printf 'Verified; waiting for graceful shutdown.' > \"$work/ready-to-stop\"\n"
      "pid=$(sed -n 's/.*\"pid\":\\([0-9]*\\).*/\\1/p' \"$work/request.json\")\n"
      "i=0; while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); "
      "done\n"
      "printf '%s %s' $$ \"$(cut -d' ' -f6 /proc/$$/stat)\" > \"$work/survived.tmp\"\n"
      "mv \"$work/survived.tmp\" \"$work/survived\"\n");
  const auto accepted = call(*server, "POST", "/api/v1/updates/install");
  ASSERT_EQ(accepted.status, 202) << accepted.body.dump();
  // The service stops by itself with code 0 once the helper reported ready-to-stop.
  const auto ended = server->wait_for_exit();
  ASSERT_TRUE(ended.has_value()) << "the service did not stop after the preparation";
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  ASSERT_TRUE(wait_until([&] { return fs::exists(work / "survived"); }))
      << "the helper did not outlive the service";
  // A session leader: its session id is its own process id.
  const std::string survived = read_file(work / "survived");
  // `survived` holds the helper's pid, a space and its session id (field 6 of /proc/<pid>/stat);
  // they must be equal.
  const auto space = survived.find(' ');
  ASSERT_NE(space, std::string::npos) << survived;
  EXPECT_EQ(survived.substr(0, space), survived.substr(space + 1));

  const auto request = json::parse(read_file(work / "request.json"));
  const std::string config = fs::canonical(data_ / "config.json").string();
  // The handed-over args keep "serve", replace the data-dir and indirect config with the canonical
  // --config, and add --tray; "install" is the application folder.
  const json expected = {
      {"address", server->address()},
      {"args", {"serve", "--config", config, "--tray"}},
      {"certificate", ""},
      {"config", config},
      {"data", fs::canonical(data_).string()},
      {"executable", "pellucor-server"},
      {"install", app_.string()},
      {"pid", server->pid()},
      {"public_key", kTestKey},
      {"trust_mode", "private-preview-key"},
  };
  // nlohmann::json keeps object keys sorted, so a compact dump is in byte order and the file must
  // match it byte for byte.
  EXPECT_EQ(read_file(work / "request.json"), expected.dump()) << "compact, keys in byte order";
  EXPECT_EQ(request, expected);
  struct stat info {};
  ASSERT_EQ(::lstat((work / "request.json").c_str(), &info), 0);
  // request.json is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TrayUpdateTest, OnlyTheTwoExecutableNamesCanBeRestarted) {
  struct Case {
    std::string name;
    std::string folder;
    std::string message;
  };
  // pellucor-ostrabine is accepted, so its request is written and the helper then fails to report
  // ready; "Pellucor-Server" differs only in case and is refused before anything is written.
  const Case cases[] = {
      {"pellucor-ostrabine", "windowed",
       std::string(updates::kMessagePreparationFailedPrefix) +
           std::string(updates::kHelperCouldNotStart)},
      {"Pellucor-Server", "cased",
       std::string(updates::kMessagePreparationFailedPrefix) +
           std::string(updates::kUnsupportedExecutable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    // pellucor-ostrabine starts with the default arguments, without --tray; the other name needs
    // --tray given.
    if (c.name != "pellucor-ostrabine") {
      args = {"serve", "--data-dir", (dir_ / "data").string(), "--tray"};
    }
    // Each case runs from its own folder but shares the data directory.
    auto server = start(c.name, true, args, {}, c.folder);
    ASSERT_NE(server, nullptr);
    scenario("printf '2.0.0' > \"$work/available.txt\"; exit 0\n");
    ASSERT_EQ(check(*server, "available")["available_version"], "2.0.0");
    scenario("exit 0\n");
    ASSERT_EQ(call(*server, "POST", "/api/v1/updates/install").status, 202);
    EXPECT_EQ(wait_for_state(*server, "available")["message"], c.message);
    const auto request = work_folders().back() / "request.json";
    if (c.name == "pellucor-ostrabine") {
      EXPECT_EQ(json::parse(read_file(request))["executable"], "pellucor-ostrabine");
    } else {
      EXPECT_FALSE(fs::exists(request)) << "nothing is handed over for another name";
    }
    // The service is stopped before the next case starts on the same data directory.
    server->stop();
  }
}

}  // namespace
}  // namespace pellucor::test
