// A whole-process counterpart of `7zz t`: opens an archive and decodes every entry to its end,
// which checks every entry and block CRC, reading the way the 7z import does (reads of at most
// 64 KiB into one buffer). Timing it beside `7zz t` compares file in to verdict out, start-up
// and header parsing included.
//
//   sevenz_check [-t THREADS] ARCHIVE...    (THREADS 0 or absent: the processors it may use)
//
// Prints the entries and bytes decoded per archive; exits 1 on the first failure.
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "7z/sevenz.hpp"
#include "platform/resources.hpp"

namespace {

constexpr std::size_t kReadSize = 65536;

int check(const char* path, std::uint32_t threads) {
  auto file = sevenz::open_archive_file(path);
  if (!file) {
    std::fprintf(stderr, "%s: %s\n", path,
                 sevenz::SevenZError::io(file.error()).to_string().c_str());
    return 1;
  }
  auto reader = sevenz::open_7z_reader(std::move(*file), {});
  if (!reader) {
    std::fprintf(stderr, "%s: %s\n", path, reader.error().to_string().c_str());
    return 1;
  }
  reader->thread_count =
      threads != 0 ? threads
                   : sevenz::clamp_thread_count(pellucor::platform::usable_processor_count());
  std::vector<std::uint8_t> buffer(kReadSize);
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  auto walk = sevenz::for_each_entry(
      *reader,
      [&](const sevenz::SevenZEntry& entry,
          sevenz::Reader& data) -> std::expected<bool, sevenz::SevenZError> {
        std::uint64_t got_total = 0;
        for (;;) {
          auto got = data.read(buffer);
          if (!got) return std::unexpected(sevenz::SevenZError::other(got.error().text()));
          if (*got == 0) break;
          got_total += *got;
        }
        if (got_total != entry.size) {
          return std::unexpected(sevenz::SevenZError::other("Truncated 7z entry " + entry.name));
        }
        ++entries;
        bytes += got_total;
        return true;
      });
  if (!walk) {
    std::fprintf(stderr, "%s: %s\n", path, walk.error().to_string().c_str());
    return 1;
  }
  std::printf("%s: %" PRIu64 " entries, %" PRIu64 " bytes, %u threads: Everything is Ok\n", path,
              entries, bytes, reader->thread_count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t threads = 0;
  int arg = 1;
  if (arg + 1 < argc && std::strcmp(argv[arg], "-t") == 0) {
    std::string_view text(argv[arg + 1]);
    if (std::from_chars(text.data(), text.data() + text.size(), threads).ec != std::errc()) {
      std::fprintf(stderr, "invalid thread count: %s\n", argv[arg + 1]);
      return 2;
    }
    arg += 2;
  }
  if (arg >= argc) {
    std::fprintf(stderr, "usage: %s [-t THREADS] ARCHIVE...\n", argv[0]);
    return 2;
  }
  for (; arg < argc; ++arg) {
    if (check(argv[arg], threads) != 0) return 1;
  }
  return 0;
}
