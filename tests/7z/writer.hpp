// A small 7z writer for tests: archives of one block per call with any coders, properties,
// sizes and CRCs, so a test can show a header or data fault that 7zz will not write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sevenz::testing {

struct TestCoder {
  std::vector<std::uint8_t> id;
  std::vector<std::uint8_t> properties;
  std::uint64_t num_in = 1;
  std::uint64_t num_out = 1;
};

struct TestBlock {
  std::vector<TestCoder> coders;  // a chain: coder i+1 feeds coder i
  std::vector<std::uint8_t> packed;
  std::vector<std::uint64_t> unpack_sizes;  // one per coder output
  std::optional<std::uint32_t> crc;
};

struct TestEntry {
  std::string name;
  bool has_stream = true;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> crc;
};

struct TestArchive {
  std::vector<TestBlock> blocks;
  // Sub-stream counts per block; empty means one per block.
  std::vector<std::uint64_t> sub_stream_counts;
  std::vector<TestEntry> entries;
};

void put_number(std::vector<std::uint8_t>& out, std::uint64_t value);
// The plain header bytes, starting with kHeader.
std::vector<std::uint8_t> header_bytes(const TestArchive& archive);
// A whole archive with the given next header (plain or encoded) after the packed data.
std::vector<std::uint8_t> archive_bytes(const std::vector<std::uint8_t>& packed,
                                        const std::vector<std::uint8_t>& next_header);
std::vector<std::uint8_t> archive_bytes(const TestArchive& archive);

// Recomputes the start header after the next header's bytes changed.
void fix_crcs(std::vector<std::uint8_t>& archive);

std::uint32_t crc32_of(const std::vector<std::uint8_t>& bytes);

}  // namespace sevenz::testing
