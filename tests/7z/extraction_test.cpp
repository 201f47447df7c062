// Entry extraction over archives written by the test writer: CRC checks on the completing read,
// the callback contract, blocks that no entry reaches, and name indexing.
#include <gtest/gtest.h>

#include "support.hpp"
#include "writer.hpp"

namespace sevenz {
namespace {

using testing::TestArchive;
using testing::TestBlock;
using testing::TestCoder;
using testing::TestEntry;

// Method id 0x00 with no properties: the Copy coder, whose packed bytes are the entry bytes.
const TestCoder kCopy{{0x00}, {}};

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// One Copy block holding the given entries back to back, each with its correct CRC.
TestArchive copy_archive(const std::vector<std::pair<std::string, std::string>>& files) {
  TestArchive a;
  TestBlock block{{kCopy}, {}, {0}, std::nullopt};
  for (const auto& [name, content] : files) {
    auto data = bytes_of(content);
    block.packed.insert(block.packed.end(), data.begin(), data.end());
    a.entries.push_back({name, true, data.size(), testing::crc32_of(data)});
  }
  // With Copy the unpack size equals the packed size, set from all the contents joined, and the
  // single block carries one sub-stream per file.
  block.unpack_sizes = {block.packed.size()};
  a.blocks.push_back(block);
  a.sub_stream_counts = {files.size()};
  return a;
}

// Fails the test on an archive that does not open, and returns the reader by move.
SevenZReader open_bytes(const std::vector<std::uint8_t>& bytes) {
  auto reader = open_7z_reader(memory_archive_file(bytes), {});
  EXPECT_TRUE(reader) << reader.error().to_string();
  return std::move(*reader);
}

TEST(Extraction, SolidBlockDeliversEntriesInOrderWithExactSizes) {
  auto reader = open_bytes(
      testing::archive_bytes(copy_archive({{"a", "first"}, {"b", "second!"}, {"c", "3"}})));
  std::vector<std::string> seen;
  auto walk = for_each_entry(
      reader, [&](const SevenZEntry& e, Reader& data) -> std::expected<bool, SevenZError> {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(read_to_end(data, out, 1000));
        seen.push_back(e.name + "=" + std::string(out.begin(), out.end()));
        return true;
      });
  ASSERT_TRUE(walk) << walk.error().to_string();
  EXPECT_EQ(seen, (std::vector<std::string>{"a=first", "b=second!", "c=3"}));
}

TEST(Extraction, HalfReadEntryMakesTheNextStartInsideIt) {
  auto reader = open_bytes(testing::archive_bytes(copy_archive({{"a", "abcdef"}, {"b", "XYZ"}})));
  // Without CRCs a partly read entry is not checked, so the callback can stop early without an
  // error.
  reader.archive.entries[0].has_crc = false;
  reader.archive.entries[1].has_crc = false;
  std::vector<std::string> seen;
  auto walk = for_each_entry(
      reader, [&](const SevenZEntry& e, Reader& data) -> std::expected<bool, SevenZError> {
        std::vector<std::uint8_t> out;
        // Entry a is read only up to 3 bytes of "abcdef". The entries share one decoded stream, so
        // b's three bytes start where a stopped and give "def" instead of "XYZ".
        EXPECT_TRUE(read_to_end(data, out, e.name == "a" ? 3 : 1000));
        seen.emplace_back(out.begin(), out.end());
        return true;
      });
  ASSERT_TRUE(walk);
  EXPECT_EQ(seen, (std::vector<std::string>{"abc", "def"}));
}

struct CrcCase {
  const char* what;
  bool change_data;
};

TEST(Extraction, ChangedCopyByteOrWrongCrcFailsTheCompletingRead) {
  for (CrcCase c : {CrcCase{"changed byte", true}, CrcCase{"wrong recorded CRC", false}}) {
    // The content is 17 bytes. The first case flips one stored byte, and the second keeps the data
    // but changes the recorded CRC.
    TestArchive a = copy_archive({{"game.pgn", "1. e4 e5 2. Nf3 *"}});
    if (c.change_data) {
      a.blocks[0].packed[3] ^= 0x20;
    } else {
      a.entries[0].crc = *a.entries[0].crc ^ 1;
    }
    auto reader = open_bytes(testing::archive_bytes(a));
    std::vector<std::string> results;
    auto walk = for_each_entry(
        reader, [&](const SevenZEntry&, Reader& data) -> std::expected<bool, SevenZError> {
          std::uint8_t buffer[4];
          for (;;) {
            auto got = data.read(buffer);
            if (!got) {
              results.push_back(got.error().text());
              // The failing read's text is handed back through the callback's error, which is what
              // the walk reports.
              return std::unexpected(SevenZError::other(got.error().text()));
            }
            if (*got == 0) break;
            results.push_back(std::to_string(*got));
          }
          return true;
        });
    ASSERT_FALSE(walk) << c.what;
    EXPECT_EQ(walk.error().to_string(), "Other(\"ChecksumVerificationFailed\")") << c.what;
    // 17 bytes in reads of 4: four good reads, then the completing read fails.
    EXPECT_EQ(results, (std::vector<std::string>{"4", "4", "4", "4", "ChecksumVerificationFailed"}))
        << c.what;
  }
}

TEST(Extraction, EmptyEntryInsideABlockDoesNotHideItsLastEntry) {
  // The empty entry between the two streamed ones belongs to their block without being one of
  // its sub-streams; the block's last streamed entry must still be delivered.
  TestArchive a = copy_archive({{"a", "AA"}, {"b", "BBB"}});
  // The inserted entry has size 0 and no CRC, and sits between the two entries whose bytes the
  // block holds.
  a.entries.insert(a.entries.begin() + 1, TestEntry{"between", false, 0, std::nullopt});
  auto reader = open_bytes(testing::archive_bytes(a));
  std::vector<std::string> seen;
  auto walk = for_each_entry(
      reader, [&](const SevenZEntry& e, Reader& data) -> std::expected<bool, SevenZError> {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(read_to_end(data, out, 100));
        seen.push_back(e.name + "=" + std::string(out.begin(), out.end()));
        return true;
      });
  ASSERT_TRUE(walk) << walk.error().to_string();
  EXPECT_EQ(seen, (std::vector<std::string>{"a=AA", "between=", "b=BBB"}));
}

TEST(Extraction, FalseEndsTheBlockAndTheWalkGoesOn) {
  TestArchive a = copy_archive({{"a", "11"}, {"b", "22"}});
  TestArchive second = copy_archive({{"c", "33"}});
  a.blocks.push_back(second.blocks[0]);
  // Block 0 holds a and b, and block 1 holds c.
  a.sub_stream_counts = {2, 1};
  a.entries.push_back(second.entries[0]);
  auto reader = open_bytes(testing::archive_bytes(a));
  std::vector<std::string> seen;
  auto walk = for_each_entry(
      reader, [&](const SevenZEntry& e, Reader& data) -> std::expected<bool, SevenZError> {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(read_to_end(data, out, 100));
        seen.push_back(e.name);
        // Returning false after a ends block 0, so b is never delivered, and the walk goes on to c
        // in block 1.
        return e.name != "a";
      });
  ASSERT_TRUE(walk) << walk.error().to_string();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
}

TEST(Extraction, EntriesWithoutDataComeLastWithAnEmptyReader) {
  TestArchive a = copy_archive({{"x.pgn", "data"}});
  // Entries without data are inserted before and after the one with data, yet both are delivered
  // after x.pgn, each with zero bytes and marked as a directory.
  a.entries.insert(a.entries.begin(), TestEntry{"dir", false, 0, std::nullopt});
  a.entries.push_back(TestEntry{"later", false, 0, std::nullopt});
  auto reader = open_bytes(testing::archive_bytes(a));
  std::vector<std::string> seen;
  auto walk = for_each_entry(
      reader, [&](const SevenZEntry& e, Reader& data) -> std::expected<bool, SevenZError> {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(read_to_end(data, out, 100));
        seen.push_back(e.name + ":" + std::to_string(out.size()) + (e.is_directory ? "/" : ""));
        return true;
      });
  ASSERT_TRUE(walk);
  EXPECT_EQ(seen, (std::vector<std::string>{"x.pgn:4", "dir:0/", "later:0/"}));
}

TEST(Extraction, ShortBlockEndsTheEntryEarlyWithoutError) {
  TestArchive a = copy_archive({{"a", "0123456789"}});
  a.entries[0].crc.reset();
  // The unpack size of 10 was recorded before the cut. The reader yields the 4 bytes present and
  // then ends, and the CRC was removed so no check fails.
  a.blocks[0].packed.resize(4);  // the pack stream holds less than the entry's size
  auto reader = open_bytes(testing::archive_bytes(a));
  std::size_t got_bytes = 0;
  auto walk = for_each_entry(
      reader, [&](const SevenZEntry&, Reader& data) -> std::expected<bool, SevenZError> {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(read_to_end(data, out, 100));
        got_bytes = out.size();
        return true;
      });
  ASSERT_TRUE(walk);
  EXPECT_EQ(got_bytes, 4u);
}

TEST(Extraction, BlockThatNoEntryReachesIsRefusedOrSkipped) {
  // Two blocks, but the files info names only the first block's entry.
  TestArchive a = copy_archive({{"a", "aa"}});
  TestArchive b = copy_archive({{"b", "bb"}});
  a.blocks.push_back(b.blocks[0]);
  // Block 1 declares one sub-stream but the archive lists only one entry in total, so opening
  // refuses it.
  a.sub_stream_counts = {1, 1};
  auto refused = open_7z_reader(memory_archive_file(testing::archive_bytes(a)), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Other(\"block holds sub-streams that no entry reaches\")");

  // With no sub-streams the second block is not decoded at all, even with an unknown coder.
  a.sub_stream_counts = {1, 0};
  // An id that build_coder refuses as unsupported. The walk still succeeds, which shows that block
  // 1 is never built.
  a.blocks[1].coders[0].id = {0x21, 0x00};
  auto reader = open_bytes(testing::archive_bytes(a));
  auto walk = for_each_entry(
      reader, [](const SevenZEntry&, Reader& data) -> std::expected<bool, SevenZError> {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(read_to_end(data, out, 100));
        return true;
      });
  EXPECT_TRUE(walk) << walk.error().to_string();
}

TEST(Extraction, LaterOfTwoEqualNamesIsIndexed) {
  auto reader = open_bytes(testing::archive_bytes(copy_archive({{"same", "1"}, {"same", "2"}})));
  ASSERT_EQ(reader.name_index.count("same"), 1u);
  // The index keeps the later entry's position: .second is 1, not 0. Both entries are still
  // delivered by the walk.
  EXPECT_EQ(reader.name_index.at("same").second, 1u);
  int delivered = 0;
  auto walk = for_each_entry(
      reader, [&](const SevenZEntry&, Reader& data) -> std::expected<bool, SevenZError> {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(read_to_end(data, out, 100));
        ++delivered;
        return true;
      });
  ASSERT_TRUE(walk);
  EXPECT_EQ(delivered, 2);
}

TEST(Extraction, ThreadCountIsTheProcessorCountClamped) {
  // A count of 0 becomes 1, and anything above 256 is cut to 256.
  EXPECT_EQ(clamp_thread_count(0), 1u);
  EXPECT_EQ(clamp_thread_count(1), 1u);
  EXPECT_EQ(clamp_thread_count(300), 256u);
  EXPECT_EQ(clamp_thread_count(512), 256u);
}

TEST(Extraction, CallbackErrorIsReturnedUnchanged) {
  auto reader = open_bytes(testing::archive_bytes(copy_archive({{"a", "1"}})));
  auto walk =
      for_each_entry(reader, [](const SevenZEntry&, Reader&) -> std::expected<bool, SevenZError> {
        // The callback's own error ends the walk and is reported with its text unchanged.
        return std::unexpected(SevenZError::other("Truncated 7z entry"));
      });
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().to_string(), "Other(\"Truncated 7z entry\")");
}

}  // namespace
}  // namespace sevenz
