// End-to-end engine downloads: the test-only server build with a test catalog whose packages a
// loopback nginx (TLS, test CA) serves under the publishers' host names. One package holds a copy
// of Debian's Stockfish, so a download ends in a real UCI check and registration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

#include "host/data_directory.hpp"
#include "server/downloads/nginx_locations.hpp"
#include "server/downloads/tls_fixture.hpp"
#include "server/routes/registry/registry_test_support.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::test::registry {
namespace {

// This executable is copied into the test package, so a finished download runs a real engine.
constexpr const char* kStockfish = "/usr/games/stockfish";
// Package IDs as they appear in the hooks catalog. The registered engine's ID is "download-"
// followed by one of these.
constexpr const char* kFull = "stockfish-test-linux-x64";
constexpr const char* kResume = "stockfish-resume-linux-x64";
constexpr const char* kSlowEngine = "slow-engine-linux-x64";
constexpr const char* kBadDigest = "bad-digest-linux-x64";
constexpr const char* kQueuedMessage = "Preparing publisher-direct download\u2026";
constexpr const char* kRestartMessage =
    "Interrupted by restart. Resume continues from the saved download.";
constexpr const char* kConfigurationChanged =
    "Engine configuration changed. Resume to verify and register the installation.";

// sha256sum prints the hex digest first; the first 64 characters are that digest.
std::string sha256_of(const fs::path& file) {
  return run_process("/usr/bin/sha256sum", {file.string()}).out.substr(0, 64);
}

// Zips `folder`'s content (stored, so the test stays quick) into `archive`.
void zip_folder(const fs::path& folder, const fs::path& archive) {
  ProcessOptions options;
  // Zipping from inside the folder keeps the entries relative, for example "stockfish/stockfish",
  // which is the form Package::executable uses. The flags -0, -q and -r mean stored, quiet and
  // recursive.
  options.working_dir = folder;
  const auto result =
      run_process("/usr/bin/zip", {"-0", "-q", "-r", archive.string(), "."}, options);
  // An ASSERT in a void helper only returns from the helper; the calling test goes on.
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

struct Package {
  std::string id;
  std::string path;  // under the nginx root: "/files/x.zip" or "/slow/x.zip"
  std::string executable;
  // The local file whose digest and size go into the catalog. It may be reached by a different
  // served path, as the /slow/ hard link is.
  fs::path archive;
  std::string sha256{};  // the archive's own digest when empty
};

// The hook file of the test server: catalog, trust anchor, host map and (if named) the file that
// gets every saved job phase.
void write_hooks(const fs::path& file, const std::vector<Package>& packages, const TestPki& pki,
                 int port, const fs::path& job_log = {}) {
  json list = json::array();
  for (const auto& package : packages) {
    // Each package is announced under the github.com host. The connect_to map from connect_all_to
    // sends that host to the local nginx port.
    list.push_back(
        {{"id", package.id},
         {"name", "Test engine"},
         {"version", "1"},
         {"url", "https://github.com" + package.path},
         {"sha256", package.sha256.empty() ? sha256_of(package.archive) : package.sha256},
         {"executable", package.executable},
         {"bytes", fs::file_size(package.archive)}});
  }
  json hooks = {{"platform", "linux-x64"},
                {"packages", list},
                {"ca_file", pki.ca_file().string()},
                {"connect_to", connect_all_to(port)}};
  // The job log is written only when one is named.
  if (!job_log.empty()) hooks["job_log"] = job_log.string();
  write_file(file, hooks.dump());
}

// Raised rate limits keep the tests' frequent polling of the job list from being throttled.
void edit_config(json& config) {
  config["limits"]["requests_per_minute"] = 10000;
  config["limits"]["archive_reads_per_minute"] = 10000;
  config["engine_limits"]["handshake_ms"] = 10000;  // room for the engine on a loaded machine
  // A short stop time for the engine process.
  config["engine_limits"]["stop_ms"] = 300;
}

std::unique_ptr<RunningServer> start_server(const fs::path& data, const fs::path& hooks) {
  ServerOptions options;
  // The build with test hooks, which reads the hooks file named by PELLUCOR_TEST_DOWNLOADS.
  options.exe = PELLUCOR_TESTHOOKS_EXE;
  options.args = {"serve", "--data-dir", data.string()};
  options.env = {{"PELLUCOR_TEST_DOWNLOADS", hooks.string()}};
  std::string error;
  auto server = RunningServer::start(std::move(options), &error);
  // EXPECT rather than ASSERT, because the helper returns a value. Callers ASSERT that the pointer
  // is not null.
  EXPECT_NE(server, nullptr) << error;
  return server;
}

// The phases the server saved for the job `id`, in save order, from the hooks' job log. Every
// save is there, however briefly its phase lasted; a saved phase is logged before the job list
// can show it.
std::vector<std::string> saved_phases(const fs::path& job_log, const std::string& id) {
  std::vector<std::string> phases;
  std::ifstream in(job_log);
  for (std::string line; std::getline(in, line);) {
    // Log lines read "<id> <phase>". Matching the ID together with its space keeps an ID that is a
    // prefix of another from matching lines that are not its own.
    if (line.starts_with(id + " ")) phases.push_back(line.substr(id.size() + 1));
  }
  return phases;
}

// `wanted` appears in `seen` in this order (other entries may lie between).
bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  // Greedy matching: seen {queued, downloading, queued, ready} against wanted {queued, ready}
  // advances on the first queued and on ready, so the result is true. An empty wanted list is
  // always true.
  std::size_t next = 0;
  for (const auto& phase : seen) {
    if (next < wanted.size() && phase == wanted[next]) ++next;
  }
  return next == wanted.size();
}

// Returns null when the list has no job with this ID, including when the answer has no "jobs"
// array.
json find_job(const RunningServer& server, const std::string& id) {
  const auto jobs = body_of(api(server, "GET", "/api/v1/engine-downloads"));
  for (const auto& job : jobs.value("jobs", json::array())) {
    if (job.value("id", "") == id) return job;
  }
  return nullptr;
}

// Polls the job list until the job leaves the running phases (bounded; not a timing check).
json wait_until_settled(const RunningServer& server, const std::string& id) {
  // The wait's result is ignored, and the last job read is returned even on timeout. Callers'
  // phase checks then fail instead of the helper.
  json job;
  (void)wait_until(
      [&] {
        job = find_job(server, id);
        // A missing job, which is null, counts as having no phase, so the polling goes on.
        const std::string phase = job.is_object() ? job.value("phase", "") : "";
        return phase == "ready" || phase == "paused" || phase == "cancelled";
      },
      std::chrono::seconds(120));
  return job;
}

HttpResponse start_download(const RunningServer& server, const std::string& id) {
  return api(server, "POST", "/api/v1/engine-downloads", json{{"package", id}}.dump());
}

// The engine's settings and their revision token.
json engine_settings(const RunningServer& server, const std::string& id) {
  const auto answer = api(server, "GET", "/api/v1/engine-management/" + id);
  EXPECT_EQ(answer.status, 200) << answer.body;
  return body_of(answer);
}

// Reads config.json straight from disk rather than through the API. Returns null when no engine
// has this ID.
json configured_entry(const RunningServer& server, const std::string& id) {
  const auto config = json::parse(read_file(server.data_directory() / "config.json"));
  for (const auto& engine : config.value("engines", json::array())) {
    if (engine.value("id", "") == id) return engine;
  }
  return nullptr;
}

class DownloadJobServer : public ::testing::Test {
 protected:
  // The shared pieces are built once for the whole suite and used by every test. An ASSERT failure
  // here stops the suite's setup.
  static void SetUpTestSuite() {
    dir_ = new TempDir("download-job");
    pki_ = new TestPki();
    ASSERT_TRUE(pki_->ok());
    nginx_ = new NginxServer(*pki_, download_locations());
    ASSERT_TRUE(nginx_->ok());
    const fs::path root = dir_->path();
    fs::create_directories(nginx_->www() / "files");
    fs::create_directories(nginx_->www() / "slow");

    copy_executable(kStockfish, root / "sf-package" / "stockfish" / "stockfish");
    zip_folder(root / "sf-package", nginx_->www() / "files" / "stockfish.zip");
    // The hard link serves the same bytes under /slow/. The tests use it for transfers that must
    // still be running when they act, such as the kill after 40,000 bytes.
    fs::create_hard_link(nginx_->www() / "files" / "stockfish.zip",
                         nginx_->www() / "slow" / "stockfish.zip");

    // An engine that says when its handshake began and then takes two seconds to answer.
    marker_ = new fs::path(root / "slow-engine-started");
    fs::create_directories(root / "slow-package" / "engine");
    // The script touches the marker file on "uci", sleeps 2 seconds and only then prints its id
    // and uciok. It also answers "isready" and exits on "quit".
    write_file(root / "slow-package" / "engine" / "slow-engine",
               "#!/bin/sh\nwhile read -r line; do\n  case \"$line\" in\n"
               "    uci) touch '" +
                   marker_->string() +
                   "'; sleep 2; printf 'id name Slow\\nuciok\\n';;\n"
                   "    isready) echo readyok;;\n    quit) exit 0;;\n  esac\ndone\n");
    zip_folder(root / "slow-package", nginx_->www() / "files" / "slow.zip");

    const fs::path files = nginx_->www() / "files";
    full_ = {kFull, "/files/stockfish.zip", "stockfish/stockfish", files / "stockfish.zip"};
    slow_engine_ = {kSlowEngine, "/files/slow.zip", "engine/slow-engine", files / "slow.zip"};
    // Serves the slow engine's zip but declares a digest of 64 'a' characters, so its download
    // fails verification.
    bad_digest_ = {kBadDigest, "/files/slow.zip", "engine/slow-engine", files / "slow.zip",
                   std::string(64, 'a')};
    // Both packages share the kResume ID. The slow one feeds the first server and the fast one the
    // restarted server, so a resume finishes quickly.
    resume_slow_ = {kResume, "/slow/stockfish.zip", "stockfish/stockfish", files / "stockfish.zip"};
    resume_fast_ = {kResume, "/files/stockfish.zip", "stockfish/stockfish",
                    files / "stockfish.zip"};
  }
  // Deleted in reverse order of creation, apart from the marker path.
  static void TearDownTestSuite() {
    delete nginx_;
    delete pki_;
    delete marker_;
    delete dir_;
  }

