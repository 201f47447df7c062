// Starting a child process with pipes for its three standard streams, reading both outputs
// without blocking either, and killing it when its time is up.
#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "support/process_internal.hpp"

extern char** environ;

namespace pellucor::test {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What run_process keeps of each stream. A child that writes more is flooding its output: the
// test fails instead of running the machine out of memory.
constexpr std::size_t kOutputLimit = std::size_t{64} << 20;

// The last value that `variable` (ASAN_OPTIONS or UBSAN_OPTIONS) gives option `name`, as the
// sanitizer runtimes read it: settings separated by colons, commas or blanks, the last one wins.
std::optional<std::string> sanitizer_option(const char* variable, std::string_view name) {
  const char* options = std::getenv(variable);
  if (options == nullptr) return std::nullopt;
  std::optional<std::string> value;
  const std::string_view text = options;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find_first_of(":, \t\n", start), text.size());
    const auto setting = text.substr(start, end - start);
    if (setting.size() > name.size() && setting.starts_with(name) && setting[name.size()] == '=') {
      value = std::string(setting.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return value;
}

std::optional<int> sanitizer_exit_code(const char* variable) {
  const auto text = sanitizer_option(variable, "exitcode");
  if (!text) return std::nullopt;
  int code = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), code);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return code;
}

// How a process of this test run ends on a sanitizer finding. CI's sanitizer run
// (scripts/test-sanitize) gives each sanitizer an exit code of its own, which nothing else here
// ends with, and ASan a log file per process; read once, before any test changes anything.
struct SanitizerEnds {
  std::optional<int> address = sanitizer_exit_code("ASAN_OPTIONS");
  std::optional<int> undefined = sanitizer_exit_code("UBSAN_OPTIONS");
  std::optional<std::string> address_log = sanitizer_option("ASAN_OPTIONS", "log_path");
};
const SanitizerEnds kSanitizerEnds;

constexpr const char* kAddressSanitizer = "AddressSanitizer";
constexpr const char* kUndefinedSanitizer = "UndefinedBehaviorSanitizer";

// The sanitizer whose finding ended a child, if one did. Besides the exit codes, UBSan's report
// line on standard error counts in the sanitizer run: UBSan reads its options only at its first
// report, and from /proc/self/environ, so a process with no descriptor left ends with the default
// exit code 1. (The test's own forked children get them from memory instead:
// __ubsan_default_options below.)
const char* sanitizer_of(const ProcessStatus& status, std::string_view err) {
  if (status.term_signal != 0) return nullptr;
  if (kSanitizerEnds.address && status.exit_code == *kSanitizerEnds.address) {
    return kAddressSanitizer;
  }
  if (kSanitizerEnds.undefined && (status.exit_code == *kSanitizerEnds.undefined ||
                                   err.find(": runtime error: ") != std::string_view::npos)) {
    return kUndefinedSanitizer;
  }
  return nullptr;
}

