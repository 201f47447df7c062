// The reader against the shared 7z fixtures: every entry's SHA-256 from the manifest, the
// refused coders and encrypted archives, damaged archives, and one thread against several.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support.hpp"

namespace sevenz {
namespace {

using testing::extract_all;
using testing::fixture;

// Reads and parses the manifest afresh on every call; nlohmann::json::parse throws on malformed
// JSON rather than returning an error.
nlohmann::json manifest() {
  std::ifstream in(fixture("MANIFEST.json"));
  return nlohmann::json::parse(in);
}

// Archives that must extract completely; each name must be a key of the manifest, since at() on a
// missing key throws and fails the test.
const char* const kDecodable[] = {
    "bcj-lzma.7z",       "bcj-lzma2.7z",          "bcj2-default.7z",    "bcj2-lzma.7z",
    "empty-dir-only.7z", "empty-file-only.7z",    "lzma-single.7z",     "lzma2-multiblock.7z",
    "lzma2-single.7z",   "mixed-exe-pgn-auto.7z", "neg-arm64-lzma2.7z", "neg-delta-lzma.7z",
    "tree-copy.7z",      "tree-lzma-solid.7z",    "tree-nonsolid.7z",   "tree-plainheader.7z",
    "tree-solid.7z",
};

class DecodableFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(DecodableFixture, EveryEntryMatchesTheManifest) {
  const std::string name = GetParam();
  const nlohmann::json expected = manifest().at(name);
  // Each archive is extracted once with one thread and once with four, and both runs are held to
  // the same manifest sums.
  for (std::uint32_t threads : {1u, 4u}) {
    auto entries = extract_all(fixture(name), threads);
    ASSERT_TRUE(entries) << name << ": " << entries.error().to_string();
    // The manifest's "entries" array fixes how many entries the reader must yield, directories and
    // empty files included.
    ASSERT_EQ(entries->size(), expected.at("entries").size()) << name;
    std::size_t files = 0;
    for (const auto& e : *entries) {
      // The decoded bytes must be exactly as long as the size recorded for the entry.
      EXPECT_EQ(e.data.size(), e.size) << e.name;
      const auto& sums = expected.at("extracted_sha256");
      if (e.is_directory) {
        EXPECT_FALSE(sums.contains(e.name)) << e.name;
        continue;
      }
      if (!sums.contains(e.name)) {
        EXPECT_TRUE(e.data.empty()) << e.name;  // empty files are not in the manifest's sums
        continue;
      }
      // Counts only entries checked against a sum, so the final comparison also catches a manifest
      // sum whose name the reader never produced: with three sums and two matched entries, files
      // ends at 2 and the check fails.
      ++files;
      EXPECT_EQ(testing::sha256_hex(e.data), sums.at(e.name).get<std::string>())
          << name << " " << e.name << " threads " << threads;
    }
    EXPECT_EQ(files, expected.at("extracted_sha256").size()) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodableFixture, ::testing::ValuesIn(kDecodable));

struct Refused {
  const char* archive;
  const char* error;
};

// Error texts are compared verbatim, including the debug-style form of the I/O error for the
// archive that holds only a signature.
const Refused kRefused[] = {
    {"neg-ppmd.7z", "UnsupportedCompressionMethod(\"PPMD\")"},
    {"neg-bzip2.7z", "UnsupportedCompressionMethod(\"BZIP2\")"},
    {"neg-deflate.7z", "UnsupportedCompressionMethod(\"DEFLATE\")"},
    {"neg-aes-data.7z", "UnsupportedCompressionMethod(\"AES256_SHA256\")"},
    {"neg-aes-header.7z", "UnsupportedCompressionMethod(\"AES256_SHA256\")"},
    {"neg-signature-only.7z",
     "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }, \"\")"},
};

TEST(Fixtures, RefusedArchivesGiveTheirErrors) {
  for (const Refused& r : kRefused) {
    auto entries = extract_all(fixture(r.archive));
    ASSERT_FALSE(entries) << r.archive;
    EXPECT_EQ(entries.error().to_string(), r.error) << r.archive;
  }
}

// Opens without extracting, to show that an encrypted header already fails while the archive is
// being opened.
TEST(Fixtures, EncryptedHeaderFailsOnOpening) {
  auto file = open_archive_file(fixture("neg-aes-header.7z").string());
  ASSERT_TRUE(file);
  auto archive = open_7z_archive(*file, {});
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().to_string(), "UnsupportedCompressionMethod(\"AES256_SHA256\")");
}

TEST(Fixtures, TruncatedArchiveFailsToOpen) {
  auto entries = extract_all(fixture("neg-truncated.7z"));
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().to_string(), "Other(\"next header offset out of range\")")
      << entries.error().to_string();
}

// The damaged byte must surface as the LZMA decoder's own data error text.
TEST(Fixtures, ChangedLzmaByteGivesTheDecodersDataError) {
  auto entries = extract_all(fixture("neg-crc-flipped.7z"));
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().to_string(), "Other(\"LZMA data error: compressed data is corrupt\")");
}

// With 256 threads on an archive of one entry, the output must still be byte-for-byte that of a
// single thread.
TEST(Fixtures, MultiblockIsIdenticalOnOneAndManyThreads) {
  auto one = extract_all(fixture("lzma2-multiblock.7z"), 1);
  auto many = extract_all(fixture("lzma2-multiblock.7z"), 256);
  ASSERT_TRUE(one && many);
  ASSERT_EQ(one->size(), 1u);
  ASSERT_EQ(many->size(), 1u);
  EXPECT_EQ(one->front().data, many->front().data);
}

TEST(Fixtures, EmptyFilesAndFoldersComeAfterTheBlocks) {
  auto entries = extract_all(fixture("tree-solid.7z"));
  ASSERT_TRUE(entries) << entries.error().to_string();
  // Set at the first entry without a stream; any entry with a stream after that point fails, so
  // all entries with streams must come first.
  bool seen_empty = false;
  for (const auto& e : *entries) {
    if (!e.has_stream) {
      seen_empty = true;
      EXPECT_TRUE(e.data.empty());
    } else {
      EXPECT_FALSE(seen_empty) << e.name << " came after an entry without data";
    }
  }
  // Returns a copy of the first entry with the given name; a miss records a failure and returns a
  // default-constructed entry.
  auto find = [&](const std::string& name) {
    for (const auto& e : *entries) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << name;
    return testing::Extracted{};
  };
  // An empty folder and an empty file both lack a stream, and only is_directory tells them apart.
  EXPECT_TRUE(find("games/emptydir").is_directory);
  EXPECT_FALSE(find("games/empty.pgn").is_directory);
  EXPECT_FALSE(find("games/empty.pgn").has_stream);
}

}  // namespace
}  // namespace sevenz
