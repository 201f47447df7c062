// Archives made by 7zz for cases the fixtures do not show: every branch filter and delta over
// LZMA2 and over Copy, plain headers, 1000 and 1001 entries, multi-threaded LZMA2 with several
// dictionary resets, and plain-header archives patched to carry refused LZMA2 properties.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.hpp"
#include "writer.hpp"

namespace sevenz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Program-like input: the x86-64 fixture program, then pseudo-random bytes in which the branch
// filters' opcode patterns occur often.
Bytes program_input() {
  Bytes data = testing::read_file(testing::fixture("src/calls-x86_64"));
  Bytes noise = testing::pseudo_random_bytes(200000, 42);
  data.insert(data.end(), noise.begin(), noise.end());
  return data;
}

struct FilterCase {
  const char* name;
  std::vector<std::string> methods;
};

TEST(Peer, FiltersOverLzma2AndCopyMatchTheInput) {
  testing::TempDir dir;
  const Bytes input = program_input();
  testing::write_file(dir.path() / "prog.bin", input);
  const FilterCase cases[] = {
      {"riscv", {"-m0=RISCV", "-m1=LZMA2"}},
      {"riscv-copy", {"-m0=RISCV", "-m1=Copy"}},
      {"arm64", {"-m0=ARM64", "-m1=LZMA2"}},
      {"arm64-copy", {"-m0=ARM64", "-m1=Copy"}},
      {"arm", {"-m0=ARM", "-m1=LZMA2"}},
      {"armt", {"-m0=ARMT", "-m1=LZMA"}},
      {"ppc", {"-m0=PPC", "-m1=LZMA2"}},
      {"sparc", {"-m0=SPARC", "-m1=LZMA2"}},
      {"ia64", {"-m0=IA64", "-m1=LZMA2"}},
      {"bcj-copy", {"-m0=BCJ", "-m1=Copy"}},
      {"delta-copy", {"-m0=Delta:7", "-m1=Copy"}},
      {"bcj2-copy",
       {"-m0=BCJ2", "-m1=Copy", "-m2=Copy", "-m3=Copy", "-mb0s0:1", "-mb0s1:2", "-mb0s2:3"}},
  };
  for (const FilterCase& c : cases) {
    std::string archive = c.name;
    archive.append(".7z");
    std::vector<std::string> args = {"a", "-bd", "-mhc=off", archive, "prog.bin"};
    args.insert(args.end(), c.methods.begin(), c.methods.end());
    ASSERT_EQ(testing::run_7zz(dir.path(), args), 0) << c.name;
    auto entries = testing::extract_all(dir.path() / archive);
    ASSERT_TRUE(entries) << c.name << ": " << entries.error().to_string();
    ASSERT_EQ(entries->size(), 1u) << c.name;
    EXPECT_TRUE(entries->front().data == input) << c.name;
  }
}

TEST(Peer, ThousandEntriesOpenAndOneMoreIsRefused) {
  struct Case {
    int count;
    bool with_data;
    std::vector<std::string> switches;
    const char* expected;
  };
  const Case cases[] = {
      {1000, true, {"-mhc=off"}, "ok"},
      // Solid: the block's sub-stream count is met before the entry count.
      {1001,
       true,
       {"-mhc=off"},
       "Other(\"numStreams (1001) exceeds the available input (1000 bytes)\")"},
      // One block per file: the pack streams are met first.
      {1001,
       true,
       {"-ms=off"},
       "Other(\"num pack streams (1001) exceeds the available input (1000 bytes)\")"},
      {1001,
       false,
       {"-mhc=off"},
       "Other(\"num files (1001) exceeds the available input (1000 bytes)\")"},
      // Empty files under a compressed header: the encoded header is a few dozen bytes.
      {1001, false, {}, "Other(\"num files (1001) exceeds the available input (1000 bytes)\")"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    fs::create_directory(dir.path() / "many");
    for (int i = 0; i < c.count; ++i) {
      std::string name = std::to_string(i);
      name.append(".pgn");
      testing::write_file(dir.path() / "many" / name,
                          c.with_data ? Bytes{'1', '.', ' ', 'e', '4'} : Bytes{});
    }
    std::vector<std::string> args = {"a", "-bd", "many.7z", "many/*"};
    args.insert(args.begin() + 2, c.switches.begin(), c.switches.end());
    ASSERT_EQ(testing::run_7zz(dir.path(), args), 0);
    auto entries = testing::extract_all(dir.path() / "many.7z");
    EXPECT_EQ(entries ? std::string("ok") : entries.error().to_string(), c.expected) << c.count;
    if (entries) {
      EXPECT_EQ(entries->size(), 1000u);
    } else {
      // What stopped the reader is the number of entries, and the error says so.
      EXPECT_TRUE(entries.error().over_item_cap()) << c.expected;
    }
  }
}

TEST(Peer, MultiThreadedLzma2EqualsSingleThreaded) {
  testing::TempDir dir;
  // Compressible text with many dictionary resets (64 KiB blocks).
  Bytes text;
  for (int i = 0; text.size() < 3'000'000; ++i) {
    std::string line = "[Event \"Game ";
    line.append(std::to_string(i * 7919 % 100003));
    line.append("\"] 1. e4 e5 *\n");
    text.insert(text.end(), line.begin(), line.end());
  }
  testing::write_file(dir.path() / "games.pgn", text);
  ASSERT_EQ(testing::run_7zz(dir.path(),
                             {"a", "-bd", "-m0=LZMA2:d=64k:c=64k", "-mmt=4", "mt.7z", "games.pgn"}),
            0);
  for (std::uint32_t threads : {1u, 2u, 3u, 8u}) {
    auto entries = testing::extract_all(dir.path() / "mt.7z", threads);
    ASSERT_TRUE(entries) << entries.error().to_string();
    EXPECT_TRUE(entries->front().data == text) << threads;
  }
}

// Every byte an archive's entries yield before the walk stops, and how it stopped.
std::pair<Bytes, std::string> read_until_failure(const fs::path& path, std::uint32_t threads) {
  auto file = open_archive_file(path.string());
  EXPECT_TRUE(file);
  auto reader = open_7z_reader(*file, {});
  EXPECT_TRUE(reader);
  if (!reader) return {};
  reader->thread_count = threads;
  Bytes out;
  Bytes buffer(65536);
  auto walk = for_each_entry(
      *reader, [&](const SevenZEntry&, Reader& data) -> std::expected<bool, SevenZError> {
        for (;;) {
          auto got = data.read(buffer);
          if (!got) return std::unexpected(SevenZError::other(got.error().text()));
          if (*got == 0) return true;
          out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(*got));
        }
      });
  return {std::move(out), walk ? "ok" : walk.error().to_string()};
}

