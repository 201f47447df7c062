// Running out of descriptors, for real: in a child of the test whose descriptor table is filled
// up to a low limit, each way of opening a descriptor fails with EMFILE, asks the registered
// relief for what it needs, and succeeds on its second try; a thread that runs an I/O loop never
// waits for relief; a child process is counted at the descriptors it holds.
#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::platform {
namespace {

// Lowers the process's descriptor limit to 64 and opens /dev/null until no descriptor is left;
// what it opened, or nothing when that could not be set up. For a child of the test.
std::optional<std::vector<UniqueFd>> run_out_of_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  limit.rlim_cur = 64;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  std::vector<UniqueFd> held;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    held.push_back(std::move(fd));
  }
  if (errno != EMFILE || held.size() < 16) return std::nullopt;
  return held;
}

TEST(DescriptorShortage, EveryOpeningAsksForReliefAndTriesOnceMore) {
  test::TempDir dir("descriptors");
  const std::string folder = dir.path().string();
  const std::string file = (dir / "file").string();
  test::write_file(dir / "file", "x");
  struct Case {
    std::string name;
    std::function<bool()> open;  // true when it got its descriptors
  };
  const std::vector<Case> cases = {
      {"open",
       [&] { return UniqueFd(open_descriptor(file.c_str(), O_RDONLY | O_CLOEXEC)).valid(); }},
      {"opendir",
       [&] {
         DIR* listing = open_directory(folder.c_str());
         if (listing != nullptr) ::closedir(listing);
         return listing != nullptr;
       }},
      {"child process",
       [&] {
         auto child = spawn_child({"/bin/true", {}, "/", false, false});
         return child && child->wait_for_exit(std::chrono::seconds(30)).value_or(false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enum : int { kOk, kSetUp, kOpenedWithoutRelief, kNotOpened, kNotAsked };
    const int result = test::in_child_process([&] {
      auto filled = run_out_of_descriptors();
      if (!filled) return int{kSetUp};
      auto& held = *filled;
      // Nothing registered: the shortage stands.
      if (c.open()) return int{kOpenedWithoutRelief};
      // A relief that gives back what it is asked for before it returns.
      std::size_t asked = 0;
      DescriptorRelief relief([&](std::size_t wanted) {
        asked = wanted;
        const std::size_t given = std::min(wanted, held.size());
        held.resize(held.size() - given);
        return given;
      });
      if (!c.open()) return int{kNotOpened};
      return asked != 0 ? int{kOk} : int{kNotAsked};
    });
    EXPECT_EQ(result, kOk);
  }
}

// Relief that closes its descriptors on another thread, as the HTTP server's idle connections
// close on their own strands: a thread that may wait gets its descriptor once the closes are
// reported, and a thread that runs an I/O loop only asks, failing at once instead of waiting.
TEST(DescriptorShortage, ReliefIsWaitedForOffTheLoopsAndOnlyAskedForOnThem) {
  test::TempDir dir("descriptors");
  const std::string file = (dir / "file").string();
  test::write_file(dir / "file", "x");
  enum : int { kOk, kSetUp, kLoopWaited, kLoopOpened, kNotAskedTwice, kNotOpened };
  const int result = test::in_child_process([&] {
    auto filled = run_out_of_descriptors();
    if (!filled) return int{kSetUp};
    auto& held = *filled;
    std::mutex mutex;
    std::condition_variable asked_again;
    int asked = 0;
    DescriptorRelief relief(
        [&](std::size_t wanted) {
          {
            std::lock_guard lock(mutex);
            ++asked;
          }
          asked_again.notify_all();
          return wanted;
        },
        2 * test::kWaitDeadline);
    const auto open_file = [&] {
      return UniqueFd(open_descriptor(file.c_str(), O_RDONLY | O_CLOEXEC)).valid();
    };

    // Were it to wait, it would wait for longer than the test waits for it.
    auto on_loop = std::async(std::launch::async, [&] {
      const IoLoopThread io_loop;
      return open_file();
    });
    if (on_loop.wait_for(test::kWaitDeadline) != std::future_status::ready) {
      held.clear();
      descriptors_released(64);
      return int{kLoopWaited};
    }
    if (on_loop.get()) return int{kLoopOpened};

    auto off_loop = std::async(std::launch::async, open_file);
    bool asked_twice = false;
    {
      std::unique_lock lock(mutex);
      asked_twice = asked_again.wait_for(lock, test::kWaitDeadline, [&] { return asked >= 2; });
    }
    const std::size_t given = held.size();
    held.clear();
    descriptors_released(given);
    if (!off_loop.get()) return int{kNotOpened};
    return asked_twice ? int{kOk} : int{kNotAskedTwice};
  });
  EXPECT_EQ(result, kOk);
}

TEST(DescriptorShortage, AChildIsCountedAtTheDescriptorsItHolds) {
  const std::size_t before = descriptors_held_by_children();
  {
    auto piped = spawn_child({"/bin/true", {}, "/", false, false});
    ASSERT_TRUE(piped);
    // Three pipes, the pidfd and the copy of it that a wait makes.
    EXPECT_EQ(descriptors_held_by_children(), before + 5);
    auto quiet = spawn_child({"/bin/true", {}, "/", true, false});
    ASSERT_TRUE(quiet);
    EXPECT_EQ(descriptors_held_by_children(), before + 7);
    // Handed on, the count goes with the handle.
    ChildProcess moved = std::move(*piped);
    EXPECT_EQ(descriptors_held_by_children(), before + 7);
  }
  EXPECT_EQ(descriptors_held_by_children(), before);
}

}  // namespace
}  // namespace pellucor::platform
