// The engines-folder browser when the process is out of descriptors: the folder is opened
// through the process's relief, as every other opening is, so the listing comes once a relief
// has made room. In a child of the test whose descriptor table is full.
#include "registry/engine_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/descriptors.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::registry {
namespace {

namespace fs = std::filesystem;

TEST(EngineFilesShortage, TheFolderIsListedAfterRelief) {
  test::TempDir dir("engine-files");
  const fs::path engines = fs::canonical(dir.path()) / "engines";
  fs::create_directories(engines / "sub");
  test::write_file(engines / "engine", "");
  fs::permissions(engines / "engine", fs::perms::owner_all);
  EngineRegistry engine_registry;
  engine_registry.engine_directory = engines;

  enum : int { kOk, kSetUp, kListedWithoutRelief, kNotListed, kWrongListing, kNotAsked };
  const int result = test::in_child_process([&] {
    std::vector<int> held = test::fill_descriptor_table();
    if (held.size() < 16) return int{kSetUp};
    // Nothing registered: the shortage stands and the folder cannot be read.
    if (list_engine_files(engine_registry, std::nullopt)) return int{kListedWithoutRelief};
    std::size_t asked = 0;
    const platform::DescriptorRelief relief([&](std::size_t wanted) {
      asked += wanted;
      return test::release_descriptors(held, wanted);
    });
    auto listed = list_engine_files(engine_registry, std::nullopt);
    if (!listed) return int{kNotListed};
    if (listed->entries.size() != 2 || listed->entries[0].name != "sub" ||
        listed->entries[1].name != "engine") {
      return int{kWrongListing};
    }
    return asked != 0 ? int{kOk} : int{kNotAsked};
  });
  EXPECT_EQ(result, kOk);
}

}  // namespace
}  // namespace pellucor::registry
