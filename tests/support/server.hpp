// A real pellucor-server serving in the background for integration tests: a data directory
// initialised with `init`, config.json edited (listen on 127.0.0.1:0 unless the test says
// otherwise), `serve` started, and its `listening` event awaited to learn the bound port.
// The process is stopped (SIGTERM, then SIGKILL) when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::test {

// Runs `init --data-dir <dir>` and then lets `edit` change config.json (read and written back as
// JSON; formatting is not kept). `listen` is first set to "127.0.0.1:0",
// `engine_limits.handshake_ms` to 10000, room for a real engine on a loaded machine, and
// `limits.request_timeout_seconds` to 120, room for the largest requests in the sanitizer build.
// Returns false (and fails the test) when anything goes wrong.
[[nodiscard]] bool prepare_data_directory(
    const std::filesystem::path& dir,
    const std::function<void(nlohmann::json& config)>& edit = nullptr);

// The owner credential of an initialised data directory (its `owner-token` file).
[[nodiscard]] std::string read_owner_token(const std::filesystem::path& dir);

struct ServerOptions {
  std::filesystem::path exe;      // default: pellucor-server
  std::vector<std::string> args;  // default: {"serve", "--data-dir", <dir>}
  std::vector<EnvChange> env;
  std::chrono::milliseconds startup_timeout = kStartDeadline;
  // Used when `args` is empty: an own TempDir is made and prepared with this edit.
  std::function<void(nlohmann::json& config)> edit_config;
  // Once `listening` is read and the pipe can be cut to one page, standard output is no longer
  // read but stays open, so it fills up at once as under a supervisor that never reads;
  // `output()` then ends at or soon after that line.
  bool leave_output_unread = false;
};

// The options that serve the data directory `dir`, prepared already (prepare_data_directory).
[[nodiscard]] ServerOptions serving(const std::filesystem::path& dir);

class RunningServer {
 public:
  // Starts the server and waits for `listening`. On failure the error holds the reason and
  // whatever the process wrote.
  [[nodiscard]] static std::unique_ptr<RunningServer> start(ServerOptions options = {},
                                                            std::string* error = nullptr);
  ~RunningServer();  // stop() if still running
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] const std::string& address() const { return address_; }  // "127.0.0.1:port"
  [[nodiscard]] const std::filesystem::path& data_directory() const { return data_dir_; }
  [[nodiscard]] std::string owner_token() const { return read_owner_token(data_dir_); }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Standard output and error written so far.
  [[nodiscard]] std::string output() const;
  [[nodiscard]] std::string error_output() const;
  // Waits until an event named `name` has been written (counting from the start); false on
  // time-out or when the process ended first.
  [[nodiscard]] bool wait_for_event(const std::string& name,
                                    std::chrono::milliseconds timeout = kWaitDeadline);
  // Waits for the process to end by itself (e.g. after POST /api/v1/shutdown); std::nullopt on
  // time-out. The result holds everything it wrote.
  [[nodiscard]] std::optional<ProcessResult> wait_for_exit(
      std::chrono::milliseconds timeout = kWaitDeadline);
  // Sends `signal` (SIGTERM by default), waits up to `timeout`, then SIGKILL.
  ProcessResult stop(int signal = 15, std::chrono::milliseconds timeout = kWaitDeadline);

 private:
  RunningServer() = default;
  void reader_loop(int out_fd, int err_fd);

  std::optional<TempDir> own_dir_;
  std::filesystem::path data_dir_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string address_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::string flood_tail_;  // the last bytes written beyond the kept output, if any
  bool leave_output_unread_ = false;
  bool flood_reported_ = false;
  bool streams_closed_ = false;
  std::optional<ProcessResult> result_;
  std::thread reader_;
};

}  // namespace pellucor::test