std::string read_file_if_present(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::filesystem::path server_exe() { return PELLUCOR_SERVER_EXE; }
std::filesystem::path ostrabine_exe() { return PELLUCOR_OSTRABINE_EXE; }

std::expected<SpawnedChild, std::string> spawn_child(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    const std::vector<EnvChange>& env, const std::optional<std::filesystem::path>& cwd,
    bool close_stdout, int given_stdout) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    environment[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  for (const auto& [name, value] : env) {
    if (value) {
      environment[name] = *value;
    } else {
      environment.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : environment) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(exe.string());
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::unexpected(std::strerror(errno));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return std::unexpected(std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  if (close_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (given_stdout >= 0) {
    posix_spawn_file_actions_adddup2(&actions, given_stdout, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::string cwd_text;
  if (cwd) {
    cwd_text = cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal dispositions and an empty mask, whatever the test
  // runner has changed.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (given_stdout >= 0) close_fd(out_pipe[0]);
  if (rc != 0) {
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) {
      if (fd >= 0) ::close(fd);
    }
    return std::unexpected(std::string("cannot start ") + exe.string() + ": " + std::strerror(rc));
  }
  return SpawnedChild{pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

ProcessStatus reap_child(pid_t pid, std::string_view what, std::string_view err) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessStatus result;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  if (const char* sanitizer = sanitizer_of(result, err)) {
    std::string report;
    if (sanitizer == kAddressSanitizer && kSanitizerEnds.address_log) {
      report = read_file_if_present(*kSanitizerEnds.address_log + "." + std::to_string(pid));
      // UBSan writes its summary line to a file of its own (its log_path): a UBSan finding in a
      // process that can open no file ends with ASan's exit code too, as that file fails to open.
      if (report.empty()) {
        report =
            "none in a file: the process had no descriptor left to open one, and ends so on "
            "an UndefinedBehaviorSanitizer finding too";
      }
    }
    ADD_FAILURE() << what << " (process " << pid << ") ended on a finding of " << sanitizer
                  << " (exit code " << result.exit_code << ")"
                  << (report.empty() ? "" : "; its report:\n") << report
                  << "\nits standard error:\n"
                  << (err.empty() ? "(not kept by the test)" : err);
  }
  return result;
}

ProcessResult run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  ProcessResult result;
  auto child = spawn_child(exe, args, options.env, options.working_dir,
                           options.stdout_mode == StdoutMode::closed);
  if (!child) {
    result.exit_code = 127;
    result.err = child.error();
    return result;
  }
  int in_fd = child->stdin_fd;
  int out_fd = child->stdout_fd;
  int err_fd = child->stderr_fd;
  std::size_t written = 0;
  if (options.stdin_data.empty()) {
    close_fd(in_fd);
  } else {
    // A child that ends without reading its input must give EPIPE here, not end the test with
    // SIGPIPE. The child itself starts with the default disposition (see spawn_child).
    ::signal(SIGPIPE, SIG_IGN);
  }
  if (options.stdout_mode == StdoutMode::broken_pipe) close_fd(out_fd);
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buffer[65536];
  bool flooded = false;
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(child->pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[count++] = {in_fd, POLLOUT, 0};
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const auto n = ::write(in_fd, options.stdin_data.data() + written,
                               options.stdin_data.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) written = options.stdin_data.size();
        if (written == options.stdin_data.size()) close_fd(in_fd);
        continue;
      }
      const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string& kept = fds[i].fd == out_fd ? result.out : result.err;
        if (kept.size() + static_cast<std::size_t>(n) <= kOutputLimit) {
          kept.append(buffer, static_cast<std::size_t>(n));
        } else if (!flooded) {
          flooded = true;
          ADD_FAILURE() << exe << " wrote more than " << kOutputLimit << " bytes to a stream; "
                        << "what it wrote next: " << std::string(buffer, static_cast<size_t>(n));
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == out_fd) {
          close_fd(out_fd);
        } else {
          close_fd(err_fd);
        }
      }
    }
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  const auto status = reap_child(child->pid, exe.string(), result.err);
  result.exit_code = status.exit_code;
  result.term_signal = status.term_signal;
  return result;
}

ProcessResult run_server(const std::vector<std::string>& args, const ProcessOptions& options) {
  return run_process(server_exe(), args, options);
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    const pid_t child = static_cast<pid_t>(std::atoi(entry->d_name));
    if (child <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid) {
      children.push_back(child);
    }
  }
  closedir(proc);
  return children;
}

MainThread main_thread_activity(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  std::ifstream stat(folder + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  char state = 0;
  if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c", &state) != 1 ||
      state == 'Z' || state == 'X') {
    return MainThread::ended;
  }
  // The number of the system call the thread is blocked in; "running" when it is in none.
  std::ifstream call(folder + "/syscall");
  long number = -1;
  if (!(call >> number)) return MainThread::elsewhere;
#ifdef SYS_poll
  if (number == SYS_poll) return MainThread::in_poll;
#endif
  return number == SYS_ppoll ? MainThread::in_poll : MainThread::elsewhere;
}

bool no_engine_left(pid_t server) {
  return wait_until([server] { return children_of(server).empty(); });
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<int> fill_descriptor_table(std::size_t limit) {
  rlimit lowered{};
  if (::getrlimit(RLIMIT_NOFILE, &lowered) != 0) return {};
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return {};
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  if (errno != EMFILE) {
    release_descriptors(held, held.size());
    return {};
  }
  return held;
}

std::size_t release_descriptors(std::vector<int>& held, std::size_t count) {
  std::size_t closed = 0;
  for (; closed < count && !held.empty(); ++closed) {
    ::close(held.back());
    held.pop_back();
  }
  return closed;
}

}  // namespace pellucor::test

// UBSan (GCC's runtime, apart from ASan's) reads UBSAN_OPTIONS only at its first report, and from
// /proc/self/environ: in a child of the test that has taken every descriptor (the
// descriptor-shortage tests), it could not, and would end with its default exit code 1, which
// tells nothing. Given from memory here, the options hold there too, the exit code among them.
extern "C" const char* __ubsan_default_options() {
  const char* options = std::getenv("UBSAN_OPTIONS");
  return options != nullptr ? options : "";
}
