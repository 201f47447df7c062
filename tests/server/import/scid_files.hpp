// Small builders of Scid files for the Scid source tests: .si5 entries, .sn5 journals, .si4 and
// .sn4 headers, and file helpers over the fixtures of tests/data.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::import::scid_files {

using Bytes = std::vector<std::uint8_t>;

// The error text of a result, or a marker when it unexpectedly succeeded.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("<no error>") : result.error();
}

inline std::filesystem::path test_data() { return PELLUCOR_TEST_DATA; }

inline Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::uint32_t get_le32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

inline void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_be(Bytes& b, std::size_t at, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) {
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
  }
}

inline void append_leb128(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// One journal record: a name of `type` (0-7).
inline void append_name(Bytes& journal, unsigned type, std::string_view name) {
  append_leb128(journal, (std::uint64_t{name.size()} << 3) | type);
  journal.insert(journal.end(), name.begin(), name.end());
}

// A .si4 header declaring `games` games, followed by `entry_bytes` zero bytes.
inline Bytes si4_file(std::uint32_t games, std::size_t entry_bytes) {
  Bytes b(182 + entry_bytes, 0);
  const std::string_view magic("Scid.si\0", 8);
  std::copy(magic.begin(), magic.end(), b.begin());
  put_be(b, 8, 400, 2);
  put_be(b, 14, games, 3);
  return b;
}

// A .sn4 header with the four name counts, followed by `tail` zero bytes.
inline Bytes sn4_file(std::uint32_t players, std::uint32_t events, std::uint32_t sites,
                      std::uint32_t rounds, std::size_t tail) {
  Bytes b(36 + tail, 0);
  const std::string_view magic("Scid.sn\0", 8);
  std::copy(magic.begin(), magic.end(), b.begin());
  put_be(b, 12, players, 3);
  put_be(b, 15, events, 3);
  put_be(b, 18, sites, 3);
  put_be(b, 21, rounds, 3);
  return b;
}

}  // namespace pellucor::import::scid_files