TEST(Peer, OneSegmentStreamDecodesAlikeOnAnyThreadCount) {
  // One LZMA2 stream without dictionary resets has nothing to split: with several threads it is
  // decoded as with one, so a damaged one yields the same bytes before the same error.
  testing::TempDir dir;
  Bytes text;
  for (int i = 0; text.size() < 1'000'000; ++i) {
    std::string line = "[Event \"Game ";
    line.append(std::to_string(i * 7919 % 100003));
    line.append("\"] 1. d4 d5 *\n");
    text.insert(text.end(), line.begin(), line.end());
  }
  testing::write_file(dir.path() / "games.pgn", text);
  ASSERT_EQ(testing::run_7zz(
                dir.path(), {"a", "-bd", "-mhc=off", "-m0=LZMA2", "-mmt=1", "one.7z", "games.pgn"}),
            0);
  Bytes archive = testing::read_file(dir.path() / "one.7z");
  archive[32 + (archive.size() - 32) / 3] ^= 0x55;
  testing::write_file(dir.path() / "damaged.7z", archive);
  for (const char* name : {"one.7z", "damaged.7z"}) {
    const auto one = read_until_failure(dir.path() / name, 1);
    for (std::uint32_t threads : {2u, 4u}) {
      const auto many = read_until_failure(dir.path() / name, threads);
      EXPECT_EQ(many.second, one.second) << name << " " << threads;
      EXPECT_TRUE(many.first == one.first) << name << " " << threads;
    }
    if (std::string(name) == "one.7z")
      EXPECT_TRUE(one.first == text);
    else
      EXPECT_NE(one.second, "ok");
  }
}

// Finds the LZMA2 coder record (flags 0x21, id 0x21, one property byte) in a plain header.
std::size_t lzma2_property_offset(const Bytes& archive) {
  std::uint64_t offset = 0;
  for (int i = 7; i >= 0; --i) offset = (offset << 8) | archive[12 + static_cast<std::size_t>(i)];
  const Bytes pattern = {0x21, 0x21, 0x01};
  auto at = std::search(archive.begin() + static_cast<long>(offset + 32), archive.end(),
                        pattern.begin(), pattern.end());
  EXPECT_NE(at, archive.end());
  return static_cast<std::size_t>(at - archive.begin()) + 3;
}

TEST(Peer, PatchedLzma2PropertiesGiveTheirErrors) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.pgn", Bytes(5000, 'x'));
  ASSERT_EQ(testing::run_7zz(dir.path(), {"a", "-bd", "-mhc=off", "-m0=LZMA2", "p.7z", "a.pgn"}),
            0);
  const Bytes original = testing::read_file(dir.path() / "p.7z");
  struct Case {
    std::uint8_t property;
    const char* expected;
  };
  const Case cases[] = {
      {31, "ok"},
      {32, "MaxMemLimited { max_kb: 262144, actaul_kb: 262248 }"},
      {40, "MaxMemLimited { max_kb: 262144, actaul_kb: 4194407 }"},
      {41, "Other(\"Dictionary larger than 4GiB maximum size\")"},
      {64, "Other(\"Unsupported LZMA2 property bits\")"},
  };
  for (const Case& c : cases) {
    Bytes patched = original;
    patched[lzma2_property_offset(patched)] = c.property;
    testing::fix_crcs(patched);
    auto entries = testing::extract_all(memory_archive_file(patched));
    EXPECT_EQ(entries ? std::string("ok") : entries.error().to_string(), c.expected)
        << int(c.property);
  }
}

}  // namespace
}  // namespace sevenz
