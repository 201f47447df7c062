// The import's in-memory ZIP reader against archives made by Info-ZIP's `zip` at test time and
// the shared ZIP fixtures: which members it takes, which archives it refuses and with which text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "zip/entry_rules.hpp"
#include "zip/memory_reader.hpp"

namespace pellucor::zip {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const fs::path kZipData = fs::path(PELLUCOR_TEST_DATA) / "zip";
// Info-ZIP's zip, used to build archives while the tests run.
constexpr const char* kZip = "/usr/bin/zip";

// Runs zip quietly in `dir`, with -X dropping extra file attributes, and returns the archive's
// bytes. out.zip is deleted afterwards because zip adds to an existing archive, and a later call
// would otherwise still contain the earlier members.
std::string make_zip(const TempDir& dir, const std::vector<std::string>& args) {
  test::ProcessOptions options;
  options.working_dir = dir.path();
  std::vector<std::string> full = {"-q", "-X", "out.zip"};
  full.insert(full.end(), args.begin(), args.end());
  const auto result = test::run_process(kZip, full, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto bytes = read_file(dir / "out.zip");
  fs::remove(dir / "out.zip");
  return bytes;
}

std::vector<std::string> names_of(const std::vector<PgnMember>& members) {
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  return names;
}

// ZIP integers are little-endian. This patches a 16-bit header field in place, e.g. value 0x1234
// writes 0x34 then 0x12.
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// Offset of the last end-of-central-directory signature. Searching from the back skips any copy
// earlier in the data. With no archive comment, the record sits 22 bytes before the end.
std::size_t end_record(const std::string& bytes) { return bytes.rfind("PK\x05\x06"); }

// Where the first member's data begins (after its local header, name and extra field).
std::size_t first_data(const std::string& bytes) {
  // Reads a little-endian 16-bit field. Offsets 26 and 28 of the first local header hold the name
  // and extra-field lengths, and 30 is its fixed size. For example, "a.pgn" with no extra field
  // gives 30 + 5 + 0 = 35.
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  return 30 + u16(26) + u16(28);
}

TEST(ZipReader, TakesPgnMembersStoredAndDeflatedAndPassesOverMetadata) {
  TempDir dir("zip");
  fs::create_directories(dir / "dir/sub");
  fs::create_directories(dir / "__MACOSX");
  const std::string game = "[Event \"x\"]\n\n1. e4 e5 2. Nf3 Nc6 *\n";
  std::string big;
  for (int i = 0; i < 200; ++i) big += game;
  write_file(dir / "Games.PGN", big);
  write_file(dir / "dir/sub/b.pgn", game);
  write_file(dir / "dir/._b.pgn", "resource fork");
  write_file(dir / "._top.pgn", "resource fork");
  write_file(dir / "__MACOSX/m.pgn", "metadata");
  write_file(dir / "notes.txt", "not chess");
  // Stored first, then deflated members added to the same archive.
  test::ProcessOptions options;
  options.working_dir = dir.path();
  // -0 stores Games.PGN. The second call adds to the same out.zip with zip's default deflate, and
  // -r recurses into dir and __MACOSX.
  ASSERT_EQ(test::run_process(kZip, {"-q", "-0", "out.zip", "Games.PGN"}, options).exit_code, 0);
  ASSERT_EQ(test::run_process(
                kZip, {"-q", "-r", "out.zip", "dir", "._top.pgn", "__MACOSX", "notes.txt"}, options)
                .exit_code,
            0);
  const auto members = read_pgn_zip(read_file(dir / "out.zip"));
  ASSERT_TRUE(members) << members.error();
  // Directories, notes.txt, both `._` files and everything under __MACOSX are passed over. The
  // .PGN extension matches regardless of case, and member order follows the archive.
  EXPECT_EQ(names_of(*members), (std::vector<std::string>{"Games.PGN", "dir/sub/b.pgn"}));
  EXPECT_EQ((*members)[0].bytes, big);
  EXPECT_EQ((*members)[1].bytes, game);
}

TEST(ZipReader, ReadsMembersWrittenWithDataDescriptors) {
  TempDir dir("zip");
  write_file(dir / "a.pgn", "1. d4 d5 *\n");
  test::ProcessOptions options;
  options.working_dir = dir.path();
  // Written to a pipe, zip cannot seek back: sizes and CRC follow the data (flag bit 3).
  const auto streamed = test::run_process(kZip, {"-q", "-", "a.pgn"}, options);
  ASSERT_EQ(streamed.exit_code, 0);
  // Byte 6 is the low byte of the first local header's flags. Bit 3 set proves the data-descriptor
  // path is really exercised.
  ASSERT_EQ(streamed.out[6] & 0x08, 0x08);
  const auto members = read_pgn_zip(streamed.out);
  ASSERT_TRUE(members) << members.error();
  EXPECT_EQ(names_of(*members), std::vector<std::string>{"a.pgn"});
  EXPECT_EQ((*members)[0].bytes, "1. d4 d5 *\n");
}

TEST(ZipReader, SharedFixtures) {
  struct Case {
    const char* file;
    std::vector<std::string> names;  // empty: refused with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {"tree-deflate.zip",
       {"games/empty.pgn", "games/flohr.pgn", "games/lichess100.pgn",
        "games/sub/dir/kasparov-deep-blue-1997.pgn", "games/ünïcödé-名前.pgn"},
       {}},
      {"data-descriptor.zip", {"flohr.pgn", "kasparov.pgn"}, {}},
      {"zip64-forced.zip", {"lichess100.pgn"}, {}},
      {"neg-aes.zip", {}, kPasswordProtected},
      {"neg-zipcrypto.zip", {}, kPasswordProtected},
      {"neg-bzip2.zip", {}, kUnsupportedEntry},
      {"neg-deflate64.zip", {}, kUnsupportedEntry},
      {"neg-lzma.zip", {}, kUnsupportedEntry},
      {"neg-truncated.zip", {}, kDamagedZipFile},
      {"zip64-infozip-fz.zip", {}, kMultiPartOrZip64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto members = read_pgn_zip(read_file(kZipData / c.file));
    if (c.names.empty()) {
      ASSERT_FALSE(members);
      EXPECT_EQ(members.error(), c.error);
    } else {
      ASSERT_TRUE(members) << members.error();
      EXPECT_EQ(names_of(*members), c.names);
    }
  }
  // The stored tree holds the same texts as the deflated one.
  const auto stored = read_pgn_zip(read_file(kZipData / "tree-store.zip"));
  const auto deflated = read_pgn_zip(read_file(kZipData / "tree-deflate.zip"));
  ASSERT_TRUE(stored && deflated);
  ASSERT_EQ(stored->size(), deflated->size());
  for (std::size_t i = 0; i < stored->size(); ++i)
    EXPECT_EQ((*stored)[i].bytes, (*deflated)[i].bytes);
  // Index 1 is games/flohr.pgn in the deflated tree's member list. Its text must equal the source
  // file the fixtures were built from.
  EXPECT_EQ((*deflated)[1].bytes,
            read_file(fs::path(PELLUCOR_TEST_DATA) / "7z/src/games/flohr.pgn"));
}

TEST(ZipReader, EntryCountLimitAndSplitArchives) {
  TempDir dir("zip");
  std::vector<std::string> names;
  for (int i = 0; i < 1001; ++i) {
    std::string name = "g";
    name += std::to_string(i);
    name += ".pgn";
    names.push_back(name);
    write_file(dir / names.back(), "*\n");
  }
  std::vector<std::string> first_thousand(names.begin(), names.begin() + 1000);
  // 1000 members are accepted and 1001 refused, which puts the limit exactly at 1000.
  const auto thousand = read_pgn_zip(make_zip(dir, first_thousand));
  ASSERT_TRUE(thousand) << thousand.error();
  EXPECT_EQ(thousand->size(), 1000u);
  const auto too_many = read_pgn_zip(make_zip(dir, names));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), kTooManyEntries);

