// Fuzz target: opening an archive and extracting every entry, from bytes in memory.
//
// Build and run it with 7z/fuzz.sh (g++ with AddressSanitizer, UndefinedBehaviorSanitizer and
// libFuzzer, seeded with the shared 7z fixtures; `7z/fuzz.sh -runs=0` runs the seeds only).
// Every input is bounded by the reader's own limits plus kMaxDecodedPerInput below.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "7z/sevenz.hpp"

namespace {

// Decoded bytes read per input at most, so a small input that expands hugely stays quick.
constexpr std::uint64_t kMaxDecodedPerInput = 64ull << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  // The last byte picks one or two LZMA2 threads, so both decoders see every input shape.
  std::uint32_t threads = size > 0 && (data[size - 1] & 1) ? 2 : 1;
  auto reader = sevenz::open_7z_reader(sevenz::memory_archive_file(std::move(bytes)), {});
  if (!reader) {
    (void)reader.error().to_string();
    return 0;
  }
  reader->thread_count = threads;
  std::uint64_t decoded = 0;
  std::vector<std::uint8_t> buffer(65536);
  auto walk = sevenz::for_each_entry(
      *reader,
      [&](const sevenz::SevenZEntry&,
          sevenz::Reader& entry) -> std::expected<bool, sevenz::SevenZError> {
        for (;;) {
          auto got = entry.read(buffer);
          if (!got) return std::unexpected(sevenz::SevenZError::other(got.error().text()));
          if (*got == 0) return true;
          decoded += *got;
          if (decoded > kMaxDecodedPerInput) {
            return std::unexpected(sevenz::SevenZError::other("fuzz output cap"));
          }
        }
      });
  if (!walk) (void)walk.error().to_string();
  return 0;
}
