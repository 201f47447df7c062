// The Scid index: the .si4 header and its 47-byte big-endian game records, and the 56-byte
// little-endian records of a Scid 5 .si5 index, both decoded into one IndexEntry.
//
// .si4 header, 182 bytes, integers big-endian:
//   0   8  magic "Scid.si\0"
//   8   2  version, must be 400
//   10  4  base type (kept, not interpreted)
//   14  3  game count: the number of 47-byte records that follow
//   17  3  auto-load game (kept, not interpreted)
//   20  108 description, text up to the first zero byte
//   128 54 six 9-byte custom flag names (skipped, but must be present)
//
// .si4 record, 47 bytes:
//   0  4 game offset         4 2 length bits 0-15    6 1 bit 7: length bit 16
//   7  1 (ignored)           8 1 flags: bit 0 own start position, bit 3 deleted
//   9  1 White id bits 16-19 (high nibble), Black id bits 16-19 (low nibble)
//   10 2 White id low        12 2 Black id low
//   14 1 event id bits 16-18 (bits 5-7), site id bits 16-18 (bits 2-4), round bits 16-17 (0-1)
//   15 2 event low   17 2 site low   19 2 round low   21 2 result in bits 12-15
//   23 2 ECO code    25 4 date in bits 0-19   29 2 White rating (12 bits)
//   31 2 Black rating (12 bits)   33-46 skipped
//
// .si5 record, 56 bytes, little-endian 32-bit words (word at byte b):
//   0 White id bits 0-27; 4 Black id bits 0-27; 8 event id bits 0-27; 12 site id;
//   16 round id bits 0-30; 20 date bits 0-19, White rating bits 20-31;
//   24 Black rating bits 20-31; byte 28 flags (bit 0 own start, bit 3 deleted);
//   32 offset bits 32-46 in bits 0-14, length in bits 15-31; 36 offset bits 0-31;
//   44 ECO bits 0-15, result bits 16-17.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "scid/byte_reader.hpp"
#include "scid/errors.hpp"

namespace scid {

inline constexpr std::size_t kSi4HeaderSize = 182;
inline constexpr std::size_t kSi4EntrySize = 47;
inline constexpr std::size_t kSi5EntrySize = 56;
inline constexpr std::uint16_t kSi4Version = 400;
// The longest game record an index can describe: 17 bits of length.
inline constexpr std::uint32_t kMaxGameRecordLength = 0x1FFFF;

inline constexpr std::string_view kSi4HeaderContext = "en-tête .si4";
inline constexpr std::string_view kSi4EntryContext = "IndexEntry .si4";
inline constexpr std::string_view kSi5EntryContext = "IndexEntry .si5";

struct IndexHeader {
  std::string description;
  std::uint32_t base_type = 0;
  std::uint32_t game_count = 0;
  std::uint32_t auto_load = 0;
  std::uint16_t version = 0;
};

// One game's index data, whichever index format it came from.
struct IndexEntry {
  std::uint64_t offset = 0;  // byte offset of the game record in the game file
  std::uint32_t length = 0;  // length of the game record in bytes
  std::uint32_t white_id = 0;
  std::uint32_t black_id = 0;
  std::uint32_t event_id = 0;
  std::uint32_t site_id = 0;
  std::uint32_t round_id = 0;
  std::uint32_t date = 0;  // year in bits 9-19, month in bits 5-8, day in bits 0-4; 0 = unknown
  std::uint16_t eco = 0;   // 0 = none; 1..65500 encode A00..E99 as (eco - 1) / 131
  std::uint16_t white_elo = 0;
  std::uint16_t black_elo = 0;
  std::uint8_t result = 0;  // 0 unknown, 1 White won, 2 Black won, 3 drawn; others unknown
  bool non_standard_start = false;
  bool deleted = false;

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// Reads the first 182 bytes of a .si4 file (more may be passed; they are not looked at).
[[nodiscard]] std::expected<IndexHeader, ScidHeaderError> parse_si4_header(Bytes data);

// Reads one 47-byte .si4 record (only its first 47 bytes are read). Nothing is checked against
// the name base or the game file: that is the caller's work.
[[nodiscard]] std::expected<IndexEntry, ScidHeaderError> parse_index_entry(Bytes record);

// Reads one 56-byte .si5 record (only its first 56 bytes are read), with the same contract.
[[nodiscard]] std::expected<IndexEntry, ScidHeaderError> parse_si5_index_entry(Bytes record);

}  // namespace scid