  std::string noise;
  std::uint32_t x = 12345;
  // A linear congruential generator fills 300,000 letters, more than four times the 64k split
  // size. This makes zip -s write a multi-part archive.
  for (int i = 0; i < 300'000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  write_file(dir / "big.pgn", noise);
  test::ProcessOptions options;
  options.working_dir = dir.path();
  ASSERT_EQ(
      test::run_process(kZip, {"-q", "-0", "-s", "64k", "split.zip", "big.pgn"}, options).exit_code,
      0);
  const auto split = read_pgn_zip(read_file(dir / "split.zip"));
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error(), kMultiPartOrZip64);
}

TEST(ZipReader, EndRecordSearch) {
  TempDir dir("zip");
  write_file(dir / "a.pgn", "1. e4 *\n");
  const std::string plain = make_zip(dir, {"a.pgn"});
  const std::size_t end = end_record(plain);
  // With no comment, the 22-byte end record closes the archive.
  ASSERT_EQ(end + 22, plain.size());

  // The largest comment is found; one byte after it hides the record.
  std::string longest = plain;
  // Offset 20 of the end record is the comment length. Setting it to the 16-bit maximum and
  // appending that many bytes puts the record 65535 + 22 bytes from the end, the farthest a search
  // must reach. One more byte pushes it out of range.
  put_u16(longest, end + 20, 65535);
  longest += std::string(65535, 'c');
  EXPECT_TRUE(read_pgn_zip(longest));
  EXPECT_EQ(read_pgn_zip(longest + "x").error(), kDamagedZipFile);

  // A signature inside the comment whose length does not reach the end is passed over.
  std::string decoy = plain;
  // A fake 22-byte record with a zero comment length would have to end 22 bytes after its
  // signature, but "tail" follows it. The search therefore rejects it and keeps looking back for
  // the real record.
  std::string comment = std::string("PK\x05\x06", 4) + std::string(18, '\0') + "tail";
  put_u16(decoy, end + 20, static_cast<std::uint16_t>(comment.size()));
  decoy += comment;
  EXPECT_TRUE(read_pgn_zip(decoy));

  // 21 bytes cannot hold an end record. The full 22-byte record alone is found, but the directory
  // it describes is absent from the bytes.
  EXPECT_EQ(read_pgn_zip(plain.substr(end, 21)).error(), kDamagedZipFile);
  EXPECT_EQ(read_pgn_zip(plain.substr(end)).error(), kDamagedDirectory);
  // A record listing zero entries is readable and is refused only because no PGN member is
  // present.
  std::string empty_archive = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  EXPECT_EQ(read_pgn_zip(empty_archive).error(), kNoPgnFiles);
}

