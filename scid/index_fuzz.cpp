// libFuzzer target: the .si4 header and the .si4 and .si5 index records. Seeds: the fixture
// index files. Build with -DPELLUCOR_FUZZ=ON (clang).
#include <cstddef>
#include <cstdint>

#include "scid/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const scid::Bytes bytes(data, size);
  if (const auto header = scid::parse_si4_header(bytes)) {
    volatile std::size_t sink = header->description.size();
    (void)sink;
  }
  (void)scid::parse_index_entry(bytes);
  (void)scid::parse_si5_index_entry(bytes);
  for (std::size_t at = scid::kSi4HeaderSize; at < size; at += scid::kSi4EntrySize) {
    (void)scid::parse_index_entry(bytes.subspan(at));
  }
  for (std::size_t at = 0; at < size; at += scid::kSi5EntrySize) {
    (void)scid::parse_si5_index_entry(bytes.subspan(at));
  }
  return 0;
}
