// The indexing worker's back-off after writes that found the disk full: it grows while the disk
// stays full, no other ending restarts or shortens it, and a written game ends it.
#include "explorer/space_back_off.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using pellucor::explorer::CycleEnd;
using pellucor::explorer::SpaceBackOff;
using namespace std::chrono_literals;

struct BackOffCase {
  const char* name;
  std::vector<CycleEnd> ends;
  std::vector<std::chrono::milliseconds> waits;
};

TEST(SpaceBackOff, GrowsWhileTheDiskStaysFullAndEndsWithAWrittenGame) {
  const std::vector<BackOffCase> cases = {
      {"doubling up to the longest",
       {CycleEnd::out_of_space, CycleEnd::out_of_space, CycleEnd::out_of_space,
        CycleEnd::out_of_space, CycleEnd::out_of_space, CycleEnd::out_of_space},
       {1min, 2min, 4min, 8min, 16min, 16min}},
      {"other ends keep the series",
       {CycleEnd::out_of_space, CycleEnd::failed, CycleEnd::queue_empty, CycleEnd::out_of_space},
       {1min, 0ms, 0ms, 2min}},
      {"a written game starts over",
       {CycleEnd::out_of_space, CycleEnd::out_of_space, CycleEnd::written, CycleEnd::out_of_space},
       {1min, 2min, 0ms, 1min}},
      {"never full", {CycleEnd::written, CycleEnd::failed, CycleEnd::queue_empty}, {0ms, 0ms, 0ms}},
  };
  for (const BackOffCase& test : cases) {
    SpaceBackOff back_off;
    std::vector<std::chrono::milliseconds> waits;
    for (CycleEnd end : test.ends) waits.push_back(back_off.after(end));
    EXPECT_EQ(waits, test.waits) << test.name;
  }
}

}  // namespace