TEST(ZipReader, DamagedMembers) {
  TempDir dir("zip");
  std::string text;
  for (int i = 0; i < 40; ++i) text += "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 *\n\n";
  write_file(dir / "a.pgn", text);
  write_file(dir / "notes.txt", "text");
  const std::string stored = make_zip(dir, {"-0", "a.pgn"});
  const std::string deflated = make_zip(dir, {"-9", "a.pgn"});
  const std::size_t central = stored.find("PK\x01\x02");
  const std::size_t deflated_central = deflated.find("PK\x01\x02");
  // Offset 8 of the local header is the compression method. 8 means deflate.
  ASSERT_EQ(deflated[8], 8);  // really deflated
  struct Case {
    const char* what;
    std::string bytes;
    std::string_view error;
  };
  std::vector<Case> cases;
  {
    std::string b = stored;
    // Flips one stored content byte, so the CRC no longer matches.
    b[first_data(b) + 3] ^= 0x20;  // a content byte of the stored member
    cases.push_back({"content changed", b, kIntegrityFailed});
  }
  {
    std::string b = deflated;
    put_u16(b, deflated_central + 24, 10);  // declared smaller than it inflates
    cases.push_back({"inflates past its size", b, kIntegrityFailed});
  }
  {
    std::string b = stored;
    // A stored member's compressed size (offset 20) must equal its uncompressed size (offset 24).
    // Setting the latter to 5 breaks that.
    put_u16(b, central + 24, 5);  // stored sizes differ
    cases.push_back({"stored sizes differ", b, kIntegrityFailed});
  }
  {
    std::string b = stored;
    // Offset 8 of the central header holds the flags, where bit 0 marks encryption. Only the
    // central copy changes here.
    put_u16(b, central + 8, 0x0001);
    cases.push_back({"encrypted flag", b, kPasswordProtected});
  }
  {
    std::string b = stored;
    // Offset 10 of the central header is the method. 12 is bzip2 in the ZIP method list.
    put_u16(b, central + 10, 12);
    cases.push_back({"other method", b, kUnsupportedEntry});
  }
  {
    std::string b = stored;
    // Breaks the "PK" of the first local header's signature.
    b[1] = 'X';
    cases.push_back({"local signature", b, kDamagedLocalHeader});
  }
  {
    std::string b = stored;
    // Offset 30 is the first byte of the local name, turning "a.pgn" into "b.pgn". The local and
    // central names then disagree.
    b[30] = 'b';
    cases.push_back({"local name", b, kDamagedData});
  }
  {
    std::string b = deflated;
    const std::size_t data = first_data(b);
    // Overwrites the whole deflate stream, up to the central directory, with 0xFF bytes.
    for (std::size_t i = data; i < deflated_central; ++i) b[i] = static_cast<char>(0xFF);
    cases.push_back({"deflate garbage", b, kCorruptCompression});
  }
  {
    std::string b = stored;
    // Offset 12 of the end record is the central directory's size.
    put_u16(b, end_record(b) + 12, 10);  // the directory no longer ends at the end record
    cases.push_back({"directory size", b, kDamagedDirectory});
  }
  // A well-formed archive whose only member lacks a .pgn extension.
  cases.push_back({"only notes", make_zip(dir, {"notes.txt"}), kNoPgnFiles});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto members = read_pgn_zip(c.bytes);
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error(), c.error);
  }
}

