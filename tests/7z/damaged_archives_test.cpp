// Damaged archives never crash or hang the reader: every fixture with single bytes changed
// (mostly in its headers, which sit at the end) and cut short at several points must open or
// fail with an error, and extraction must end. Under the sanitizer build this is the seed run
// of the fuzz target in 7z/open_extract_fuzz.cpp.
#include <gtest/gtest.h>

#include <random>

#include "support.hpp"

namespace sevenz {
namespace {

namespace fs = std::filesystem;

void open_and_extract(std::vector<std::uint8_t> bytes) {
  auto reader = open_7z_reader(memory_archive_file(std::move(bytes)), {});
  if (!reader) {
    EXPECT_FALSE(reader.error().to_string().empty());
    return;
  }
  reader->thread_count = 2;
  std::vector<std::uint8_t> buffer(65536);
  std::uint64_t total = 0;
  auto walk = for_each_entry(
      *reader, [&](const SevenZEntry&, Reader& data) -> std::expected<bool, SevenZError> {
        for (;;) {
          auto got = data.read(buffer);
          if (!got) return std::unexpected(SevenZError::other(got.error().text()));
          if (*got == 0) return true;
          total += *got;
          if (total > (64u << 20)) return std::unexpected(SevenZError::other("cap"));
        }
      });
  if (!walk) {
    EXPECT_FALSE(walk.error().to_string().empty());
  }
}

TEST(Robustness, DamagedFixturesFailCleanly) {
  std::mt19937 gen(2024);
  for (const auto& item : fs::directory_iterator(testing::fixture(""))) {
    if (item.path().extension() != ".7z") continue;
    const std::vector<std::uint8_t> original = testing::read_file(item.path());
    if (original.size() < 40) {
      open_and_extract(original);
      continue;
    }
    // Small archives get more changes; large ones decode megabytes per try.
    const int tries = original.size() > 200000 ? 4 : 24;
    for (int i = 0; i < tries; ++i) {
      std::vector<std::uint8_t> changed = original;
      const std::size_t tail = std::min<std::size_t>(changed.size(), 300);
      std::size_t at = i % 3 == 0 ? gen() % changed.size() : changed.size() - 1 - gen() % tail;
      changed[at] = static_cast<std::uint8_t>(gen());
      open_and_extract(std::move(changed));
    }
    for (std::size_t cut : {std::size_t{31}, original.size() / 2, original.size() - 1}) {
      open_and_extract(
          std::vector<std::uint8_t>(original.begin(), original.begin() + static_cast<long>(cut)));
    }
  }
}

}  // namespace
}  // namespace sevenz
