// A small ZIP writer for test archives that real tools refuse to make: any stored name, Unix
// modes of links and devices, declared sizes that lie, and thousands of entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellucor::test {

struct ZipMember {
  std::string name;
  std::string content;
  bool deflate = true;
  std::optional<std::uint32_t> unix_mode{};      // stored with "made by" Unix
  std::optional<std::uint32_t> declared_size{};  // overrides the true uncompressed size
  std::optional<std::uint32_t> declared_crc{};   // overrides the true CRC-32
};

// The whole archive's bytes: local headers and data, central directory, end record.
[[nodiscard]] std::string build_zip(const std::vector<ZipMember>& members);

}  // namespace pellucor::test
