// The child-process spawner: argv without a shell, working folder, inherited descriptors,
// process group, signal state, exec failures, death with the handle and with its thread.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::platform {
namespace {

// A program that reports what it was started with, one fact per line.
constexpr const char* kReporter = R"(#!/usr/bin/python3
import os, sys
fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))
print(repr(sys.argv[1:]))
print(os.getcwd())
print(' '.join(map(str, fds)))
print(os.getpgid(0) == os.getpid())
sys.stdout.flush()
)";

// Reads `fd` to its end.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  return text;
}

std::filesystem::path write_program(const std::filesystem::path& folder, const char* name,
                                    const std::string& text, bool executable = true) {
  auto path = folder / name;
  std::ofstream(path) << text;
  std::filesystem::permissions(
      path, executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read);
  return path;
}

// The /proc stat line of `pid`; empty once the process is gone.
std::string proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  return line;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { EXPECT_TRUE(test::children_of(::getpid()).empty()); }
  test::TempDir folder_{"process"};
};

TEST_F(ProcessTest, StartsWithArgvOnlyInItsFolderWithNothingInherited) {
  auto program = write_program(folder_.path(), "reporter", kReporter);
  // A descriptor the service holds without close-on-exec (a listener, a lock) must not leak.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  // Blocked signals of the caller must not reach the child.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);

  auto child = spawn_child(
      {.program = program, .args = {"a b", "$(touch x)", "*", ""}, .working_directory = "/"});
  // grep changes no signal state of its own (Python ignores SIGPIPE itself).
  auto signals = spawn_child({.program = "/bin/grep",
                              .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"},
                              .working_directory = "/"});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_TRUE(signals.has_value()) << signals.error().message;
  UniqueFd out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()), "['a b', '$(touch x)', '*', '']\n/\n0 1 2 3\nTrue\n");
  UniqueFd signal_out = signals->take_stdout();
  // Signals 32 to SIGRTMIN-1 belong to the C library, which sets them up in every program it
  // starts (sigaction refuses them); what the test's own parent left there is no concern here.
  const std::string status = read_all(signal_out.get());
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(status.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << status;
  unsigned long long reserved = 0;
  for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= 1ULL << (sig - 1);
  EXPECT_EQ(blocked & ~reserved, 0u) << status;
  EXPECT_EQ(ignored & ~reserved, 0u) << status;
  // fd 3 is the listing's own directory handle: nothing else is open.
  EXPECT_FALSE(std::filesystem::exists("/x"));
  child->kill_and_reap();
  EXPECT_TRUE(child->reaped());
}

TEST_F(ProcessTest, ExecFailuresAreReportedBySpawn) {
  auto not_executable = write_program(folder_.path(), "plain", "#!/bin/sh\n", false);
  struct Case {
    std::filesystem::path program;
    std::filesystem::path folder;
    int error;
  } cases[] = {
      {folder_.path() / "missing", folder_.path(), ENOENT},
      {not_executable, folder_.path(), EACCES},
      {"/bin/true", folder_.path() / "no-such-folder", ENOENT},
  };
  for (const auto& c : cases) {
    auto child = spawn_child({.program = c.program, .args = {}, .working_directory = c.folder});
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(child.error().code, c.error) << c.program;
  }
}

TEST_F(ProcessTest, DroppingTheHandleKillsTheWholeGroup) {
  auto program =
      write_program(folder_.path(), "parent", "#!/bin/sh\nsleep 600 &\necho $!\nexec sleep 600\n");
  pid_t grandchild = 0;
  {
    auto child = spawn_child({.program = program, .args = {}, .working_directory = "/"});
    ASSERT_TRUE(child.has_value());
    UniqueFd out = child->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    grandchild = std::stoi(line);
    EXPECT_EQ(::kill(grandchild, 0), 0);
  }
  // The grandchild was killed with the group; init reaps it, which may take a moment.
  (void)test::wait_until([&] {
    return proc_stat(grandchild).find(") Z") != std::string::npos ||
           !std::filesystem::exists("/proc/" + std::to_string(grandchild));
  });
  std::string state = proc_stat(grandchild);
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

TEST_F(ProcessTest, ExitIsSeenThroughThePidfdAndReaped) {
  auto child = spawn_child({.program = "/bin/true", .args = {}, .working_directory = "/"});
  ASSERT_TRUE(child.has_value());
  pollfd watch{.fd = child->pidfd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&watch, 1, -1), 1);
  EXPECT_TRUE(child->try_reap());
  ASSERT_TRUE(child->wait_status().has_value());
  EXPECT_TRUE(WIFEXITED(*child->wait_status()));
  EXPECT_EQ(WEXITSTATUS(*child->wait_status()), 0);
}

TEST_F(ProcessTest, ChildDiesWithTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  std::thread([&] {
    auto started =
        spawn_child({.program = "/bin/sleep", .args = {"600"}, .working_directory = "/"});
    if (started) child = std::move(*started);
  }).join();
  ASSERT_TRUE(child.has_value());
  pollfd watch{.fd = child->pidfd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&watch, 1, -1), 1);
  ASSERT_TRUE(child->try_reap());
  EXPECT_TRUE(WIFSIGNALED(*child->wait_status()));
  EXPECT_EQ(WTERMSIG(*child->wait_status()), SIGKILL);
}

}  // namespace
}  // namespace pellucor::platform
