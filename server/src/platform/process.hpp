// Child processes started without a shell: argv only, standard streams on pipes, an own
// process group that is killed with the handle, and exit watched through a pidfd so that
// callers can wait for it on their event loop instead of blocking a thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptors.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace pellucor::platform {

struct SpawnRequest {
  // Run as given, never looked up in PATH and never through a shell; a relative path is
  // made absolute before the working directory changes.
  std::filesystem::path program;
  // argv[1..], each passed as one argument.
  std::vector<std::string> args;
  // The child's working directory.
  std::filesystem::path working_directory;
  // Standard input, output and error on /dev/null instead of pipes.
  bool null_stdio = false;
  // A child that must outlive the service (an updater that replaces and restarts it): its own
  // session, no parent-death signal, standard streams on /dev/null. Dropping its handle still
  // kills it; `release` hands it over to the system instead.
  bool detached = false;
};

// One started child. The child runs in its own process group, dies with the thread that
// started it (PR_SET_PDEATHSIG), inherits no descriptor but its three pipes, starts with an
// empty signal mask and default signal dispositions. Dropping the handle kills the whole
// group and reaps the child, so no process and no zombie outlive it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] bool valid() const noexcept { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Becomes readable when the child has exited (poll/epoll); stays owned by the handle.
  [[nodiscard]] int pidfd() const noexcept { return pidfd_.get(); }

  // The parent's ends of the pipes; each can be taken once (later calls give an invalid fd).
  [[nodiscard]] UniqueFd take_stdin() noexcept { return std::move(stdin_); }
  [[nodiscard]] UniqueFd take_stdout() noexcept { return std::move(stdout_); }
  [[nodiscard]] UniqueFd take_stderr() noexcept { return std::move(stderr_); }

  // Reaps the child when it has exited, without waiting. True once the child is reaped.
  bool try_reap() noexcept;
  [[nodiscard]] bool reaped() const noexcept { return status_.has_value(); }
  // The wait(2) status once reaped.
  [[nodiscard]] std::optional<int> wait_status() const noexcept { return status_; }
  // The exit code once reaped after a normal exit; nothing while it runs or when a signal
  // ended it.
  [[nodiscard]] std::optional<int> exit_code() const noexcept;
  // Blocks until the child has exited and is reaped, or the timeout has passed (pidfd and
  // poll(2), no busy loop). True once reaped.
  [[nodiscard]] std::expected<bool, OsError> wait_for_exit(std::chrono::milliseconds timeout);

  // SIGKILL to every process of the child's group; nothing once the child is reaped (its
  // group id may then belong to someone else).
  void kill_group() noexcept;
  // Kills the group and waits for the child's exit; a killed child ends at once.
  void kill_and_reap() noexcept;
  // Forgets the child without killing it: it runs on, and is reaped by whoever inherits it
  // once this process has ended.
  void release() noexcept;

 private:
  friend std::expected<ChildProcess, OsError> spawn_child(const SpawnRequest& request);
  // One attempt of spawn_child.
  static std::expected<ChildProcess, OsError> start(const SpawnRequest& request);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<int> status_;
  // What the child costs in descriptors for as long as the handle lives, wherever its pipes
  // have been taken to.
  ChildDescriptors held_;
};

// Starts the program. Fails when the pipes cannot be made, the process cannot be forked, or
// the child cannot change into its folder or execute the program (the child's errno is
// reported back over a close-on-exec pipe, so exec failures surface here, not later). A start
// that failed for want of descriptors is tried once more after relief, except on an I/O loop
// thread, which does not wait for relief (descriptors.hpp).
[[nodiscard]] std::expected<ChildProcess, OsError> spawn_child(const SpawnRequest& request);

// The running program's file, as the kernel names it (/proc/self/exe): the folder of the
// application and the name the program was started under.
[[nodiscard]] std::expected<std::filesystem::path, OsError> running_executable();

}  // namespace pellucor::platform
