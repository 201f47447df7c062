// Memory that runs out once, at a moment the test chooses, in a real pellucor-server: the
// preloaded allocation shim (tests/testhooks/allocation_failure_shim.cpp) makes the n-th
// allocation after SIGUSR2 throw std::bad_alloc, for the first allocations of a new connection
// and of a stop. Wherever that lands, the service either goes on serving (only the work of that
// allocation failed) or ends as a failed run, with `startup_failed` and exit code 1, for a
// supervisor to restart. It never goes on listening without answering, never ignores a stop,
// and does not die of a signal. (One place is beyond the service: Boost 1.81 deletes a strand it
// has half made when the strand's shared count cannot be allocated, and that crashes; a new
// connection's strand meets it some thirty allocations in.)
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "serving/run_process.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"

namespace pellucor::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// How long a service that still runs may take to answer again, or to act on a stop.
constexpr auto kAnswerDeadline = std::chrono::milliseconds(seconds(30));

// Where the failure is armed: just before a new connection is accepted and served, or just
// before the service is asked to stop.
enum class Moment { accept, stop };

std::unique_ptr<RunningServer> start_with_shim(int failing_allocation) {
  ServerOptions options;
  options.env = {{"LD_PRELOAD", PELLUCOR_ALLOCATION_SHIM},
                 {"PELLUCOR_TEST_FAIL_ALLOCATION", std::to_string(failing_allocation)}};
  // No background work of its own (no archive, no import queue): the allocations after the
  // signal are those of the moment the test chose.
  options.edit_config = [](json& config) {
    config["archive"] = nullptr;
    config["automatic_import"] = false;
  };
  std::string error;
  auto server = RunningServer::start(options, &error);
  EXPECT_NE(server, nullptr) << error;
  return server;
}

// The process ended as a failed run, not by a signal.
void expect_failed_run(const ProcessResult& ended) {
  EXPECT_EQ(ended.term_signal, 0) << ended.err;
  EXPECT_EQ(ended.exit_code, 1) << ended.out << ended.err;
  EXPECT_NE(ended.out.find("\"startup_failed\""), std::string::npos) << ended.out;
}

// A stop ends the process within the deadline: orderly (exit 0; one of its lines may be lost to
// the failed allocation), or as a failed run when the stop itself met the failure.
void expect_stops(RunningServer& server) {
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  const auto ended = server.wait_for_exit(kAnswerDeadline);
  ASSERT_TRUE(ended) << "the stop was ignored";
  if (ended->exit_code != 0) expect_failed_run(*ended);
  EXPECT_EQ(ended->term_signal, 0) << ended->err;
}

bool answers(const RunningServer& server) {
  HttpRequest request;
  request.target = "/healthz";
  request.timeout = seconds(5);
  return http_request(server.port(), request).status == 200;
}

TEST(AllocationFailure, TheServiceAnswersOrEndsAsAFailedRunAndAlwaysStops) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the shim replaces the allocation functions that AddressSanitizer owns";
#endif
  for (const Moment moment : {Moment::accept, Moment::stop}) {
    for (int n = 1; n <= 8; ++n) {
      SCOPED_TRACE(
          (moment == Moment::accept ? "armed before a request, n=" : "armed before a stop, n=") +
          std::to_string(n));
      auto server = start_with_shim(n);
      ASSERT_NE(server, nullptr);
      // The loops are running once a request has been answered.
      ASSERT_TRUE(answers(*server));
      ASSERT_EQ(::kill(server->pid(), SIGUSR2), 0);
      if (moment == Moment::stop) {
        expect_stops(*server);
        continue;
      }
      (void)answers(*server);
      std::optional<ProcessResult> ended;
      const bool settled = wait_until(
          [&] {
            ended = server->wait_for_exit(std::chrono::milliseconds(0));
            return ended.has_value() || answers(*server);
          },
          kAnswerDeadline, std::chrono::milliseconds(100));
      ASSERT_TRUE(settled) << "the service listens but answers nobody";
      if (ended) {
        expect_failed_run(*ended);
      } else {
        expect_stops(*server);
      }
    }
  }
}

// Whatever reaches std::terminate (an exception in a noexcept function of a library, a thread left
// joinable) ends the process as a failed run, not by SIGABRT.
TEST(AllocationFailure, TerminateEndsTheProcessAsAFailedRun) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const int code = in_child_process([&] {
    ::dup2(out[1], STDOUT_FILENO);
    const std::vector<std::string> arguments{server_exe().string(), "--version"};
    (void)serving::run_process(arguments);
    std::fflush(stdout);
    std::terminate();
    return 0;
  });
  ::close(out[1]);
  std::string written;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  ::close(out[0]);
  EXPECT_EQ(code, 1) << written;
  EXPECT_NE(written.find(json({{"event", "startup_failed"},
                               {"fields", {{"message", serving::kTerminateWithoutException}}}})
                             .dump()),
            std::string::npos)
      << written;
}

}  // namespace
}  // namespace pellucor::test