  static TempDir* dir_;
  static TestPki* pki_;
  static NginxServer* nginx_;
  static fs::path* marker_;
  static Package full_, slow_engine_, bad_digest_, resume_slow_, resume_fast_;
};

// Out-of-class definitions for the suite's static members.
TempDir* DownloadJobServer::dir_ = nullptr;
TestPki* DownloadJobServer::pki_ = nullptr;
NginxServer* DownloadJobServer::nginx_ = nullptr;
fs::path* DownloadJobServer::marker_ = nullptr;
Package DownloadJobServer::full_, DownloadJobServer::slow_engine_, DownloadJobServer::bad_digest_,
    DownloadJobServer::resume_slow_, DownloadJobServer::resume_fast_;

TEST_F(DownloadJobServer, ADownloadGoesThroughEveryPhaseAndRegistersTheEngine) {
  TempDir data("download-data");
  ASSERT_TRUE(prepare_data_directory(data.path(), edit_config));
  const fs::path hooks = dir_->path() / "hooks-full.json";
  const fs::path job_log = dir_->path() / "job-log-full.txt";
  // The log is removed first so the phases read later come only from this test's run.
  fs::remove(job_log);
  write_hooks(hooks, {full_, slow_engine_}, *pki_, nginx_->port(), job_log);
  auto server = start_server(data.path(), hooks);
  ASSERT_NE(server, nullptr);
  // Resolved through canonical, because the executable path is compared with the path written into
  // config.json.
  const fs::path engines = fs::canonical(data.path()) / "engines";
  const std::string engine_id = std::string("download-") + kFull;

  const auto catalog = body_of(api(*server, "GET", "/api/v1/engine-download-catalog"));
  EXPECT_EQ(catalog.value("available", false), true);
  EXPECT_EQ(catalog.value("platform", ""), "linux-x64");
  // Two packages, the same two written to the hooks file.
  EXPECT_EQ(catalog.at("packages").size(), 2u);

  const auto started = start_download(*server, kFull);
  ASSERT_EQ(started.status, 202) << started.body;
  const auto total = fs::file_size(full_.archive);
  // The exact start body: queued, 0 downloaded, a total equal to the archive size, and no engine
  // yet.
  EXPECT_EQ(started.body,
            R"({"id":")" + std::string(kFull) + R"(","phase":"queued","downloaded":0,"total":)" +
                std::to_string(total) + R"(,"speed":0.0,"eta_seconds":null,"message":")" +
                kQueuedMessage + R"(","engine_id":null,"cancelled":false})");
  // After settling, speed is 0.0 and the ETA is null. downloaded equals total.
  const auto ready = wait_until_settled(*server, kFull);
  EXPECT_EQ(ready, (json{{"cancelled", false},
                         {"downloaded", total},
                         {"engine_id", engine_id},
                         {"eta_seconds", nullptr},
                         {"id", kFull},
                         {"message", "Installed and ready to use"},
                         {"phase", "ready"},
                         {"speed", 0.0},
                         {"total", total}}));
  // The log holds every saved phase, even very brief ones. in_order lets other entries lie between
  // the wanted ones.
  const auto first_run = saved_phases(job_log, kFull);
  EXPECT_TRUE(in_order(first_run,
                       {"queued", "downloading", "verifying", "extracting", "validating", "ready"}))
      << json(first_run).dump();

  const fs::path executable = engines / kFull / "stockfish" / "stockfish";
  // The configured entry points at the executable inside engines/<package id>/, with empty args
  // and options.
  EXPECT_EQ(configured_entry(*server, engine_id), (json{{"args", json::array()},
                                                        {"executable", executable.string()},
                                                        {"id", engine_id},
                                                        {"label", "Stockfish 15.1"},
                                                        {"options", json::object()}}));
  // The package record file is left inside the installation folder.
  EXPECT_TRUE(fs::exists(engines / kFull / ".pellucor-package.json"));
  struct stat info {};
  ASSERT_EQ(::stat(executable.c_str(), &info), 0);
  // The installed executable has the owner execute bit set.
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
  EXPECT_NE(body_of(api(*server, "GET", "/api/v1/engines")).dump().find(engine_id),
            std::string::npos);

  // A run lets go of the download-running flag and the engine-setup permit before the list shows
  // its end, so each step below is taken at once.

  // A ready package that is still configured is answered at once; nothing starts.
  const auto again = start_download(*server, kFull);
  // A ready package that is still configured answers 200 rather than 202.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(body_of(again).value("phase", ""), "ready");

  // The engine is removed (files kept): the list shows the job paused until a start verifies
  // and registers the installation again, without extracting it anew.
  const auto settings = engine_settings(*server, engine_id);
  // Removing an engine needs the settings' token; can_uninstall must be true.
  EXPECT_EQ(settings.value("can_uninstall", false), true);
  const auto removed =
      api(*server, "POST", "/api/v1/engine-management/" + engine_id + "/remove",
          json{{"token", settings.value("token", "")}, {"delete_files", false}}.dump());
  ASSERT_EQ(removed.status, 200) << removed.body;
  const auto paused = find_job(*server, kFull);
  EXPECT_EQ(paused.value("phase", ""), "paused");
  EXPECT_EQ(paused.value("message", ""), kConfigurationChanged);
  // The stored job.json still says ready while the list shows paused, because the pause comes from
  // the missing configuration, not from a saved phase.
  const auto stored = json::parse(read_file(engines / ".downloads" / kFull / "job.json"));
  EXPECT_EQ(stored.value("phase", ""), "ready");

  // Only phases saved after this point are checked. The min guards the slice if the log turns out
  // shorter.
  const auto saved_before = saved_phases(job_log, kFull).size();
  const auto resumed = start_download(*server, kFull);
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  EXPECT_EQ(wait_until_settled(*server, kFull).value("phase", ""), "ready");
  const auto saved = saved_phases(job_log, kFull);
  const std::vector<std::string> phases(
      saved.begin() + static_cast<long>(std::min(saved_before, saved.size())), saved.end());
  // The resume verifies and registers the installation again without extracting the package anew.
  EXPECT_TRUE(in_order(phases, {"queued", "validating", "ready"})) << json(phases).dump();
  EXPECT_FALSE(in_order(phases, {"extracting"})) << json(phases).dump();
  EXPECT_FALSE(configured_entry(*server, engine_id).is_null());

  // And with delete_files the installation goes away.
  const auto token = engine_settings(*server, engine_id);
  // delete_files true also removes the installed folder.
  const auto uninstalled =
      api(*server, "POST", "/api/v1/engine-management/" + engine_id + "/remove",
          json{{"token", token.value("token", "")}, {"delete_files", true}}.dump());
  EXPECT_EQ(body_of(uninstalled), (json{{"message", "Engine uninstalled."}, {"removed", true}}));
  EXPECT_FALSE(fs::exists(engines / kFull));
}

