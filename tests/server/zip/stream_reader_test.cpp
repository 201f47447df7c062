// The streaming ZIP reader against real archives of tests/data/zip, with Info-ZIP's unzip
// as the oracle for names and contents, and against the archives it must refuse.
#include "zip/stream_reader.hpp"

#include <gtest/gtest.h>

#include "server/downloads/zip_builder.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::zip {
namespace {

namespace fs = std::filesystem;

// Directory of the ZIP fixtures that the in-memory reader's tests also use.
const fs::path kStreamZipData = fs::path(PELLUCOR_TEST_DATA) / "zip";

// Drains one entry through a buffer of `chunk` bytes until a read returns 0 and concatenates the
// pieces. The first error from `open_entry` or `read` is passed back as the unexpected value, so
// callers can compare it with the reader's error texts.
std::expected<std::string, std::string> read_entry(const StreamReader& reader, std::size_t i,
                                                   std::size_t chunk = 4096) {
  auto stream = reader.open_entry(i);
  if (!stream) return std::unexpected(stream.error());
  std::string out;
  std::string buffer(chunk, '\0');
  while (true) {
    auto got = stream->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    // A read never reports more bytes than the buffer it was handed.
    EXPECT_LE(*got, chunk);
    out.append(buffer.data(), *got);
  }
}

TEST(StreamReader, ReadsRealArchivesLikeUnzip) {
  for (const char* name : {"tree-deflate.zip", "tree-store.zip", "data-descriptor.zip",
                           "zip64-forced.zip", "zip64-infozip-fz.zip", "nested-7z-inside.zip"}) {
    // Info-ZIP's unzip extracts each fixture into a fresh temporary directory. Every entry the
    // reader lists is then checked against that tree: directories must exist, and files must match
    // unzip's bytes and the declared uncompressed size.
    SCOPED_TRACE(name);
    test::TempDir out;
    test::ProcessOptions options;
    // unzip writes into its working directory, so entry names resolve under `out`.
    options.working_dir = out.path();
    ASSERT_EQ(test::run_process("/usr/bin/unzip", {"-q", (kStreamZipData / name).string()}, options)
                  .exit_code,
              0);
    auto reader = StreamReader::open(kStreamZipData / name);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    ASSERT_FALSE(reader->entries().empty());
    std::size_t files = 0;
    for (std::size_t i = 0; i < reader->entries().size(); ++i) {
      const auto& entry = reader->entries()[i];
      const auto on_disk = out / entry.name;
      if (entry.is_directory()) {
        EXPECT_TRUE(fs::is_directory(on_disk)) << entry.name;
        continue;
      }
      const auto content = read_entry(*reader, i);
      ASSERT_TRUE(content.has_value()) << entry.name << ": " << content.error();
      EXPECT_EQ(content->size(), entry.uncompressed_size);
      EXPECT_EQ(*content, test::read_file(on_disk)) << entry.name;
      ++files;
    }
    // Fails the case if a fixture somehow holds only directories and nothing was compared.
    EXPECT_GT(files, 0u);
  }
}

TEST(StreamReader, RefusesWhatItCannotRead) {
  struct Case {
    const char* file;
    std::string_view expected;
  };
  const Case cases[] = {
      {"neg-truncated.zip", kStreamDamagedFile}, {"neg-bzip2.zip", kStreamUnsupportedEntry},
      {"neg-lzma.zip", kStreamUnsupportedEntry}, {"neg-deflate64.zip", kStreamUnsupportedEntry},
      {"neg-zipcrypto.zip", kStreamEncrypted},   {"neg-aes.zip", kStreamEncrypted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto reader = StreamReader::open(kStreamZipData / c.file);
    // Collects the first failure, whether `open` refuses the archive or a later entry's read does.
    // The loop stops as soon as `error` is set.
    std::string error;
    if (!reader) {
      error = reader.error();
    } else {
      for (std::size_t i = 0; i < reader->entries().size() && error.empty(); ++i) {
        // Directory entries have no content to read, so they cannot raise the expected error.
        if (reader->entries()[i].is_directory()) continue;
        if (auto content = read_entry(*reader, i); !content) error = content.error();
      }
    }
    EXPECT_EQ(error, c.expected);
  }
}

TEST(StreamReader, ReportsUnixModesAndDecodesCodePage437Names) {
  test::TempDir dir;
  // 0120777 is a Unix symlink type with 0777 permissions. "plain" gives no mode. The byte 0x82 is
  // not valid UTF-8, so the name must be decoded as code page 437.
  test::write_file(dir / "a.zip", test::build_zip({{"link", "t", false, 0120777},
                                                   {"plain", "p"},
                                                   {std::string("caf\x82"), "x"}}));
  auto reader = StreamReader::open(dir / "a.zip");
  ASSERT_TRUE(reader.has_value()) << reader.error();
  ASSERT_EQ(reader->entries().size(), 3u);
  EXPECT_EQ(reader->entries()[0].unix_mode, 0120777u);
  // An entry built without a mode reports none, not zero.
  EXPECT_FALSE(reader->entries()[1].unix_mode.has_value());
  EXPECT_EQ(reader->entries()[2].name, "caf\xc3\xa9");  // 0x82 is é in code page 437
}

TEST(StreamReader, ExpansionIsDeliveredInBoundedChunks) {
  // 8 MiB of zeros inflate from a few kilobytes; the caller sees them 64 KiB at a time.
  test::TempDir dir;
  test::write_file(
      dir / "bomb.zip",
      test::build_zip({{"zeros", std::string(8 << 20, '\0'), true, std::nullopt, 10}}));
  auto reader = StreamReader::open(dir / "bomb.zip");
  ASSERT_TRUE(reader.has_value());
  // Only one read is made, so the test sees the first chunk and not the whole 8 MiB.
  auto stream = reader->open_entry(0);
  ASSERT_TRUE(stream.has_value());
  std::string buffer(65'536, '\0');
  const auto got = stream->read(buffer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 65'536u);  // more than declared: the caller refuses it
}

}  // namespace
}  // namespace pellucor::zip
