// Package extraction into a staging folder: a real package made by Info-ZIP's zip, the modes
// of what is written, the entry rules and limits with their texts, interruption, the Lc0
// network rule and the clean-up of staging folders.
#include "downloads/package_extraction.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "download_fixture.hpp"
#include "downloads/publisher_download.hpp"
#include "downloads/receipt.hpp"
#include "support/process.hpp"
#include "zip/stream_reader.hpp"
#include "zip_builder.hpp"

namespace pellucor::downloads {
namespace {

namespace fs = std::filesystem;
using test::ZipMember;

// lstat reads a link's own mode instead of following it; the mask keeps the permission and special
// bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class ExtractionTest : public ::testing::Test {
 protected:
  fs::path archive(const std::vector<ZipMember>& members) {
    // Each call writes a newly numbered archive, such as archive1.zip, so cases never overwrite
    // one another.
    const auto path = dir / ("archive" + std::to_string(++count) + ".zip");
    test::write_file(path, test::build_zip(members));
    return path;
  }
  // The staging folder takes its name from new_staging_folder_name and starts empty.
  fs::path fresh_staging() {
    const auto path = dir / new_staging_folder_name().value();
    fs::create_directories(path);
    return path;
  }
  std::expected<Receipt, std::string> extract(const fs::path& zip_path) {
    // Extracts with no interruption source.
    return extract_engine_package(owned.record(), zip_path, fresh_staging(), {});
  }

