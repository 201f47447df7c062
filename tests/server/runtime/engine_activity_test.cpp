// Engine activity: the busy flag of each session and the quiet time that updates wait for.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/shared_handles.hpp"

namespace pellucor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(EngineActivity, BusyFlagCountsOncePerSessionAndDropUncounts) {
  auto activity = std::make_shared<EngineActivity>();
  const auto start = EngineActivity::Clock::now();
  EXPECT_TRUE(engines_quiet_at(*activity, start));  // quiet from the first instant
  {
    EngineActivityGuard guard(activity);
    set_engine_active(guard, true);
    set_engine_active(guard, true);
    EXPECT_EQ(activity->active.load(), 1);
    set_engine_active(guard, false);
    set_engine_active(guard, false);
    EXPECT_EQ(activity->active.load(), 0);
    set_engine_active(guard, true);
  }
  EXPECT_EQ(activity->active.load(), 0);
  const auto last = activity->last_change;
  EXPECT_TRUE(engines_quiet_at(*activity, last + 2s));
  EXPECT_FALSE(engines_quiet_at(*activity, last + 2s - 1ms));
  EXPECT_FALSE(engines_quiet_at(*activity, last - 1s));
}

}  // namespace
}  // namespace pellucor::runtime
