// The real executables from the outside: version, help, every refusal of the command line as a
// startup_failed line with exit code 1, the windowed build, and a closed or full standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "desktop/tray.hpp"
#include "host/command_line.hpp"
#include "host/data_directory.hpp"
#include "host/events.hpp"
#include "platform/fd.hpp"
#include "platform/standard_output.hpp"
#include "serving/healthcheck.hpp"
#include "support/events.hpp"
#include "support/process.hpp"
#include "support/process_internal.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor {
namespace {

using test::ProcessResult;
using test::run_process;
using test::run_server;
using test::TempDir;

// Without a display the windowed build's message boxes write their text to standard error.
test::ProcessOptions no_display_options() {
  test::ProcessOptions options;
  options.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  return options;
}
const test::ProcessOptions kNoDisplay = no_display_options();

// A failed run writes exactly one line, the startup_failed event with the message.
void expect_startup_failed(const ProcessResult& result, std::string_view message) {
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  const auto events = test::parse_event_lines(result.out);
  ASSERT_EQ(events.size(), 1u) << result.out;
  EXPECT_EQ(events[0].event, "startup_failed");
  EXPECT_EQ(events[0].fields, nlohmann::json({{"message", message}}));
  EXPECT_EQ(result.out, events[0].raw + "\n");
}

TEST(ExecutableTest, VersionPrintsTheVersionLine) {
  for (const auto& args : {std::vector<std::string>{"--version"},
                           std::vector<std::string>{"init", "--version", "--bogus"}}) {
    const auto result = run_server(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Pellucor Ostrabine 0.1.8\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(ExecutableTest, HelpPrintsTheUsageText) {
  for (const char* flag : {"--help", "-h"}) {
    const auto result = run_server({flag, "--bogus"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.size(), 713u);
    EXPECT_EQ(result.out, host::USAGE_TEXT);
    EXPECT_EQ(result.err, "");
  }
}

TEST(ExecutableTest, EveryCommandLineRefusalIsAStartupFailedLine) {
  TempDir dir("cli");
  struct Case {
    std::vector<std::string> args;
    std::string_view message;
  };
  const Case cases[] = {
      {{"--bogus", "--help"}, host::kInvalidArguments},
      {{"init", "serve"}, host::kInvalidArguments},
      {{""}, host::kInvalidArguments},
      {{"--data-dir"}, host::kMissingDataDirectory},
      {{"--config"}, host::kMissingConfigurationPath},
      {{"healthcheck", "--address"}, host::kMissingHealthcheckAddress},
      {{"archive-backup", "--output"}, host::kMissingSnapshotPath},
      {{"archive-restore", "--input"}, host::kMissingSnapshotPath},
      {{"--update-pending"}, host::kMissingUpdateMarker},
      {{"init", "--start-if-needed"}, host::kStartIfNeededOnlyForServe},
      {{"healthcheck", "--start-if-needed"}, host::kStartIfNeededOnlyForServe},
      {{"--tray", "init"}, host::kTrayOnlyForServe},
      {{"--tray", "--docker"}, host::kTrayOnlyForServe},
      {{"init", "--config", (dir / "config.json").string()}, host::kConfigOnlyForServe},
      {{"--docker", "--config", (dir / "config.json").string()}, host::kConfigOnlyForServe},
      {{"healthcheck", "--address", "localhost:8790"}, serving::kInvalidSocketAddress},
      {{"healthcheck", "--address", "127.0.0.1"}, serving::kInvalidSocketAddress},
      {{"healthcheck", "--address", "::1:8790"}, serving::kInvalidSocketAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    expect_startup_failed(run_server(c.args), c.message);
  }
  // None of them touched the data directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ExecutableTest, WindowedBuildNeedsNoTrayForEveryCommandButServe) {
  TempDir dir("cli");
  const auto data = (dir / "data").string();
  const auto refused = run_process(test::ostrabine_exe(), {"init", "--data-dir", data}, kNoDisplay);
  expect_startup_failed(refused, host::kTrayOnlyForServe);
  // Without a display the message box's text goes to standard error.
  EXPECT_EQ(refused.err,
            "Ostrabine could not start: " + std::string(host::kTrayOnlyForServe) + "\n");
  EXPECT_FALSE(std::filesystem::exists(data));

  const auto accepted =
      run_process(test::ostrabine_exe(), {"--no-tray", "init", "--data-dir", data});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.out << accepted.err;
  EXPECT_EQ(test::event_names(accepted.out), std::vector<std::string>{"initialized"});
  EXPECT_EQ(accepted.err, "");

  // The console build shows no message box.
  const auto console = run_server({"--tray", "init", "--data-dir", data});
  expect_startup_failed(console, host::kTrayOnlyForServe);
  EXPECT_EQ(console.err, "");
}

TEST(ExecutableTest, WindowedServeWithoutADisplayFailsAtTheTray) {
  TempDir dir("cli");
  const auto data = (dir / "data").string();
  ASSERT_EQ(run_server({"init", "--data-dir", data}).exit_code, 0);
  // Never the default port: if the tray were started, the listener must not collide.
  auto config = test::read_file(dir / "data" / "config.json");
  const auto at = config.find("127.0.0.1:8790");
  ASSERT_NE(at, std::string::npos);
  config.replace(at, 14, "127.0.0.1:0");
  test::write_file(dir / "data" / "config.json", config);

  const auto result = run_process(test::ostrabine_exe(), {"serve", "--data-dir", data}, kNoDisplay);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(test::event_names(result.out),
            (std::vector<std::string>{"configuration_loaded", "startup_failed"}));
  EXPECT_EQ(test::find_event(result.out, "startup_failed")->fields["message"],
            desktop::kTrayUnavailable);
}

TEST(ExecutableTest, WindowedNameIsComparedWithoutRegardToCase) {
  TempDir dir("cli");
  struct Case {
    const char* name;
    bool windowed;
  };
  for (const auto& c : {Case{"PELLUCOR-OSTRABINE", true}, Case{"Pellucor-Ostrabine.bin", true},
                        Case{"pellucor-ostrabine-2", false}}) {
    const auto copy = dir / c.name;
    std::filesystem::copy_file(test::server_exe(), copy);
    const auto result =
        run_process(copy, {"init", "--data-dir", (dir / "data").string()}, kNoDisplay);
    if (c.windowed) {
      expect_startup_failed(result, host::kTrayOnlyForServe);
    } else {
      EXPECT_EQ(result.exit_code, 0) << c.name << result.out << result.err;
    }
  }
}

TEST(ExecutableTest, AClosedStandardOutputNeverEndsTheProcess) {
  for (const auto mode : {test::StdoutMode::closed, test::StdoutMode::broken_pipe}) {
    TempDir dir("cli");
    const auto data = dir / "data";
    test::ProcessOptions options;
    options.stdout_mode = mode;
    const auto result = run_server({"init", "--data-dir", data.string()}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.term_signal, 0);
    // The event line went nowhere, in particular not into a file that took descriptor 1.
    EXPECT_EQ(std::filesystem::file_size(data / "ostrabine.lock"), 0u);
    EXPECT_EQ(test::read_file(data / "config.json").find("initialized"), std::string::npos);
    EXPECT_EQ(test::read_file(data / "owner-token").size(), 64u);
  }
}

// A start that fails while nobody can read standard output still says why on standard error:
// one whose output was closed from the start (the line would go to the /dev/null standing in for
// it) as well as one whose output fails. The failures come before and after the data directory's
// files are opened.
TEST(ExecutableTest, AFailedStartSaysWhyOnStandardErrorWhenStandardOutputIsClosed) {
  TempDir dir("cli");
  const auto data = dir / "data";
  ASSERT_EQ(run_server({"init", "--data-dir", data.string()}).exit_code, 0);
  test::write_file(data / "config.json", "{");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string_view message;
  };
  const Case cases[] = {
      {"an unknown option", {"serve", "--bogus"}, host::kInvalidArguments},
      {"a configuration that is not JSON",
       {"serve", "--data-dir", data.string()},
       host::kInvalidConfigJsonMessage},
  };
  for (const auto mode : {test::StdoutMode::closed, test::StdoutMode::broken_pipe}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode == test::StdoutMode::closed ? "closed, " : "broken, ") +
                   c.name);
      test::ProcessOptions options;
      options.stdout_mode = mode;
      const auto result = run_server(c.args, options);
      EXPECT_EQ(result.exit_code, 1);
      const auto events = test::parse_event_lines(result.err);
      ASSERT_EQ(events.size(), 1u) << result.err;
      EXPECT_EQ(events[0].event, "startup_failed");
      EXPECT_EQ(events[0].fields, nlohmann::json({{"message", c.message}}));
      EXPECT_EQ(result.err, events[0].raw + "\n");
    }
  }
  // Nothing of it went into a file that the run opened.
  EXPECT_EQ(std::filesystem::file_size(data / "ostrabine.lock"), 0u);
  EXPECT_EQ(test::read_file(data / "config.json"), "{");
}

// Fills the writing end of a pipe or a local socket until it takes nothing more. It is first made
// at least as large as the service makes its output, so that the service finds it full as well.
void fill_unread_output(int fd, bool socket) {
  const std::string chunk(65536, 'x');
  if (socket) {
    // Past the system's limit where this test may go there, else up to it, as the service does.
    const int larger = 2 * platform::kStandardOutputCapacity;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &larger, sizeof larger) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &platform::kStandardOutputCapacity,
                         sizeof platform::kStandardOutputCapacity);
    }
    while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    return;
  }
  (void)::fcntl(fd, F_SETPIPE_SZ, platform::kStandardOutputCapacity);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

