// An installation for the Install-mode tests; see installation.hpp.
#include "installation.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/http.hpp"
#include "support/wait.hpp"

namespace pellucor::test {

namespace fs = std::filesystem;

namespace {

// Copies over any existing file and sets mode 0755, so the copy can run as a program and other
// users can read and run it but not change it.
void copy_executable(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

// Every process whose program lies below `root`: the services the helper started detached.
std::vector<pid_t> processes_below(const fs::path& root) {
  // A trailing "/" is added so that only paths inside `root` match: with root /tmp/a, a program at
  // /tmp/ab/x does not count.
  std::vector<pid_t> out;
  const std::string prefix = root.string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only the numeric entries of /proc are process ids; the rest (self, sys and so on) are
    // skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code error;
    // The error_code overload does not throw, so a process that exits during the scan, or whose
    // link cannot be read, is simply left out.
    const auto exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe.string().starts_with(prefix)) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

// The ostrabine member is left empty, so release_members fills it with its placeholder script.
std::vector<ZipMember> next_build_release(const SigningKey& key) {
  ReleaseContent content;
  content.public_key = key.public_key();
  content.server = read_file(PELLUCOR_TESTHOOKS_NEXT_EXE);
  content.helper = read_file(update_helper_exe());
  return release_members(content);
}

// The script's $3 is the config path, so its dirname is the data folder. It alters the archive
// only when started as serve, and it exits 1 in every case, so the new service never becomes
// ready.
std::vector<ZipMember> failing_health_check_release(const SigningKey& key) {
  ReleaseContent content;
  content.public_key = key.public_key();
  // Arguments: serve --config <config> --update-pending <marker>.
  content.server =
      "#!/bin/sh\n"
      "if [ \"$1\" = serve ]; then\n"
      "  /usr/bin/sqlite3 \"$(dirname \"$3\")/archive/archive.sqlite3\" "
      "'CREATE TABLE damaged_by_release(x)'\n"
      "fi\n"
      "exit 1\n";
  return release_members(content);
}

std::string file_bytes(const fs::path& path) { return read_file(path); }

std::string archive_dump(const fs::path& database) {
  // The -readonly flag keeps the dump from changing the database under test.
  const auto result = run_process("/usr/bin/sqlite3", {"-readonly", database.string(), ".dump"});
  // A non-zero exit is only recorded as a failure; the output is still returned, so a test can go
  // on and compare it.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

Installation::Installation(const SigningKey& key) : key_(key) {
  fs::create_directories(app());
  copy_executable(PELLUCOR_TESTHOOKS_EXE, app() / "pellucor-server");
  copy_executable(PELLUCOR_TESTHOOKS_EXE, app() / "pellucor-ostrabine");
  copy_executable(update_helper_exe(), app() / "pellucor-update");
  write_file(app() / "LICENSE", "GPL-3.0-or-later\n");
  // The port is chosen once, before the data folder is prepared, so the config's listen address
  // and address() agree for the whole life of the installation.
  port_ = free_loopback_port();
  const std::string listen = address();
  EXPECT_TRUE(
      prepare_data_directory(data(), [&](nlohmann::json& config) { config["listen"] = listen; }));
  // The work folder sits under root beside app, where the service would create it.
  work_ = make_work_folder(root_.path());
  // The service copies its helper into each work folder and runs that copy.
  fs::copy_file(update_helper_exe(), work_ / "pellucor-update");
  // Owner-only permissions (0700) on the helper copy that run_install starts.
  fs::permissions(work_ / "pellucor-update", fs::perms(0700));
  // start_service and run_install pass this path as PELLUCOR_TEST_UPDATES. It names the feed and
  // this key, and use_hooks can replace it.
  hooks_ = root_ / "hooks.json";
  write_file(hooks_, nlohmann::json{{"feed", "https://github.com/public/linux-x64/manifest.json"},
                                    {"public_key", key_.public_key()}}
                         .dump());
}

// There are two rounds. SIGTERM is sent and up to 5 s are allowed for exit, then SIGKILL goes to
// anything left. Wait results and kill errors are ignored, so the destructor itself never fails a
// test.
Installation::~Installation() {
  for (int round = 0; round < 2; ++round) {
    for (const pid_t pid : processes_below(root())) ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
    // A grace period for SIGTERM, then as long as SIGKILL takes.
    (void)wait_until([&] { return processes_below(root()).empty(); },
                     round == 0 ? std::chrono::milliseconds(5000) : kWaitDeadline);
  }
}

void Installation::stage_release(const std::vector<ZipMember>& members,
                                 const std::function<void(nlohmann::json&)>& payload_change) {
  // The manifest's sha256 is taken from these exact zip bytes, so it matches release.zip unless
  // payload_change replaces it.
  const auto zip = build_zip(members);
  write_file(work_ / "release.zip", zip);
  auto payload =
      release_payload("0.2.0", sha256_hex(zip), "https://github.com/releases/release.zip");
  // The change is applied before signing, so even an edited payload carries a valid signature;
  // only the edited field is wrong.
  if (payload_change) payload_change(payload);
  write_file(work_ / "manifest.json", signed_manifest(key_, payload));
}

void Installation::write_request(pid_t pid, const std::function<void(nlohmann::json&)>& change) {
  nlohmann::json request = {{"address", address()},
                            {"args", {"serve", "--config", config().string()}},
                            {"certificate", ""},
                            {"config", config().string()},
                            {"data", data().string()},
                            {"executable", "pellucor-server"},
                            {"install", app().string()},
                            {"pid", pid},
                            {"public_key", key_.public_key()},
                            {"trust_mode", "private-preview-key"}};
  // The change runs last, so a test can drop or alter any field, for example the pid, before the
  // file is written.
  if (change) change(request);
  write_file(work_ / "request.json", request.dump());
}

std::unique_ptr<RunningServer> Installation::start_service(
    const std::vector<std::string>& extra_args, const std::vector<EnvChange>& env) {
  ServerOptions options;
  options.exe = app() / "pellucor-server";
  options.args = {"serve", "--config", config().string()};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  options.env = env;
  // The hooks entry is appended after the caller's env changes, so the service always learns the
  // current hooks file.
  options.env.emplace_back("PELLUCOR_TEST_UPDATES", hooks_.string());
  std::string error;
  // A failed start is recorded without aborting, and nullptr is returned to the caller.
  auto server = RunningServer::start(options, &error);
  EXPECT_NE(server, nullptr) << error;
  return server;
}

ProcessResult Installation::run_install() {
  ProcessOptions options;
  options.env = {{"PELLUCOR_TEST_UPDATES", hooks_.string()}};
  options.working_dir = work_;
  options.timeout = std::chrono::seconds(150);
  // This runs the helper copy inside the work folder, not the build output, with the work folder
  // as its current directory and a 150 s limit.
  return run_process(work_ / "pellucor-update", {"-Mode", "Install", "-Work", work_.string()},
                     options);
}

std::vector<std::pair<std::string, std::string>> Installation::app_snapshot() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(app())) {
    const auto name = fs::relative(entry.path(), app()).string();
    // Directories get "/" in place of content, so a file and a folder of the same name compare
    // unequal.
    out.emplace_back(name, entry.is_regular_file() ? read_file(entry.path()) : std::string("/"));
  }
  // Sorting by name (then content) removes the dependence on directory iteration order, so
  // snapshots taken before and after an install compare equal when nothing changed.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> owner_headers(const fs::path& data) {
  return guarded_headers(read_owner_token(data));
}

bool wait_until_ready(int port, std::chrono::milliseconds deadline) {
  // Polls every 100 ms until a 200 answer arrives or `deadline` passes; the result says which.
  return wait_until(
      [port] { return http_get(static_cast<unsigned short>(port), "/readyz").status == 200; },
      deadline, std::chrono::milliseconds(100));
}

void shut_down_service(int port, const fs::path& data) {
  HttpRequest request;
  request.method = "POST";
  request.target = "/api/v1/shutdown";
  // The owner headers come from the data folder's token; the shutdown response is not checked.
  request.headers = owner_headers(data);
  (void)http_request(static_cast<unsigned short>(port), request);
  (void)wait_until(
      [port] { return http_get(static_cast<unsigned short>(port), "/readyz").status == 0; },
      kWaitDeadline, std::chrono::milliseconds(100));
}

}  // namespace pellucor::test
