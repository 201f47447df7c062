// Running out of descriptors, for real: in a child of the test whose descriptor table is filled
// up to a low limit, each way of opening a descriptor fails with EMFILE, asks the registered
// relief for what it needs, and succeeds on its second try; a child process is counted at the
// descriptors it holds.
#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::platform {
namespace {

// Opens /dev/null until the process has no descriptor left; what it opened.
std::vector<UniqueFd> fill_descriptor_table() {
  std::vector<UniqueFd> held;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    held.push_back(std::move(fd));
  }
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
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return int{kSetUp};
      limit.rlim_cur = 64;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return int{kSetUp};
      auto held = fill_descriptor_table();
      if (errno != EMFILE || held.size() < 16) return int{kSetUp};
      // Nothing registered: the shortage stands.
      if (c.open()) return int{kOpenedWithoutRelief};
      // A relief that gives back what it is asked for, as the HTTP server closes idle
      // connections.
      std::size_t asked = 0;
      DescriptorRelief relief([&](std::size_t wanted) {
        asked = wanted;
        for (std::size_t i = 0; i < wanted && !held.empty(); ++i) held.pop_back();
        return true;
      });
      if (!c.open()) return int{kNotOpened};
      return asked != 0 ? int{kOk} : int{kNotAsked};
    });
    EXPECT_EQ(result, kOk);
  }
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