// Everything read from `fd` until its writers have all gone.
std::string read_until_closed(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// A run that fails at once (an unknown option) with a standard output, a pipe or a local socket,
// that is full before it starts; standard input is closed.
struct FailingRun {
  void start(bool socket) {
    int ends[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                     : ::pipe2(ends, O_CLOEXEC),
              0);
    reader = platform::UniqueFd(ends[0]);
    platform::UniqueFd writer(ends[1]);
    fill_unread_output(writer.get(), socket);
    auto child =
        test::spawn_child(test::server_exe(), {"--bogus"}, {}, std::nullopt, false, writer.get());
    ASSERT_TRUE(child) << child.error();
    ::close(child->stdin_fd);
    pid = child->pid;
    errors = platform::UniqueFd(child->stderr_fd);
  }

  platform::UniqueFd reader;  // the output's reading end
  platform::UniqueFd errors;  // standard error's reading end
  pid_t pid = -1;
};

// The line that tells how a run ended is its last: an output that is full at that moment (filled
// before the start, or a supervisor that reads late) still gets it from a reader that comes back
// while the process waits for room, here as soon as it waits.
TEST(ExecutableTest, TheLastLineWaitsForAFullOutputToMakeRoom) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    FailingRun run;
    ASSERT_NO_FATAL_FAILURE(run.start(socket));

    auto activity = test::MainThread::elsewhere;
    EXPECT_TRUE(test::wait_until(
        [&] {
          activity = test::main_thread_activity(run.pid);
          return activity != test::MainThread::elsewhere;
        },
        test::kWaitDeadline, std::chrono::milliseconds(1)));
    EXPECT_EQ(activity, test::MainThread::in_poll) << "the process never waited for room";
    ProcessResult result;
    result.out = read_until_closed(run.reader.get());
    result.err = read_until_closed(run.errors.get());
    result.exit_code = test::reap_child(run.pid, "pellucor-server", result.err).exit_code;
    // What the test filled the output with comes first.
    result.out.erase(0, result.out.find_first_not_of('x'));
    expect_startup_failed(result, host::kInvalidArguments);
    // Standard output took the line, so it is not repeated elsewhere.
    EXPECT_EQ(result.err, "");
  }
}

// A supervisor that comes back to a full output only after the last line stopped waiting for
// room (here once the process has ended) finds nothing there, but the line is on standard error.
TEST(ExecutableTest, TheLastLineGoesToStandardErrorWhenTheOutputStaysFull) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    const auto started = std::chrono::steady_clock::now();
    FailingRun run;
    ASSERT_NO_FATAL_FAILURE(run.start(socket));

    // Standard error is read as it comes, and checked below as the one line of a failed run;
    // standard output is not read before the process has ended.
    ProcessResult result;
    result.out = read_until_closed(run.errors.get());
    result.exit_code = test::reap_child(run.pid, "pellucor-server", result.out).exit_code;
    EXPECT_GE(std::chrono::steady_clock::now() - started, host::kLastLinesWait)
        << "the line did not wait for room first";
    std::string late = read_until_closed(run.reader.get());
    late.erase(0, late.find_first_not_of('x'));
    EXPECT_EQ(late, "");
    expect_startup_failed(result, host::kInvalidArguments);
  }
}

}  // namespace
}  // namespace pellucor
