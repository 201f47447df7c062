// Header records and archive opening: budgets and caps, the files-info properties, the
// signature and start header, the end-header search and encoded-header limits.
#include <gtest/gtest.h>

#include "support.hpp"
#include "writer.hpp"

namespace sevenz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs read_archive_header directly on raw header bytes, without a signature or start header;
// budget is the byte count that the reader bounds declared counts by.
std::expected<SevenZArchive, SevenZError> parse(const Bytes& bytes, std::uint64_t budget) {
  SevenZArchive archive;
  HeaderCursor cursor(bytes);
  auto result = read_archive_header(cursor, archive, budget);
  if (!result) return std::unexpected(result.error());
  return archive;
}

// Collapses a parse to one string, "ok" or the error text, so each check is a single comparison.
std::string error_of(const Bytes& bytes, std::uint64_t budget) {
  auto result = parse(bytes, budget);
  return result ? "ok" : result.error().to_string();
}

// A files-info header of `count` entries, padded to `size` bytes.
Bytes files_header(std::uint64_t count, std::size_t size) {
  // 0x05 opens the files-info record and the count follows in 7z number coding; resize pads with
  // zeros, e.g. files_header(21, 20) is 0x05, 0x15 and eighteen zero bytes.
  Bytes h = {0x05};
  testing::put_number(h, count);
  h.resize(size, 0);
  return h;
}

// A main-streams header that declares `count` items of the record `id` (kPackInfo or
// kUnPackInfo), padded to `size` bytes.
Bytes streams_header(std::uint8_t id, std::uint64_t count, std::size_t size) {
  // Pack info takes a pack position before its count and unpack info a kFolder byte, so in both
  // cases the count lands where the reader expects it.
  Bytes h = {0x04, id};
  if (id == 0x06) h.push_back(0x00);  // pack position
  if (id == 0x07) h.push_back(0x0B);  // kFolder
  testing::put_number(h, count);
  h.resize(size, 0);
  return h;
}

// The figure in the message is the smaller of the budget and the cap of 1000: 21 files with a
// 20-byte budget cite 20, while 1001 files with a 5000-byte budget cite 1000.
TEST(Header, CountsAreBoundedByTheBudgetAndTheCaps) {
  EXPECT_EQ(error_of(files_header(21, 20), 20),
            "Other(\"num files (21) exceeds the available input (20 bytes)\")");
  EXPECT_EQ(error_of(files_header(1001, 5000), 5000),
            "Other(\"num files (1001) exceeds the available input (1000 bytes)\")");
  EXPECT_EQ(error_of(files_header(1500, 5000), 5000),
            "Other(\"num files (1500) exceeds the available input (1000 bytes)\")");
  // Over the cap of 1000 items the error says so (the import tells the user the archive has too
  // many entries), also when the header is smaller than the count: the cap is checked first.
  struct Case {
    const char* what;
    Bytes header;
    std::uint64_t budget;
    const char* text;
    // Whether the error reports the cap of 1000 items rather than only the byte budget.
    bool over_item_cap;
  };
  const Case cases[] = {
      {"files within the cap, over the budget", files_header(1000, 20), 20,
       "Other(\"num files (1000) exceeds the available input (20 bytes)\")", false},
      {"files over the cap and the budget", files_header(1001, 20), 20,
       "Other(\"num files (1001) exceeds the available input (1000 bytes)\")", true},
      {"files over the cap", files_header(1500, 5000), 5000,
       "Other(\"num files (1500) exceeds the available input (1000 bytes)\")", true},
      {"pack streams over the cap", streams_header(0x06, 1001, 5000), 5000,
       "Other(\"num pack streams (1001) exceeds the available input (1000 bytes)\")", true},
      {"pack streams over the budget", streams_header(0x06, 21, 20), 20,
       "Other(\"num pack streams (21) exceeds the available input (20 bytes)\")", false},
      {"blocks over the cap and the budget", streams_header(0x07, 1001, 30), 30,
       "Other(\"num blocks (1001) exceeds the available input (1000 bytes)\")", true},
  };
  for (const Case& c : cases) {
    auto result = parse(c.header, c.budget);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().to_string(), c.text) << c.what;
    // over_item_cap is set only where the count exceeds 1000, whatever the budget.
    EXPECT_EQ(result.error().over_item_cap(), c.over_item_cap) << c.what;
  }
  // Exactly 1000 entries, at the cap, must parse.
  Bytes thousand = {0x05};
  testing::put_number(thousand, 1000);
  thousand.push_back(0x0E);  // every entry an empty stream (a directory)
  // The kEmptyStream bit vector is 125 bytes, one bit for each of the 1000 entries; the two zeros
  // that follow end the files info and then the header.
  testing::put_number(thousand, 125);
  thousand.insert(thousand.end(), 125, 0xFF);
  thousand.push_back(0x00);
  thousand.push_back(0x00);
  auto archive = parse(thousand, 5000);
  ASSERT_TRUE(archive) << archive.error().to_string();
  EXPECT_EQ(archive->entries.size(), 1000u);
  // The last entry being a directory shows that all 125 bytes of bits were applied.
  EXPECT_TRUE(archive->entries[999].is_directory);
}

