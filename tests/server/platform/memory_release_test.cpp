// The memory release against glibc's real allocator, in a child of the test so that the heap
// and its resident size are the child's alone.
#include "platform/memory_release.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/wait.hpp"

namespace pellucor::platform {
namespace {

using namespace std::chrono_literals;

TEST(MemoryRelease, FreedMemoryGoesBackToTheSystemAfterAnAsk) {
  enum : int { kOk, kNotHeld, kNotReleased };
  const int result = test::in_child_process([] {
    constexpr std::size_t kBlocks = 3000;
    constexpr std::size_t kBlockBytes = 64 * 1024;  // 192 MB, below the mapping threshold
    std::vector<std::unique_ptr<char[]>> freed;
    std::vector<std::unique_ptr<char[]>> kept;
    // Work on a thread of its own, as jobs run on the blocking pool: its blocks come from an
    // arena that only a trim gives back. A small block kept after each large one stops the
    // freed ones from merging into the top of the heap, which free() would give back itself.
    std::thread([&] {
      for (std::size_t i = 0; i < kBlocks; ++i) {
        freed.emplace_back(new char[kBlockBytes]);
        std::fill_n(freed.back().get(), kBlockBytes, 'x');
        kept.emplace_back(new char[64]);
      }
      freed.clear();
    }).join();
    const std::size_t held = test::resident_bytes();
    if (held < kBlocks * kBlockBytes) return int{kNotHeld};

    MemoryRelease release;
    release.request();
    const bool released =
        test::wait_until([&] { return test::resident_bytes() < held - kBlocks * kBlockBytes / 2; });
    return released ? int{kOk} : int{kNotReleased};
  });
  EXPECT_EQ(result, kOk);
}

}  // namespace
}  // namespace pellucor::platform
