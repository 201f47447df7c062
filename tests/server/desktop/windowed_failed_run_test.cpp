// The windowed build ends a run that fails while it serves as the console build does: the
// `startup_failed` line and exit code 1 at once, without the start-up message box, on a display
// and without one. A box there would wait for the user for minutes, holding the data directory's
// lock with a service that answers nobody. (A start that fails still shows its box:
// tray_gui_test.cpp.) The failure is an allocation that fails, made by the preloaded shim
// (tests/testhooks/malloc_failure_shim.cpp) in the first allocation of a new connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/run_failure.hpp"
#include "support/events.hpp"
#include "support/http.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "x_session.hpp"

namespace pellucor::test {
namespace {

constexpr const char* kFailedRunBoxPattern = "^Pellucor Ostrabine$";
// Far less than any wait for a user: what "at once" is given on a loaded machine.
constexpr auto kFailedRunEnd = std::chrono::milliseconds(std::chrono::seconds(30));
// A failure that lands where the service can answer it (a C library call that reports it) is
// made again, this many times at most.
constexpr int kFailedRunRounds = 5;

bool answers_health(const RunningServer& server) {
  HttpRequest health;
  health.target = "/healthz";
  health.timeout = std::chrono::seconds(5);
  return http_request(server.port(), health).status == 200;
}

std::size_t count_lines(const std::string& text, std::string_view line) {
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

TEST(WindowedFailedRun, AnAllocationThatFailsWhileServingEndsTheRunAtOnceWithoutABox) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator takes the place of the one the shim fails";
#endif
  std::unique_ptr<XSession> display;
  if (XSession::available()) {
    std::string error;
    display = XSession::start(&error);
    ASSERT_NE(display, nullptr) << error;
  }
  struct Case {
    const char* name;
    std::vector<EnvChange> env;
  };
  std::vector<Case> cases{
      {"without a display", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}}};
  if (display) cases.push_back({"on a display", display->environment()});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("windowed-failure");
    ASSERT_TRUE(prepare_data_directory(dir / "data"));
    ServerOptions options;
    options.exe = ostrabine_exe();
    options.args = {"--no-tray", "serve", "--data-dir", (dir / "data").string()};
    options.env = c.env;
    options.env.emplace_back("LD_PRELOAD", PELLUCOR_MALLOC_FAILURE_SHIM);
    options.env.emplace_back("PELLUCOR_TEST_FAIL_ALLOCATION", "1");
    std::string error;
    auto server = RunningServer::start(options, &error);
    ASSERT_NE(server, nullptr) << error;
    ASSERT_TRUE(answers_health(*server));

    std::optional<ProcessResult> ended;
    for (int round = 1; round <= kFailedRunRounds && !ended; ++round) {
      ASSERT_EQ(::kill(server->pid(), SIGUSR2), 0);
      ASSERT_TRUE(wait_until([&] {
        return count_lines(server->error_output(), "malloc failure armed\n") ==
               static_cast<std::size_t>(round);
      })) << server->error_output();
      (void)answers_health(*server);
      const bool settled = wait_until(
          [&] {
            ended = server->wait_for_exit(std::chrono::milliseconds(0));
            return ended.has_value() ||
                   (count_lines(server->error_output(), "malloc failure made\n") ==
                        static_cast<std::size_t>(round) &&
                    answers_health(*server));
          },
          kFailedRunEnd, std::chrono::milliseconds(100));
      ASSERT_TRUE(settled) << "the run neither ended nor answered; "
                           << (display ? display->visible_windows(kFailedRunBoxPattern).size() : 0)
                           << " message boxes open; " << server->error_output();
    }
    ASSERT_TRUE(ended) << "the service went on after " << kFailedRunRounds << " failures; "
                       << (display ? display->visible_windows(kFailedRunBoxPattern).size() : 0)
                       << " message boxes open";
    EXPECT_EQ(ended->term_signal, 0);
    EXPECT_EQ(ended->exit_code, 1) << ended->out << ended->err;
    const auto failed = find_event(ended->out, "startup_failed");
    ASSERT_TRUE(failed.has_value()) << ended->out;
    EXPECT_EQ(failed->fields["message"], host::kOutOfMemoryMessage);
    // No box, and not its text on standard error either, which is where it goes without a
    // display.
    EXPECT_EQ(ended->err.find(host::kStartFailurePrefix), std::string::npos) << ended->err;
  }
}

}  // namespace
}  // namespace pellucor::test
