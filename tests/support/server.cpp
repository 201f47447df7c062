// A real server process in the background: prepared data directory, `listening` awaited, output
// collected by a reader thread so that the pipes never fill, stopped by signal.
#include "support/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/events.hpp"
#include "support/process_internal.hpp"

namespace pellucor::test {
namespace {

constexpr std::string_view kListeningEvent = "listening";
// What the reader keeps of each stream. A server that writes more is flooding its output (a
// loop that logs): the test fails with the flood's last bytes instead of running out of memory.
constexpr std::size_t kOutputLimit = std::size_t{64} << 20;
constexpr std::size_t kFloodTail = 4096;

std::optional<unsigned short> port_of(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    const int port = std::stoi(address.substr(colon + 1));
    if (port <= 0 || port > 65535) return std::nullopt;
    return static_cast<unsigned short>(port);
  } catch (...) {
    return std::nullopt;
  }
}

bool has_event(std::string_view output, std::string_view name) {
  // Event lines are compact JSON: a line without this text cannot be the event, and searching
  // for it is far cheaper than parsing every line each time more output arrives.
  const std::string marker = "\"event\":\"" + std::string(name) + "\"";
  return output.find(marker) != std::string_view::npos && find_event(output, name).has_value();
}

}  // namespace

bool prepare_data_directory(const std::filesystem::path& dir,
                            const std::function<void(nlohmann::json& config)>& edit) {
  const auto init = run_server({"init", "--data-dir", dir.string()});
  if (init.exit_code != 0) {
    ADD_FAILURE() << "init failed (" << init.exit_code << "): " << init.out << init.err;
    return false;
  }
  const auto config_path = dir / "config.json";
  auto config = nlohmann::json::parse(read_file(config_path), nullptr, false);
  if (!config.is_object()) {
    ADD_FAILURE() << "config.json of " << dir << " is not a JSON object";
    return false;
  }
  config["listen"] = "127.0.0.1:0";
  // The most the configuration allows for an engine's UCI handshake: Stockfish's first start took
  // over 4 s on a loaded machine, past the 3 s default. A test of the time-out sets its own.
  config["engine_limits"]["handshake_ms"] = 10000;
  // A request's deadline: the largest requests (a 16 MiB body, a 1,000-game export) took longer
  // than the 10 s default in the sanitizer build on a loaded machine. A test of the deadline
  // sets its own.
  config["limits"]["request_timeout_seconds"] = 120;
  if (edit) edit(config);
  write_file(config_path, config.dump(2));
  return true;
}

std::string read_owner_token(const std::filesystem::path& dir) {
  return read_file(dir / "owner-token");
}

std::unique_ptr<RunningServer> RunningServer::start(ServerOptions options, std::string* error) {
  auto fail = [error](std::string text) -> std::unique_ptr<RunningServer> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  std::unique_ptr<RunningServer> server(new RunningServer());
  if (options.exe.empty()) options.exe = server_exe();
  if (options.args.empty()) {
    server->own_dir_.emplace("server");
    server->data_dir_ = server->own_dir_->path();
    if (!prepare_data_directory(server->data_dir_, options.edit_config)) {
      return fail("cannot prepare the data directory");
    }
    options.args = {"serve", "--data-dir", server->data_dir_.string()};
  } else {
    for (std::size_t i = 0; i + 1 < options.args.size(); ++i) {
      if (options.args[i] == "--data-dir") server->data_dir_ = options.args[i + 1];
    }
  }
  auto child = spawn_child(options.exe, options.args, options.env, std::nullopt);
  if (!child) return fail(child.error());
  ::close(child->stdin_fd);
  server->pid_ = child->pid;
  server->leave_output_unread_ = options.leave_output_unread;
  server->reader_ =
      std::thread(&RunningServer::reader_loop, server.get(), child->stdout_fd, child->stderr_fd);

  if (!server->wait_for_event(std::string(kListeningEvent), options.startup_timeout)) {
    auto result = server->stop(SIGKILL);
    return fail("the server did not report `listening` (exit " + std::to_string(result.exit_code) +
                "): " + result.out + result.err);
  }
  const auto listening = find_event(server->output(), kListeningEvent);
  const auto address = listening->fields.value("address", std::string{});
  const auto port = port_of(address);
  if (!port) return fail("unexpected listening address: " + listening->raw);
  server->address_ = address;
  server->port_ = *port;
  return server;
}

void RunningServer::reader_loop(int out_fd, int err_fd) {
  char buffer[65536];
  // Standard output left unread stays open until standard error ends with the process.
  bool out_unread = false;
  while ((out_fd >= 0 && !out_unread) || err_fd >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_fd >= 0 && !out_unread) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const bool is_out = fds[i].fd == out_fd;
      if (n <= 0) {
        ::close(fds[i].fd);
        (is_out ? out_fd : err_fd) = -1;
        continue;
      }
      std::lock_guard lock(mutex_);
      std::string& kept = is_out ? out_ : err_;
      if (kept.size() + static_cast<std::size_t>(n) <= kOutputLimit) {
        kept.append(buffer, static_cast<std::size_t>(n));
      } else {
        flood_tail_.append(buffer, static_cast<std::size_t>(n));
        if (flood_tail_.size() > kFloodTail) flood_tail_.erase(0, flood_tail_.size() - kFloodTail);
      }
      if (is_out && leave_output_unread_ && !out_unread) {
        // The service grows its output pipe; cut to one page, it fills within a few dozen lines.
        // A pipe that still holds more than a page cannot be cut (EBUSY), so it is read on until
        // it can: an output left unread at its full size would never fill during the test.
        out_unread = has_event(out_, kListeningEvent) && ::fcntl(out_fd, F_SETPIPE_SZ, 4096) >= 0;
      }
      changed_.notify_all();
    }
  }
  if (out_fd >= 0) ::close(out_fd);
  // Wait for the end without reaping, so that stop() never signals a reused process id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  const auto status = reap_child(pid_, "the server", err_);
  ProcessResult result;
  result.exit_code = status.exit_code;
  result.term_signal = status.term_signal;
  result.out = out_;
  result.err = err_;
  result_ = std::move(result);
  streams_closed_ = true;
  changed_.notify_all();
}

std::string RunningServer::output() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string RunningServer::error_output() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool RunningServer::wait_for_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return has_event(out_, name) || result_; }) &&
         has_event(out_, name);
}

ServerOptions serving(const std::filesystem::path& dir) {
  ServerOptions options;
  options.args = {"serve", "--data-dir", dir.string()};
  return options;
}

std::optional<ProcessResult> RunningServer::wait_for_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return result_.has_value(); })) return std::nullopt;
  return result_;
}

ProcessResult RunningServer::stop(int signal, std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    if (!result_ && pid_ > 0) {
      ::kill(pid_, signal);
      if (!changed_.wait_for(lock, timeout, [&] { return result_.has_value(); })) {
        ADD_FAILURE() << "server " << pid_ << " did not stop within the time-out; killing it";
        ::kill(pid_, SIGKILL);
        changed_.wait(lock, [&] { return result_.has_value(); });
      }
    }
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  if (!flood_tail_.empty() && !flood_reported_) {
    flood_reported_ = true;
    ADD_FAILURE() << "server " << pid_ << " wrote more than " << kOutputLimit
                  << " bytes to a stream; its last bytes: " << flood_tail_;
  }
  return result_.value_or(ProcessResult{});
}

RunningServer::~RunningServer() { (void)stop(SIGTERM); }

}  // namespace pellucor::test
