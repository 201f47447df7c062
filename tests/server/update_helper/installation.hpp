// An installation for the Install-mode tests: an application folder holding the current build,
// a data folder initialised by it (a fixed loopback port, so the restarted service answers at
// the same address), a work folder beside the application folder as a finished check leaves it
// (verified manifest and release archive), and the request the service would write. Every
// process started from the temporary folders is stopped when the installation goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "release_fixture.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"

namespace pellucor::test {

[[nodiscard]] std::string file_bytes(const std::filesystem::path& path);
// The archive database as SQL text (sqlite3 .dump).
[[nodiscard]] std::string archive_dump(const std::filesystem::path& database);

// The next build's release: the test-hook build of the next version and the helper, for the
// channel of `key`.
[[nodiscard]] std::vector<ZipMember> next_build_release(const SigningKey& key);
// A release whose service damages the archive ("damaged_by_release") and then fails to start.
[[nodiscard]] std::vector<ZipMember> failing_health_check_release(const SigningKey& key);

class Installation {
 public:
  explicit Installation(const SigningKey& key);
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }
  [[nodiscard]] std::filesystem::path app() const { return root_ / "app"; }
  [[nodiscard]] std::filesystem::path data() const { return root_ / "data"; }
  [[nodiscard]] std::filesystem::path config() const { return data() / "config.json"; }
  [[nodiscard]] std::filesystem::path archive() const {
    return data() / "archive" / "archive.sqlite3";
  }
  [[nodiscard]] const std::filesystem::path& work() const { return work_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] const std::filesystem::path& hooks() const { return hooks_; }

  // Publishes `members` as the verified release of the work folder (manifest signed by `key`,
  // with `payload_change` applied to the payload first).
  void stage_release(const std::vector<ZipMember>& members,
                     const std::function<void(nlohmann::json&)>& payload_change = nullptr);
  // The request.json the service writes; `change` edits it before it is written.
  void write_request(pid_t pid, const std::function<void(nlohmann::json&)>& change = nullptr);

  // Uses another PELLUCOR_TEST_UPDATES file (a feed's, with its trust anchor).
  void use_hooks(const std::filesystem::path& hooks) { hooks_ = hooks; }

  // Starts the current build from the application folder as the service the update replaces,
  // with `extra_args` after "serve --config <config>" and `env` added.
  [[nodiscard]] std::unique_ptr<RunningServer> start_service(
      const std::vector<std::string>& extra_args = {}, const std::vector<EnvChange>& env = {});
  // Runs Install mode and waits for it.
  [[nodiscard]] ProcessResult run_install();

  // Names and bytes of every file in the application folder.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> app_snapshot() const;

 private:
  const SigningKey& key_;
  TempDir root_{"update-install"};
  std::filesystem::path work_;
  std::filesystem::path hooks_;
  int port_ = 0;
};

// Guarded request headers for the service of `data`.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> owner_headers(
    const std::filesystem::path& data);
// Waits (up to `deadline`) for GET /readyz on the port to answer 200.
[[nodiscard]] bool wait_until_ready(int port, std::chrono::milliseconds deadline = kWaitDeadline);
// POST /api/v1/shutdown and wait for the port to close.
void shut_down_service(int port, const std::filesystem::path& data);

}  // namespace pellucor::test
