// How a run that has failed while it served ends the process: the startup_failed line and exit
// code 1, for an exception that escaped and for an allocation that failed, whose line is made
// before anything can fail.
#include "host/run_failure.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "host/events.hpp"
#include "support/process.hpp"

namespace pellucor::host {
namespace {

// What a forked child that ends by `end` writes to standard output, and its exit code.
template <typename End>
std::pair<std::string, int> ending_of(End end) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const int code = test::in_child_process([&] {
    ::dup2(out[1], STDOUT_FILENO);
    end();
    return 0;
  });
  ::close(out[1]);
  std::string written;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  ::close(out[0]);
  return {written, code};
}

TEST(RunFailureEnding, AnAllocationThatFailedEndsWithTheLineOfAnyFailedRun) {
  const std::string line =
      format_event_line(kEventStartupFailed, {{"message", kOutOfMemoryMessage}}) + "\n";
  EXPECT_EQ(kOutOfMemoryLine, line);
  EXPECT_EQ(ending_of([] { end_run_out_of_memory(); }), std::pair(line, kExitFailure));
  EXPECT_EQ(ending_of([] { end_failed_run(kOutOfMemoryMessage); }), std::pair(line, kExitFailure));
}

}  // namespace
}  // namespace pellucor::host
