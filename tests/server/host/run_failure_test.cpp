// How a run that has failed while it served ends the process: the startup_failed line and exit
// code 1, for an exception that escaped and for an allocation that failed, whose line is made
// before anything can fail.
#include "host/run_failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "host/events.hpp"
#include "support/process.hpp"

namespace pellucor::host {
namespace {

// How a forked child that ends by `end` ends: what it writes to standard output, and its exit
// code.
template <typename End>
test::ChildOutput ending_of(End end) {
  return test::in_child_process_output([&] {
    end();
    return 0;
  });
}

TEST(RunFailureEnding, AnAllocationThatFailedEndsWithTheLineOfAnyFailedRun) {
  const std::string line =
      format_event_line(kEventStartupFailed, {{"message", kOutOfMemoryMessage}}) + "\n";
  EXPECT_EQ(kOutOfMemoryLine, line);
  EXPECT_EQ(ending_of([] { end_run_out_of_memory(); }), (test::ChildOutput{line, kExitFailure}));
  EXPECT_EQ(ending_of([] { end_failed_run(kOutOfMemoryMessage); }),
            (test::ChildOutput{line, kExitFailure}));
}

}  // namespace
}  // namespace pellucor::host