// Each of the 33 coders has id 0x00 and every unpack size is 3; the reader stops at a limit of 32
// coders per block.
TEST(Header, ThirtyThreeCodersInOneBlockAreRefused) {
  testing::TestArchive a;
  testing::TestBlock block;
  for (int i = 0; i < 33; ++i) block.coders.push_back({{0x00}, {}});
  block.packed = {1, 2, 3};
  block.unpack_sizes.assign(33, 3);
  a.blocks.push_back(block);
  a.entries.push_back({"x", true, 3, std::nullopt});
  Bytes bytes = testing::archive_bytes(a);
  auto archive = open_7z_archive(memory_archive_file(bytes), {});
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().to_string(),
            "Other(\"num coders (33) exceeds the available input (32 bytes)\")");
  EXPECT_FALSE(archive.error().over_item_cap());  // a limit of its own, not of entries
}

// Cases for files-info properties; the loop writes the entry count before the properties and a
// 0x00 after them.
struct FilesCase {
  const char* what;
  Bytes properties;  // after the entry count
  std::uint64_t entries;
  const char* expected;
};

// A name size counts the external byte too, so size 4 leaves three bytes of UTF-16, an odd length;
// size 13 leaves twelve bytes, three terminated names for two entries; 0x00 0xD8 is a high
// surrogate with no low half; a bare 0x00 leaves the one entry with a stream but no streams info.
TEST(Header, FilesInfoProperties) {
  const FilesCase cases[] = {
      {"kEmptyFile first",
       {0x0F, 0x01, 0x00, 0x00},
       2,
       "Other(\"Header format error: kEmptyStream must appear before kEmptyFile\")"},
      {"kAnti first",
       {0x10, 0x01, 0x00, 0x00},
       2,
       "Other(\"Header format error: kEmptyStream must appear before kEmptyFile\")"},
      {"name size 4",
       {0x11, 0x04, 0x00, 'a', 0x00, 'b', 0x00},
       1,
       "Other(\"file names length invalid\")"},
      {"names for 3 of 2",
       {0x0E, 0x01, 0xC0, 0x11, 0x0D, 0x00, 'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 0x00},
       2,
       "Other(\"Error parsing file names\")"},
      {"lone surrogate",
       {0x0E, 0x01, 0x80, 0x11, 0x03, 0x00, 0x00, 0xD8, 0x00},
       1,
       "Other(\"invalid utf-16: lone surrogate found\")"},
      {"streams without sub-streams",
       {0x00},
       1,
       "Other(\"Archive contains file with streams but no subStreamsInfo\")"},
      {"kStartPos", {0x18, 0x00}, 1, "Other(\"kStartPos is unsupported, please report\")"},
      {"external times", {0x14, 0x02, 0x01, 0x01}, 1, "Other(\"kMTime Unimplemented:external=1\")"},
  };
  // Each header is padded to 64 bytes and parsed with a budget of 1000, so no case fails on the
  // budget.
  for (const FilesCase& c : cases) {
    Bytes h = {0x05};
    testing::put_number(h, c.entries);
    h.insert(h.end(), c.properties.begin(), c.properties.end());
    h.push_back(0x00);
    h.resize(64, 0);
    EXPECT_EQ(error_of(h, 1000), c.expected) << c.what;
  }
}

TEST(Header, NamesFlagsAndEmptyFiles) {
  // Three entries, all without streams; the second is an empty file, the third an anti-item;
  // the last name lacks its terminator.
  Bytes h = {0x05, 0x03, 0x0E, 0x01, 0xE0, 0x0F, 0x01, 0x40, 0x10, 0x01, 0x20, 0x11, 0x0B,
             0x00, 'd',  0,    0,    0,    'f',  0,    0,    0,    'x',  0,    0x00, 0x00};
  // 0xE0 marks all three entries as empty streams; kEmptyFile's 0x40 and kAnti's 0x20 index only
  // those empty-stream entries, picking the second and the third; name size 11 is the external
  // byte plus ten bytes of UTF-16.
  auto archive = parse(h, 1000);
  ASSERT_TRUE(archive) << archive.error().to_string();
  ASSERT_EQ(archive->entries.size(), 3u);
  EXPECT_EQ(archive->entries[0].name, "d");
  // An empty-stream entry not flagged as an empty file is read as a directory.
  EXPECT_TRUE(archive->entries[0].is_directory);
  EXPECT_EQ(archive->entries[1].name, "f");
  EXPECT_FALSE(archive->entries[1].is_directory);
  EXPECT_EQ(archive->entries[2].name, "x");
  EXPECT_TRUE(archive->entries[2].is_anti_item);
  // No entry has a stream, so none is mapped to a block.
  for (const auto& block : archive->stream_map.entry_block) EXPECT_FALSE(block);

  // Two empty-stream entries and no names property: the names stay empty.
  Bytes unnamed = {0x05, 0x02, 0x0E, 0x01, 0xC0, 0x00, 0x00};
  auto without_names = parse(unnamed, 1000);
  ASSERT_TRUE(without_names);
  EXPECT_EQ(without_names->entries[1].name, "");
}

// Each byte string breaks one record, e.g. {0x04, 0x00, 0x03}: the streams info closes at 0x00 and
// the header then meets 0x03 instead of its terminator; {0x04} runs out of input and gives the I/O
// end-of-file error.
TEST(Header, TerminatorsAndOrder) {
  EXPECT_EQ(error_of({0x06}, 10), "BadTerminatedHeader(6)");
  EXPECT_EQ(error_of({0x03}, 10), "Other(\"Additional streams unsupported\")");
  EXPECT_EQ(error_of({0x04, 0x00, 0x03}, 10), "BadTerminatedHeader(3)");
  EXPECT_EQ(error_of({0x04, 0x05}, 10), "BadTerminatedStreamsInfo(5)");
  EXPECT_EQ(error_of({0x04, 0x06, 0x00, 0x01, 0x09, 0x05, 0x05}, 10), "BadTerminatedPackInfo(5)");
  EXPECT_EQ(error_of({0x04, 0x07, 0x0C}, 10), "Other(\"Expected kFolder, got 12\")");
  EXPECT_EQ(error_of({0x04, 0x07, 0x0B, 0x01, 0x01}, 10), "ExternalUnsupported");
  EXPECT_EQ(error_of({0x02, 0x01, 0x7F}, 10),
            "Other(\"propertySize (127) exceeds the available input (10 bytes)\")");
  EXPECT_EQ(error_of({0x04}, 10),
            "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }, \"\")");
}

// The leading one-bits of the first byte count the extra bytes, which are read little-endian, and
// its remaining bits are the high part: C1 34 12 gives 0x1234 plus 0x01 shifted by 16, that is
// 0x11234; BF FF gives 0x3F shifted by 8 plus 0xFF, 0x3FFF.
TEST(Header, NumberCoding) {
  struct Case {
    Bytes bytes;
    std::uint64_t value;
  };
  const Case cases[] = {{{0x7F}, 0x7F},
                        {{0x80, 0x80}, 0x80},
                        {{0xBF, 0xFF}, 0x3FFF},
                        {{0xC1, 0x34, 0x12}, 0x11234},
                        {{0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201}};
  for (const Case& c : cases) {
    HeaderCursor cursor(c.bytes);
    auto v = read_7z_number(cursor);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.value);
  }
  // 0xC0 announces two more bytes but only one follows, so the read fails.
  Bytes short_number = {0xC0, 0x01};
  HeaderCursor cursor(short_number);
  EXPECT_FALSE(read_7z_number(cursor));
}

// --- opening -------------------------------------------------------------------------------

Bytes small_archive() {
  // One block whose packed data is "hi", and one entry hi.pgn carrying that data's CRC-32.
  testing::TestArchive a;
  Bytes data = {'h', 'i'};
  a.blocks.push_back({{{{0x00}, {}}}, data, {2}, std::nullopt});
  a.entries.push_back({"hi.pgn", true, 2, testing::crc32_of(data)});
  return testing::archive_bytes(a);
}

std::string open_error(const Bytes& bytes) {
  auto archive = open_7z_archive(memory_archive_file(bytes), {});
  return archive ? "ok" : archive.error().to_string();
}

// The start header is 32 bytes: signature in 0..5, version in 6..7, start-header CRC in 8..11 over
// bytes 12..31, then the next-header offset at 12, its size at 20 and its CRC at 28.
TEST(Opening, SignatureVersionAndStartHeader) {
  Bytes archive = small_archive();
  EXPECT_EQ(open_error(archive), "ok");

  Bytes bad = archive;
  bad[5] = 0;
  // The message lists the six signature bytes as read, the last now 0.
  EXPECT_EQ(open_error(bad), "BadSignature([55, 122, 188, 175, 39, 0])");

  Bytes version = archive;
  version[6] = 1;
  version[7] = 4;
  // Major version 1 is refused, while major 0 with minor 7 opens.
  EXPECT_EQ(open_error(version), "UnsupportedVersion { major: 1, minor: 4 }");
  version[6] = 0;
  version[7] = 7;
  EXPECT_EQ(open_error(version), "ok");

  Bytes start_crc = archive;
  start_crc[8] ^= 1;
  EXPECT_EQ(open_error(start_crc), "ChecksumVerificationFailed");

  Bytes next_crc = archive;
  next_crc[28] ^= 1;  // the stored next-header CRC; the start header's own CRC is redone
  Bytes start(next_crc.begin() + 12, next_crc.begin() + 32);
  std::uint32_t crc = testing::crc32_of(start);
  // Stores the recomputed CRC little-endian, so only the next-header CRC is wrong.
  for (int i = 0; i < 4; ++i) next_crc[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  EXPECT_EQ(open_error(next_crc), "NextHeaderCrcMismatch");

  // 20 bytes cannot hold the 32-byte start header.
  Bytes tiny(archive.begin(), archive.begin() + 20);
  EXPECT_EQ(open_error(tiny),
            "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }, \"\")");
}

// Writes v little-endian into the eight bytes starting at at.
void set_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(Opening, NextHeaderSizeAndOffsetLimits) {
  Bytes archive = small_archive();
  Bytes big = archive;
  // 16777217 is 2^24 + 1, one byte past the largest next-header size accepted.
  set_u64(big, 20, 16777217);
  testing::fix_crcs(big);
  EXPECT_EQ(open_error(big), "Other(\"Cannot handle next_header_size 16777217\")");

  Bytes far = archive;
  // An offset this close to 2^64 cannot point inside the file.
  set_u64(far, 12, ~std::uint64_t{0} - 10);
  testing::fix_crcs(far);
  EXPECT_EQ(open_error(far), "Other(\"next header offset out of range\")");

  // A zero size with a zero CRC, and the start-header CRC recomputed by hand, passes the checksums
  // and then fails on reading the header.
  Bytes empty = archive;
  set_u64(empty, 20, 0);
  for (int i = 0; i < 4; ++i) empty[28 + i] = 0;
  Bytes start(empty.begin() + 12, empty.begin() + 32);
  std::uint32_t crc = testing::crc32_of(start);
  for (int i = 0; i < 4; ++i) empty[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  EXPECT_EQ(open_error(empty),
            "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }, \"\")");
}

TEST(Opening, ZeroStartHeaderSearchesForTheEndHeader) {
  // Two folders; no byte 0x01 or 0x17 after the header's first, so the search from the end
  // meets the real header first.
  Bytes archive = testing::archive_bytes({}, {0x01, 0x05, 0x02, 0x0E, 0x02, 0xC0, 0x00, 0x00});
  std::fill(archive.begin() + 8, archive.begin() + 32, 0);
  // With bytes 8..31 zeroed, the start header's CRC, offset and size are all zero, so the reader
  // searches for the end header instead.
  auto opened = open_7z_archive(memory_archive_file(archive), {});
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->entries.size(), 2u);

  // A byte 0x01 inside the header (the entry count) is met first and does not parse: that
  // parse error ends the open.
  Bytes one = small_archive();
  std::fill(one.begin() + 8, one.begin() + 32, 0);
  // The failing candidate's error is returned as is; the search does not go on to other
  // candidates.
  EXPECT_EQ(open_error(one), "BadTerminatedHeader(17)");

  // Nothing that parses: the search ends with its own message.
  Bytes junk(200, 0x55);
  // Only the zeroed start header is kept; the 0x55 filler offers no candidate.
  std::copy(archive.begin(), archive.begin() + 32, junk.begin());
  EXPECT_EQ(open_error(junk), "Other(\"Start header corrupt and unable to guess end header\")");
}

TEST(Opening, EndHeaderSearchIsBoundedInCandidates) {
  // Thousands of candidates that each parse as a header without entries: the search gives up.
  Bytes archive = small_archive();
  std::fill(archive.begin() + 8, archive.begin() + 32, 0);
  // Drops the real header, so only the 5000 pairs of 0x01 0x00 follow the start header.
  archive.resize(32);
  for (int i = 0; i < 5000; ++i) {
    archive.push_back(0x01);
    archive.push_back(0x00);
  }
  EXPECT_EQ(open_error(archive), "Other(\"Start header corrupt and unable to guess end header\")");
}

// An encoded header: a Copy block whose data is `decoded`, declared as `declared` bytes.
Bytes encoded_header_archive(const Bytes& decoded, std::uint64_t declared) {
  // 0x17 marks an encoded header; the pack info declares one pack stream of decoded.size() bytes,
  // and the unpack info one block with a single coder of id 0x00 whose unpack size is declared,
  // followed by terminators.
  Bytes h = {0x17, 0x06, 0x00, 0x01, 0x09};
  testing::put_number(h, decoded.size());
  h.insert(h.end(), {0x00, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C});
  testing::put_number(h, declared);
  h.insert(h.end(), {0x00, 0x00});
  return testing::archive_bytes(decoded, h);
}

TEST(Opening, EncodedHeaderLimits) {
  // A plain header of one empty-stream entry, declared at exactly its stored size.
  Bytes plain = {0x01, 0x05, 0x01, 0x0E, 0x01, 0x80, 0x00, 0x00};
  auto opened =
      open_7z_archive(memory_archive_file(encoded_header_archive(plain, plain.size())), {});
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->entries.size(), 1u);

  // Declaring 2^24 + 1 decoded bytes exceeds the 16 MiB limit on decoded headers.
  EXPECT_EQ(open_error(encoded_header_archive(plain, 16777217)),
            "Other(\"Pellucor: decoded 7z header exceeds 16 MiB\")");
  Bytes nested = plain;
  nested[0] = 0x17;
  // A decoded header that is itself an encoded header is refused.
  EXPECT_EQ(open_error(encoded_header_archive(nested, nested.size())),
            "Other(\"Broken or unsupported archive: no Header\")");
  // Declaring five bytes more than the pack stream holds runs out of input.
  EXPECT_EQ(open_error(encoded_header_archive(plain, plain.size() + 5)),
            "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }, \"\")");

  // Counts of the decoded header are the archive's; those of the encoded header's own streams
  // are not, so only the first are over the item cap.
  Bytes many = {0x01, 0x05};
  testing::put_number(many, 1001);
  many.resize(30, 0);
  auto over = open_7z_archive(memory_archive_file(encoded_header_archive(many, many.size())), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "Other(\"num files (1001) exceeds the available input (1000 bytes)\")");
  EXPECT_TRUE(over.error().over_item_cap());
  // An encoded header whose own pack info claims 1001 pack streams: the count is refused, but not
  // as the archive's item cap.
  Bytes stub = {0x17, 0x06, 0x00};
  testing::put_number(stub, 1001);
  stub.resize(40, 0);
  auto own = open_7z_archive(memory_archive_file(testing::archive_bytes(plain, stub)), {});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().to_string(),
            "Other(\"num pack streams (1001) exceeds the available input (1000 bytes)\")");
  EXPECT_FALSE(own.error().over_item_cap());
}

}  // namespace
}  // namespace sevenz