TEST_F(DownloadJobServer, ACancelDuringValidationEndsBeforeRegistration) {
  TempDir data("download-data");
  ASSERT_TRUE(prepare_data_directory(data.path(), edit_config));
  const fs::path hooks = dir_->path() / "hooks-cancel.json";
  write_hooks(hooks, {full_, slow_engine_, bad_digest_}, *pki_, nginx_->port());
  auto server = start_server(data.path(), hooks);
  ASSERT_NE(server, nullptr);
  // The marker is shared by the suite and removed here, so the wait below sees only this test's
  // handshake.
  fs::remove(*marker_);

  // A failed run gives the download-running flag back: the next start is accepted.
  ASSERT_EQ(start_download(*server, kBadDigest).status, 202);
  // The download fails its digest check and settles as paused, not failed.
  const auto failed = wait_until_settled(*server, kBadDigest);
  EXPECT_EQ(failed.value("phase", ""), "paused");
  EXPECT_EQ(failed.value("message", ""),
            "Publisher checksum did not match. The corrupt download was discarded; retry starts "
            "fresh.");
  // The partial download file is deleted after the digest mismatch.
  EXPECT_FALSE(fs::exists(fs::path(data.path()) / "engines" / ".downloads" / kBadDigest /
                          "package.zip.part"));

  ASSERT_EQ(start_download(*server, kSlowEngine).status, 202);
  // The marker shows the engine handshake has begun, so the cancel arrives during validation,
  // before registration.
  ASSERT_TRUE(wait_until([&] { return fs::exists(*marker_); }))
      << find_job(*server, kSlowEngine).dump();
  const auto cancel = api(*server, "POST",
                          std::string("/api/v1/engine-downloads/") + kSlowEngine + "/cancel", "{}");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  // The cancel request is answered at once with a cancelling message; the job ends afterwards.
  EXPECT_EQ(body_of(cancel).value("cancelled", false), true);
  EXPECT_EQ(body_of(cancel).value("message", ""), "Cancelling download\u2026");

  const auto ended = wait_until_settled(*server, kSlowEngine);
  EXPECT_EQ(ended.value("phase", ""), "cancelled");
  EXPECT_EQ(ended.value("message", ""), "Download cancelled before engine registration");
  // There is no config entry, but the extracted files are kept.
  EXPECT_TRUE(configured_entry(*server, std::string("download-") + kSlowEngine).is_null());
  EXPECT_TRUE(fs::exists(fs::path(data.path()) / "engines" / kSlowEngine));

  const auto unknown = api(*server, "POST", "/api/v1/engine-downloads/nope/cancel", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_of(unknown), (json{{"code", "not_found"}, {"message", "Download not found"}}));
  // An ID missing from the hooks catalog is refused with 400.
  const auto refused = start_download(*server, "stockfish-19-windows-arm64");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused).value("message", ""),
            "Choose a supported package from the engine catalog");
  // No engine process is left running under the server's PID.
  EXPECT_TRUE(no_engine_left(server->pid()));
}

