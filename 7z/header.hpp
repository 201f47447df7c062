// Parsing the bytes of a 7z header into the archive model.
//
// Layout (published 7z format): a header is a sequence of property ids, each followed by its
// record; numbers use the 7z NUMBER coding (the count of leading 1 bits of the first byte is
// the count of little-endian extra bytes, the first byte's remaining low bits go above them).
// Every count a header declares is bounded by the header budget (the number of header bytes it
// came in) and by fixed caps before anything is allocated; every running sum is checked for
// overflow; external records, alternative methods, kStartPos and additional streams are refused.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "7z/error.hpp"
#include "7z/model.hpp"

namespace sevenz {

// The most entries, blocks and pack streams, and coders per block, a header may declare.
inline constexpr std::uint64_t kMaxHeaderItems = 1000;
inline constexpr std::uint64_t kMaxCodersPerBlock = 32;

// Property ids of the format.
enum PropertyId : std::uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCRC = 0x0A,
  kFolder = 0x0B,
  kCodersUnPackSize = 0x0C,
  kNumUnPackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kCTime = 0x12,
  kATime = 0x13,
  kMTime = 0x14,
  kWinAttributes = 0x15,
  kComment = 0x16,
  kEncodedHeader = 0x17,
  kStartPos = 0x18,
  kDummy = 0x19,
};

// Reads header bytes held in memory. Reading past the end moves to the end and fails with the
// unexpected-end-of-file `Io` error.
class HeaderCursor {
 public:
  explicit HeaderCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] std::expected<std::uint8_t, SevenZError> read_byte();
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, SevenZError> read_bytes(
      std::uint64_t n);
  [[nodiscard]] std::expected<std::uint32_t, SevenZError> read_u32();
  [[nodiscard]] std::expected<std::uint64_t, SevenZError> read_u64();
  void skip(std::uint64_t n) { position_ += n; }
  [[nodiscard]] std::uint64_t position() const { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

[[nodiscard]] std::expected<std::uint64_t, SevenZError> read_7z_number(HeaderCursor& cursor);
// n bits, most significant bit of each byte first.
[[nodiscard]] std::expected<BitSet, SevenZError> read_bits(HeaderCursor& cursor, std::uint64_t n);
// An all-defined byte, then (when it is 0) `read_bits`.
[[nodiscard]] std::expected<BitSet, SevenZError> read_bit_vector(HeaderCursor& cursor,
                                                                 std::uint64_t n);

// A plain header, after its kHeader byte.
[[nodiscard]] std::expected<void, SevenZError> read_archive_header(HeaderCursor& cursor,
                                                                   SevenZArchive& archive,
                                                                   std::uint64_t header_budget);
[[nodiscard]] std::expected<void, SevenZError> read_streams_info(HeaderCursor& cursor,
                                                                 SevenZArchive& archive,
                                                                 std::uint64_t header_budget);
[[nodiscard]] std::expected<void, SevenZError> build_stream_map(SevenZArchive& archive);

}  // namespace sevenz
