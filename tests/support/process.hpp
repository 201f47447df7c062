// Running the real executables in tests: arguments, environment changes, working folder, and
// the captured standard output, standard error and exit code, under a time-out.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/wait.hpp"

namespace pellucor::test {

// Absolute paths of the two executables of this build.
[[nodiscard]] std::filesystem::path server_exe();     // pellucor-server
[[nodiscard]] std::filesystem::path ostrabine_exe();  // pellucor-ostrabine

// One change of the child's environment: a value to set, or std::nullopt to remove the name.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// How the child's standard output is connected.
enum class StdoutMode {
  pipe,         // captured into ProcessResult::out
  broken_pipe,  // a pipe whose read end is closed at once: writes fail with EPIPE
  closed,       // descriptor 1 is closed in the child
};

struct ProcessOptions {
  std::vector<EnvChange> env;                         // applied to a copy of this environment
  std::optional<std::filesystem::path> working_dir;   // default: the test's own
  std::chrono::milliseconds timeout = kWaitDeadline;  // then SIGKILL and timed_out = true
  std::string stdin_data;                             // written to the child, then closed
  StdoutMode stdout_mode = StdoutMode::pipe;
};

struct ProcessResult {
  int exit_code = -1;   // the exit status, or -1 when it died of a signal
  int term_signal = 0;  // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Runs `exe` with `args` (argv[0] is the executable's path) and waits for it. A child that
// cannot be started gives exit_code 127 and the reason in `err`.
[[nodiscard]] ProcessResult run_process(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args,
                                        const ProcessOptions& options = {});

// run_process on pellucor-server.
[[nodiscard]] ProcessResult run_server(const std::vector<std::string>& args,
                                       const ProcessOptions& options = {});

// How a reaped child ended.
struct ProcessStatus {
  int exit_code = -1;   // the exit status, or -1 when it died of a signal
  int term_signal = 0;  // the signal that ended it, else 0
};

// Blocks until child `pid` has ended and reaps it. Every child of the test that runs our own code
// is reaped here, so that a sanitizer finding in it fails the test whatever the test expects of
// its end: the failure names the sanitizer and `what`, and shows `err` (what the child wrote to
// standard error, when the caller kept it).
[[nodiscard]] ProcessStatus reap_child(pid_t pid, std::string_view what, std::string_view err = {});

// Child processes of `pid` (a server's engines), zombies included.
[[nodiscard]] std::vector<pid_t> children_of(pid_t pid);

// What the main thread of process `pid` is doing, as /proc tells it: nothing any more (the
// process has ended, reaped or not), waiting in poll(2) or ppoll(2), or anything else.
enum class MainThread { ended, in_poll, elsewhere };
[[nodiscard]] MainThread main_thread_activity(pid_t pid);

// Engines are stopped asynchronously after the last reply: waits (up to kWaitDeadline) for
// `server` to have no child process left.
[[nodiscard]] bool no_engine_left(pid_t server);

// The resident size of process `pid` (this process by default), in bytes; 0 when it is gone.
[[nodiscard]] std::size_t resident_bytes(pid_t pid = ::getpid());

// For a test of a descriptor shortage, in a child of the test (`in_child_process`): lowers the
// soft limit on open descriptors to `limit` and opens /dev/null until the table is full. The
// descriptors it holds; none when the limit cannot be lowered or the table does not fill.
[[nodiscard]] std::vector<int> fill_descriptor_table(std::size_t limit = 64);
// Closes up to `count` of them, the last opened first, as a relief gives descriptors back;
// returns how many it closed.
std::size_t release_descriptors(std::vector<int>& held, std::size_t count);

// Runs `body` in a forked child of the test itself and returns its exit code (128 + the signal
// when a signal ended it). The child ends with `_exit`, so it never returns into the test
// framework.
template <typename Body>
int in_child_process(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  const auto status = reap_child(pid, "a forked child of the test");
  return status.term_signal != 0 ? 128 + status.term_signal : status.exit_code;
}

// What a forked child (`in_child_process`) wrote to its standard output, and its exit code.
struct ChildOutput {
  std::string out;
  int exit_code = 0;
  friend bool operator==(const ChildOutput&, const ChildOutput&) = default;
};

// `in_child_process` with the child's standard output caught, for a body that ends the process
// itself and says how in a few lines: the output is read once the child has ended, so the pipe
// must hold all of it (64 KiB).
template <typename Body>
ChildOutput in_child_process_output(Body body) {
  int out[2];
  if (::pipe(out) != 0) return {"", -1};
  ChildOutput result;
  result.exit_code = in_child_process([&] {
    ::close(out[0]);
    ::dup2(out[1], STDOUT_FILENO);
    return body();
  });
  ::close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
  ::close(out[0]);
  return result;
}

}  // namespace pellucor::test