TEST_F(DownloadJobServer, AKilledServerResumesTheSavedDownloadWithARange) {
  TempDir data("download-data");
  ASSERT_TRUE(prepare_data_directory(data.path(), edit_config));
  const fs::path engines = fs::canonical(data.path()) / "engines";
  const fs::path partial = engines / ".downloads" / kResume / "package.zip.part";
  const fs::path slow_hooks = dir_->path() / "hooks-slow.json";
  write_hooks(slow_hooks, {resume_slow_}, *pki_, nginx_->port());
  // Holds the size of the partial file left by the killed server, read after the kill.
  std::uint64_t kept = 0;
  {
    auto server = start_server(data.path(), slow_hooks);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(start_download(*server, kResume).status, 202);
    // A second start while the first is running is refused with 409 busy.
    const auto busy = start_download(*server, kResume);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(body_of(busy),
              (json{{"code", "busy"}, {"message", "Another engine download is running"}}));
    EXPECT_TRUE(
        wait_until([&] { return find_job(*server, kResume).value("downloaded", 0) > 40000; }));
    // SIGKILL gives the server no chance to save an end phase. The server object is destroyed when
    // this scope closes.
    server->stop(SIGKILL);
    kept = fs::file_size(partial);
    ASSERT_GT(kept, 0u);
  }
  const fs::path fast_hooks = dir_->path() / "hooks-fast.json";
  write_hooks(fast_hooks, {resume_fast_}, *pki_, nginx_->port());
  auto server = start_server(data.path(), fast_hooks);
  ASSERT_NE(server, nullptr);
  // The restarted server loads the saved job and shows it paused with the restart message.
  const auto paused = find_job(*server, kResume);
  EXPECT_EQ(paused.value("phase", ""), "paused");
  EXPECT_EQ(paused.value("message", ""), kRestartMessage);

  // How many range entries nginx had logged before the resume.
  const auto before = nginx_->logged_ranges().size();
  const auto started = start_download(*server, kResume);
  ASSERT_EQ(started.status, 202) << started.body;
  // The resumed start reports the byte count that was kept.
  EXPECT_EQ(body_of(started).value("downloaded", 0u), paused.value("downloaded", 0u));
  const auto ready = wait_until_settled(*server, kResume);
  EXPECT_EQ(ready.value("phase", ""), "ready") << ready.dump();
  // The killed server's request may be logged late; the new request is among those after it.
  const auto ranges = nginx_->logged_ranges(before + 1);
  // The entries logged after the first `before` ones. The min guards the slice.
  const std::vector<std::string> later(
      ranges.begin() + static_cast<long>(std::min(before, ranges.size())), ranges.end());
  // A request whose range begins at exactly the kept size: with 52,000 bytes kept it reads
  // "bytes=52000-".
  EXPECT_NE(std::find(later.begin(), later.end(), "bytes=" + std::to_string(kept) + "-"),
            later.end())
      << json(ranges).dump();
}