  test::TempDir dir{"extract"};
  test::OwnedRecord owned =
      test::owned_record("weiss-2-0-windows-x64", std::string(64, 'a'), "bin/engine");
  int count = 0;
};

TEST_F(ExtractionTest, ExtractsARealPackageWithExactModesAndReceipt) {
  // A package as a publisher makes it: Info-ZIP zip over a folder holding a real engine.
  const auto source = dir / "src";
  fs::create_directories(source / "bin");
  fs::create_directories(source / "doc" / "empty");
  // A real engine binary is copied from /usr/games/stockfish, so the test needs that file present.
  fs::copy_file("/usr/games/stockfish", source / "bin" / "engine");
  test::write_file(source / "doc" / "README", "readme\n");
  ::chmod((source / "doc" / "README").c_str(), 06755);  // setuid, setgid: never applied
  test::ProcessOptions options;
  options.working_dir = source;
  // -r recurses and -1 picks the fastest compression. Running inside source makes the entries
  // start at bin/ and doc/.
  ASSERT_EQ(
      test::run_process("/usr/bin/zip", {"-q", "-1", "-r", "../pkg.zip", "bin", "doc"}, options)
          .exit_code,
      0);
  const auto staging = fresh_staging();
  const auto receipt = extract_engine_package(owned.record(), dir / "pkg.zip", staging, {});
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  // The receipt maps each file's relative path to its SHA-256; doc/empty is a folder and gets no
  // entry.
  const ReceiptFiles expected = {{"bin/engine", sha256_file(source / "bin" / "engine").value()},
                                 {"doc/README", test::sha256_hex_of("readme\n")}};
  EXPECT_EQ(receipt->files, expected);
  EXPECT_EQ(receipt->package, owned.id);
  EXPECT_EQ(receipt->sha256, owned.sha256);
  // Modes follow role, not the source: folders and the named executable get 0755, and README gets
  // 0644 despite its 06755.
  EXPECT_EQ(mode_of(staging), 0755u);
  EXPECT_EQ(mode_of(staging / "bin"), 0755u);
  EXPECT_EQ(mode_of(staging / "doc" / "empty"), 0755u);
  EXPECT_EQ(mode_of(staging / "bin" / "engine"), 0755u);
  EXPECT_EQ(mode_of(staging / "doc" / "README"), 0644u);
  EXPECT_EQ(test::read_file(staging / "bin" / "engine"),
            test::read_file(source / "bin" / "engine"));
  // The digest-only pass gives the same files.
  EXPECT_EQ(package_file_digests(owned.record(), dir / "pkg.zip", {}).value(), expected);
}

TEST_F(ExtractionTest, UnsafeEntriesAreRefusedWithTheirTexts) {
  struct Case {
    std::vector<ZipMember> members;
    std::string_view expected;
  };
  // Refused in turn: parent and dot components, colons and drive letters, absolute paths with
  // either slash, a trailing dot or space, and a control character. Also names that collide once
  // letter case is folded, even for non-ASCII letters, or once the doubled slash collapses. So are
  // a file beside a folder of the same folded name, and link, device and FIFO modes.
  const std::vector<Case> cases = {
      {{{"../x", "x"}}, kUnsafeEntry},
      {{{"a/../../x", "x"}}, kUnsafeEntry},
      {{{"a/./x", "x"}}, kUnsafeEntry},
      {{{"a:b", "x"}}, kUnsafeEntry},
      {{{"C:/x", "x"}}, kUnsafeEntry},
      {{{"/abs", "x"}}, kUnsafeEntry},
      {{{"\\abs", "x"}}, kUnsafeEntry},
      {{{"dir./x", "x"}}, kUnsafeEntry},
      {{{"name ", "x"}}, kUnsafeEntry},
      {{{"a\tb", "x"}}, kUnsafeEntry},
      {{{"bin/Engine.exe", "x"}, {"BIN/engine.EXE", "y"}}, kUnsafeEntry},
      {{{"bin//engine", "x"}, {"bin/engine", "y"}}, kUnsafeEntry},
      {{{"Doc/", ""}, {"doc", "x"}}, kUnsafeEntry},
      {{{"\xc3\x84.txt", "x"}, {"\xc3\xa4.TXT", "y"}}, kUnsafeEntry},  // Ä, ä
      {{{"link", "target", false, 0120777}}, kUnsafeEntry},
      {{{"device", "", false, 020644}}, kUnsafeEntry},
      {{{"fifo", "", false, 010644}}, kUnsafeEntry},
  };
  for (const auto& c : cases) {
    // The trace names the last member, since a collision is only found at the second entry.
    SCOPED_TRACE(c.members.back().name);
    const auto zip_path = archive(c.members);
    const auto before = test::read_file(zip_path);
    const auto result = extract(zip_path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(test::read_file(zip_path), before);  // the package is only read
  }
}

TEST_F(ExtractionTest, EmptyComponentsAreCollapsedAndModesOfTheArchiveIgnored) {
  const auto staging = fresh_staging();
  // "bin//engine" collapses to bin/engine, and the backslash in "lib\\data.bin" acts as a
  // separator; an entry without a Unix mode is still accepted.
  const auto zip_path = archive({{"bin//engine", "engine", true, 0104777},
                                 {"lib\\data.bin", "data", false},
                                 {"plain", "no unix mode"}});
  const auto receipt = extract_engine_package(owned.record(), zip_path, staging, {});
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_EQ(receipt->files.size(), 3u);
  EXPECT_TRUE(receipt->files.contains("bin/engine"));
  EXPECT_TRUE(receipt->files.contains("lib/data.bin"));
  // Mode 0104777 from the archive carries setuid, yet the executable is written 0755.
  EXPECT_EQ(mode_of(staging / "bin" / "engine"), 0755u);  // no setuid from the archive
  EXPECT_EQ(test::read_file(staging / "lib" / "data.bin"), "data");
}

TEST_F(ExtractionTest, SizesAndContentsAreHeldToTheirDeclarations) {
  struct Case {
    ZipMember member;
    std::string_view expected;
  };
  // A declared size of 50 under 100 real bytes is exceeded, and 150 leaves the entry truncated. A
  // wrong checksum fails the integrity check, and a declared size one above the limit is refused
  // outright.
  const std::vector<Case> cases = {
      {{"bin/engine", std::string(100, 'x'), true, std::nullopt, 50}, kEntryExceeded},
      {{"bin/engine", std::string(100, 'x'), false, std::nullopt, 150}, kEntryTruncated},
      {{"bin/engine", "abc", true, std::nullopt, std::nullopt, 1234}, "ZIP integrity check failed"},
      {{"bin/engine", "", false, std::nullopt, 268'435'457}, kExceedsLimits},
      // Exactly at the limit is accepted; the data then turn out short.
      {{"bin/engine", "", false, std::nullopt, 268'435'456}, kEntryTruncated},
      {{"bin/Engine", "x"}, kMissingExecutable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected));
    const auto result = extract(archive({c.member}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST_F(ExtractionTest, EntryCountLimitComesBeforeAnyEntry) {
  std::vector<ZipMember> members;
  // 4,095 files plus the engine make 4,096 entries, which are accepted.
  for (int i = 0; i < 4095; ++i) members.push_back({"f/" + std::to_string(i), "", false});
  members.push_back({"bin/engine", "e", false});
  const auto at_limit = archive(members);
  EXPECT_EQ(package_file_digests(owned.record(), at_limit, {}).value().size(), 4096u);
  // The extra first entry makes 4,097, and the count error wins over that entry's unsafe name, so
  // the count is checked before any entry is read.
  members.insert(members.begin(), {"../first-entry-is-unsafe", "", false});
  const auto result = extract(archive(members));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kTooManyEntries);
}

TEST_F(ExtractionTest, InterruptionStopsBetweenChunksAndKeepsWhatWasWritten) {
  const auto zip_path =
      archive({{"a.txt", "first"}, {"bin/engine", test::test_bytes(300'000), false}});
  const auto staging = fresh_staging();
  int calls = 0;
  // Calls one to five are: entry one's start, its only chunk and its end, then entry two's start
  // and its first chunk. The sixth call cancels.
  const InterruptionSource interruption = [&]() -> std::optional<std::string> {
    // Entry 1, its chunk, its end; entry 2 and its first chunk: then the job is cancelled.
    if (++calls > 5) return std::string(kCancelledMessage);
    return std::nullopt;
  };
  const auto result = extract_engine_package(owned.record(), zip_path, staging, interruption);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kCancelledMessage);
  // Written files are kept, and the engine holds exactly one copy buffer of its 300,000 bytes.
  EXPECT_EQ(test::read_file(staging / "a.txt"), "first");
  EXPECT_EQ(fs::file_size(staging / "bin" / "engine"), kCopyBufferBytes);
}

TEST_F(ExtractionTest, Lc0ArchiveNetworkIsSkippedOnlyAtTheTop) {
  const auto lc0 = test::owned_record(std::string(kLc0PackageId), "", "lc0");
  const auto staging = fresh_staging();
  const auto zip_path =
      archive({{"lc0", "engine"}, {"791556.pb.gz", "net"}, {"nets/791556.pb.gz", "other net"}});
  // For Lc0 the top-level network file is neither written nor listed, while the same name in a
  // subfolder is kept.
  const auto receipt = extract_engine_package(lc0.record(), zip_path, staging, {});
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_FALSE(fs::exists(staging / "791556.pb.gz"));
  EXPECT_FALSE(receipt->files.contains("791556.pb.gz"));
  EXPECT_TRUE(receipt->files.contains("nets/791556.pb.gz"));
}

TEST(RemoveStagingDirectory, RemovesOnlyStagingFolders) {
  test::TempDir job;
  // A staging name is "stage-" with 32 hex digits, and mixed letter case counts. "stage-xyz",
  // job.json and the partial package stay.
  const std::string mixed = "stage-0123456789abcdefABCDEF0123456789";
  fs::create_directories(job / mixed / "sub");
  test::write_file(job / mixed / "sub" / "f", "x");
  fs::create_directories(job / "stage-xyz");
  test::write_file(job / "job.json", "{}");
  test::write_file(job / "package.zip.part", "x");
  ASSERT_TRUE(remove_staging_directory(job.path()).has_value());
  EXPECT_FALSE(fs::exists(job / mixed));
  EXPECT_TRUE(fs::exists(job / "stage-xyz"));
  EXPECT_TRUE(fs::exists(job / "job.json"));
  EXPECT_TRUE(fs::exists(job / "package.zip.part"));
  // A file or a link under a staging name ends the clean-up.
  const auto name = "stage-" + std::string(32, 'b');
  // A link carrying a staging name stops the clean-up with its path named after
  // kNotRealPathPrefix, and the link's target survives.
  fs::create_directory_symlink(job / "stage-xyz", job / name);
  const auto refused = remove_staging_directory(job.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::string(kNotRealPathPrefix) + (job.path() / name).string());
  EXPECT_TRUE(fs::exists(job / "stage-xyz"));
}

}  // namespace
}  // namespace pellucor::downloads
