// The child-process spawner: fork and exec with only async-signal-safe calls in the child.
#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <system_error>

#include "platform/resources.hpp"

namespace pellucor::platform {
namespace {

// What a child costs the service in descriptors: its pidfd and the copy that an asynchronous
// wait for its exit makes, and the parent's ends of its three pipes unless it runs on
// /dev/null.
constexpr std::size_t kNullChildDescriptors = 2;
constexpr std::size_t kPipedChildDescriptors = 5;
// What a start holds at its peak: the report pipe and the three pipes, both ends of each, and
// the child's copies of its three ends before they become its standard streams.
constexpr std::size_t kStartDescriptors = 11;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, OsError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Writes the errno to the parent and ends the child; only async-signal-safe calls.
[[noreturn]] void child_fail(int error_fd) noexcept {
  int code = errno;
  [[maybe_unused]] ssize_t ignored = ::write(error_fd, &code, sizeof code);
  ::_exit(127);
}

// Marks every descriptor from 3 up close-on-exec. The error pipe is close-on-exec already,
// so it stays usable until exec and then vanishes with the rest.
void mark_all_cloexec() noexcept {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  rlim_t last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < last) {
    last = limit.rlim_cur;
  }
  for (int fd = 3; fd < static_cast<int>(last); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void run_child(pid_t parent, bool detached, int in, int out, int err, int error_fd,
                            const char* directory, const char* program,
                            char* const* argv) noexcept {
  if (detached) {
    // An own session (and so an own group): no signal sent to the service's group or terminal
    // reaches it, and it keeps running when the service stops.
    if (::setsid() < 0) child_fail(error_fd);
  } else {
    // An own group, so that killing the engine also kills whatever it started.
    ::setpgid(0, 0);
    // Never outlive the service: the kernel kills the child when the parent thread dies.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(error_fd);
    if (::getppid() != parent) ::_exit(127);
  }

  // Signals ignored or blocked by the service (SIGPIPE, the signal set's mask) must not
  // leak into the engine.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // Lift the pipe ends clear of 0..2 first, so the dup2 below never hits a source.
  int high_in = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
  int high_out = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  int high_err = ::fcntl(err, F_DUPFD_CLOEXEC, 3);
  if (high_in < 0 || high_out < 0 || high_err < 0) child_fail(error_fd);
  if (::dup2(high_in, 0) < 0 || ::dup2(high_out, 1) < 0 || ::dup2(high_err, 2) < 0) {
    child_fail(error_fd);
  }
  mark_all_cloexec();
  // The service may have raised its own descriptor limit; the program gets the one the service
  // was given (lowering the soft limit is always allowed, and it closes nothing).
  if (const std::uint64_t inherited = inherited_open_file_limit(); inherited != 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = static_cast<rlim_t>(inherited);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  if (::chdir(directory) != 0) child_fail(error_fd);
  ::execv(program, argv);
  child_fail(error_fd);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)),
      held_(std::move(other.held_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (valid() && !reaped()) kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
    held_ = std::move(other.held_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (valid() && !reaped()) kill_and_reap();
}

bool ChildProcess::try_reap() noexcept {
  if (!valid()) return false;
  if (reaped()) return true;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) {
    status_ = status;
  } else if (result < 0 && errno == ECHILD) {
    // Someone else reaped it (a foreign SIGCHLD handler); there is nothing left to wait for.
    status_ = -1;
  }
  return reaped();
}

void ChildProcess::kill_group() noexcept {
  if (!valid() || reaped()) return;
  // Unreaped, the child's pid (and so its group id) cannot have been reused.
  if (::killpg(pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

std::optional<int> ChildProcess::exit_code() const noexcept {
  if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

std::expected<bool, OsError> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!valid()) return std::unexpected(os_error(ECHILD));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!try_reap()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    // poll takes an int of milliseconds; long waits go round the loop.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    if (::poll(&watched, 1, wait_ms) < 0 && errno != EINTR) return std::unexpected(last_os_error());
  }
  return true;
}

void ChildProcess::release() noexcept {
  pid_ = -1;
  pidfd_.close();
  stdin_.close();
  stdout_.close();
  stderr_.close();
  status_.reset();
  held_ = ChildDescriptors();
}

void ChildProcess::kill_and_reap() noexcept {
  if (!valid() || reaped()) return;
  kill_group();
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  status_ = result == pid_ ? status : -1;
}

std::expected<ChildProcess, OsError> spawn_child(const SpawnRequest& request) {
  auto child = ChildProcess::start(request);
  if (!child && is_descriptor_shortage(child.error().code) &&
      relieve_descriptor_shortage(kStartDescriptors)) {
    child = ChildProcess::start(request);
  }
  return child;
}

std::expected<ChildProcess, OsError> ChildProcess::start(const SpawnRequest& request) {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::absolute(request.program, ec);
  if (ec) return std::unexpected(os_error(ec.value()));

  // Everything the child needs is built before fork: it must not allocate afterwards.
  std::string program_text = program.string();
  std::string directory_text = request.working_directory.string();
  std::vector<std::string> arg_texts;
  arg_texts.reserve(request.args.size() + 1);
  arg_texts.push_back(request.program.string());
  for (const auto& arg : request.args) arg_texts.push_back(arg);
  std::vector<char*> argv;
  argv.reserve(arg_texts.size() + 1);
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  const bool null_stdio = request.null_stdio || request.detached;
  UniqueFd null_device;
  std::optional<Pipe> in, out, err;
  if (null_stdio) {
    null_device = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device.valid()) return std::unexpected(last_os_error());
  } else {
    auto made_in = make_pipe();
    if (!made_in) return std::unexpected(made_in.error());
    auto made_out = make_pipe();
    if (!made_out) return std::unexpected(made_out.error());
    auto made_err = make_pipe();
    if (!made_err) return std::unexpected(made_err.error());
    in = std::move(*made_in);
    out = std::move(*made_out);
    err = std::move(*made_err);
  }
  const int child_in = null_stdio ? null_device.get() : in->read.get();
  const int child_out = null_stdio ? null_device.get() : out->write.get();
  const int child_err = null_stdio ? null_device.get() : err->write.get();

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(last_os_error());
  if (pid == 0) {
    run_child(parent, request.detached, child_in, child_out, child_err, report->write.get(),
              directory_text.c_str(), program_text.c_str(), argv.data());
  }

  ChildProcess child;
  child.pid_ = pid;
  // Also from this side, so that killpg works even before the child ran setpgid. A detached
  // child makes its own session instead, which setpgid here would race with.
  if (!request.detached) ::setpgid(pid, pid);
  if (!null_stdio) {
    in->read.close();
    out->write.close();
    err->write.close();
  }
  null_device.close();
  report->write.close();

  // The report pipe closes on exec; anything read from it is the child's errno.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    child.kill_and_reap();
    return std::unexpected(os_error(got == sizeof child_errno ? child_errno : EIO));
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    OsError error = last_os_error();
    child.kill_and_reap();
    return std::unexpected(error);
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  child.pidfd_ = UniqueFd(pidfd);
  if (!null_stdio) {
    child.stdin_ = std::move(in->write);
    child.stdout_ = std::move(out->read);
    child.stderr_ = std::move(err->read);
  }
  child.held_ = ChildDescriptors(null_stdio ? kNullChildDescriptors : kPipedChildDescriptors);
  return child;
}

std::expected<std::filesystem::path, OsError> running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(os_error(error.value()));
  return path;
}

}  // namespace pellucor::platform