// A stop while a download runs waits for the download: its end is saved before the service lets
// the data directory go, so the job's last record is the stop's, not the running transfer's.
TEST_F(DownloadJobServer, AStopWaitsForTheRunningDownloadToSaveItsEnd) {
  TempDir data("download-stop");
  ASSERT_TRUE(prepare_data_directory(data.path(), edit_config));
  const fs::path hooks = dir_->path() / "hooks-stop.json";
  const fs::path job_log = dir_->path() / "job-log-stop.txt";
  fs::remove(job_log);
  write_hooks(hooks, {resume_slow_}, *pki_, nginx_->port(), job_log);
  auto server = start_server(data.path(), hooks);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(start_download(*server, kResume).status, 202);
  // The transfer is running when the stop is sent.
  ASSERT_TRUE(
      wait_until([&] { return find_job(*server, kResume).value("downloaded", 0) > 40000; }));
  const auto ended = server->stop();
  // A normal stop ends with exit code 0.
  EXPECT_EQ(ended.exit_code, 0);
  const auto phases = saved_phases(job_log, kResume);
  ASSERT_FALSE(phases.empty());
  // The last saved phase is paused, the stop's record.
  EXPECT_EQ(phases.back(), "paused") << json(phases).dump();
}

// Every file below `root` with its bytes, every folder as "<folder>".
std::map<std::string, std::string> engines_tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Keys are paths relative to root. std::map keeps them sorted, so two trees compare equal
    // whatever order the walk found them in.
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree[name] = "<folder>";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    tree[name] = bytes.str();
  }
  return tree;
}