TEST(ZipEntryRules, NamesAndTypes) {
  EXPECT_TRUE(has_dot_underscore_part("._a.pgn"));
  EXPECT_TRUE(has_dot_underscore_part("dir/._a.pgn"));
  EXPECT_FALSE(has_dot_underscore_part("dir/a._pgn"));
  EXPECT_TRUE(is_macos_metadata_prefix("__MACOSX/a.pgn"));
  EXPECT_FALSE(is_macos_metadata_prefix("__macosx/a.pgn"));
  EXPECT_TRUE(has_pgn_extension("A.PgN"));
  EXPECT_FALSE(has_pgn_extension("a.pgn.txt"));
  // 0xFF is invalid UTF-8 and becomes U+FFFD, encoded EF BF BD.
  EXPECT_EQ(decode_name_utf8_replacing("a\xff.pgn"), "a\xEF\xBF\xBD.pgn");
  // The name is not valid UTF-8, so it falls back to code page 437, where 0x81 is ü.
  EXPECT_EQ(decode_name_utf8_or_cp437("\x81"
                                      "ber.exe"),
            "über.exe");
  EXPECT_EQ(normalize_separators("bin\\x.exe"), "bin/x.exe");
  struct Case {
    const char* name;
    NameSafety safety;
  };
  // Doubled slashes pass. Absolute or drive paths, "." or ".." parts, parts ending in a dot or
  // space, and control characters are refused. The control characters include tab and C2 85, which
  // is U+0085.
  const Case cases[] = {
      {"bin//x.exe", NameSafety::safe},
      {"bin/x.exe", NameSafety::safe},
      {"/abs.exe", NameSafety::unsafe_entry},
      {"c:/x.exe", NameSafety::unsafe_entry},
      {"a/./b", NameSafety::unsafe_entry},
      {"../evil", NameSafety::unsafe_entry},
      {"dir./x", NameSafety::unsafe_entry},
      {"dir /x", NameSafety::unsafe_entry},
      {"a\tb", NameSafety::unsafe_entry},
      {"a\xC2\x85"
       "b",
       NameSafety::unsafe_entry},
  };
  for (const auto& c : cases) EXPECT_EQ(check_extraction_name(c.name), c.safety) << c.name;
  EXPECT_TRUE(unix_file_type_allowed(std::nullopt));
  // The mode comes from the upper 16 bits of the external attributes. A regular file is allowed
  // and a symlink is not, while an absent mode is allowed.
  EXPECT_TRUE(unix_file_type_allowed(unix_mode(0x031e, 0100644u << 16)));
  EXPECT_FALSE(unix_file_type_allowed(unix_mode(0x031e, 0120777u << 16)));
  EXPECT_EQ(crc32_ieee(""), 0u);
  // CRC-32 of "123456789" is the standard check value 0xCBF43926.
  EXPECT_EQ(crc32_ieee("123456789"), 0xCBF43926u);
}

}  // namespace
}  // namespace pellucor::zip