// The data directory is moved away mid-download and a second service locks a copy of it at the
// same path: the running download and a new start write no job record and no file into that
// service's engines folder.
TEST_F(DownloadJobServer, ALostDataDirectoryGetsNoJobRecordAndNoFiles) {
  TempDir dir("download-lost");
  const fs::path data = dir / "data";
  ASSERT_TRUE(prepare_data_directory(data, edit_config));
  const fs::path copy = dir / "copy";
  // The copy is taken before any server starts, so it is an unused data directory.
  fs::copy(data, copy, fs::copy_options::recursive);
  const fs::path slow_hooks = dir_->path() / "hooks-lost.json";
  write_hooks(slow_hooks, {resume_slow_}, *pki_, nginx_->port());
  auto server = start_server(data, slow_hooks);
  ASSERT_NE(server, nullptr);
  // The headers carry the first server's owner token, and call() always sends to the first server.
  const auto headers = guarded_headers(server->owner_token());
  const auto call = [&](const std::string& method, const std::string& target, const json& body) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers = headers;
    // Only POST requests get a JSON body and content type.
    if (method == "POST") {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body.dump();
    }
    return http_request(server->port(), request);
  };
  // Returns null when the list has no kResume job.
  const auto job = [&] {
    for (const auto& found :
         body_of(call("GET", "/api/v1/engine-downloads", nullptr)).value("jobs", json::array())) {
      if (found.value("id", "") == kResume) return found;
    }
    return json();
  };
  ASSERT_EQ(call("POST", "/api/v1/engine-downloads", {{"package", kResume}}).status, 202);
  ASSERT_TRUE(wait_until([&] { return job().value("downloaded", 0) > 0; }));

  // The first server's data directory is moved away while its download runs, and the copy is
  // placed at the same path.
  fs::rename(data, dir / "moved");
  fs::copy(copy, data, fs::copy_options::recursive);
  // The second server uses the same slow hooks and takes the data directory at the original path.
  auto other = start_server(data, slow_hooks);
  ASSERT_NE(other, nullptr);
  // A snapshot of the second service's engines folder, taken right after it starts, to compare at
  // the end.
  const auto before = engines_tree(data / "engines");

  json settled;
  // The first server's download notices the lost directory and settles as paused.
  ASSERT_TRUE(wait_until(
      [&] {
        settled = job();
        return settled.value("phase", "") == "paused";
      },
      std::chrono::seconds(120)))
      << settled.dump();
  EXPECT_EQ(settled.value("message", ""), host::kDataDirectoryGone);
  // A new start on the first server is refused with 409 download_unavailable.
  const auto again = call("POST", "/api/v1/engine-downloads", {{"package", kResume}});
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(body_of(again), (json{{"code", "download_unavailable"},
                                  {"message", std::string(host::kDataDirectoryGone)}}));
  // Nothing was added to or changed in the second service's engines folder.
  EXPECT_EQ(engines_tree(data / "engines"), before);
}

}  // namespace
}  // namespace pellucor::test::registry
