// Decoding of Scid index headers and records.
#include "scid/index.hpp"

#include <algorithm>
#include <array>

namespace scid {
namespace {

constexpr std::array<std::uint8_t, 8> kSi4Magic = {'S', 'c', 'i', 'd', '.', 's', 'i', 0};
constexpr std::size_t kDescriptionSize = 108;
constexpr std::size_t kFlagNameCount = 6;
constexpr std::size_t kFlagNameSize = 9;

// Assembles four bytes as a little-endian word without any bounds check, so the caller must make
// sure bytes at through at + 3 exist; the 56-byte check in parse_si5_index_entry covers every
// offset used there, the highest being 44 + 3 = 47.
std::uint32_t le32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

std::expected<IndexHeader, ScidHeaderError> parse_si4_header(Bytes data) {
  const auto truncated = [] {
    return std::unexpected(ScidHeaderError::truncated(kSi4HeaderContext));
  };
  // Data shorter than the magic reports truncation rather than bad magic; from eight bytes on,
  // wrong bytes report bad magic before any length is checked.
  if (data.size() < kSi4Magic.size()) return truncated();
  if (!std::equal(kSi4Magic.begin(), kSi4Magic.end(), data.begin())) {
    return std::unexpected(ScidHeaderError::bad_magic());
  }
  // Bytes 8 to 16 hold the version, base type and game count (2 + 4 + 3 bytes), so this one check
  // covers the three unchecked dereferences that follow.
  if (data.size() < 17) return truncated();
  IndexHeader header;
  ScidByteReader at8(data, 8);
  header.version = *at8.read_u16_be();
  header.base_type = *at8.read_u32_be();
  header.game_count = *at8.read_u24_be();
  // A second reader starts at 17 because the remaining fields are checked one by one as they are
  // read.
  ScidByteReader reader(data, 17);
  auto auto_load = reader.read_u24_be();
  if (!auto_load) return truncated();
  header.auto_load = *auto_load;
  auto description = reader.read_fixed_string(kDescriptionSize);
  if (!description) return truncated();
  header.description = std::move(*description);
  // The version is checked only after the description is read, so a header that is both short and
  // of another version reports truncation.
  if (header.version != kSi4Version) {
    return std::unexpected(ScidHeaderError::unsupported_version(header.version));
  }
  // The six 9-byte names end the header at 128 + 54 = 182 bytes; they are skipped only to prove
  // that the bytes exist.
  for (std::size_t i = 0; i < kFlagNameCount; ++i) {
    if (!reader.skip(kFlagNameSize)) return truncated();
  }
  return header;
}

std::expected<IndexEntry, ScidHeaderError> parse_index_entry(Bytes record) {
  if (record.size() < kSi4EntrySize) {
    return std::unexpected(ScidHeaderError::truncated(kSi4EntryContext));
  }
  // The size is checked once above, so every read below is in bounds.
  ScidByteReader r(record);
  IndexEntry e;
  e.offset = *r.read_u32_be();
  const std::uint32_t length_low = *r.read_u16_be();
  const std::uint8_t length_high = *r.read_u8();
  // Only bit 7 of the high byte is kept, as bit 16: low 0x1234 and high 0x80 give 0x11234.
  e.length = (static_cast<std::uint32_t>(length_high >> 7) << 16) | length_low;
  (void)r.read_u8();
  const std::uint8_t flags = *r.read_u8();
  e.non_standard_start = (flags & 0x01) != 0;
  e.deleted = (flags & 0x08) != 0;
  const std::uint8_t player_high = *r.read_u8();
  // The high byte was read first, so each id joins its nibble to the next two bytes: 0x31 gives
  // White bits 16-19 = 3 and Black = 1.
  e.white_id = (static_cast<std::uint32_t>(player_high >> 4) << 16) | *r.read_u16_be();
  e.black_id = (static_cast<std::uint32_t>(player_high & 0x0F) << 16) | *r.read_u16_be();
  const std::uint8_t esr_high = *r.read_u8();
  // Example: 0xA6 gives event 5 (bits 5-7), site 1 (bits 2-4) and round 2 (bits 0-1).
  e.event_id = (static_cast<std::uint32_t>(esr_high >> 5) << 16) | *r.read_u16_be();
  e.site_id = (static_cast<std::uint32_t>((esr_high >> 2) & 0x07) << 16) | *r.read_u16_be();
  e.round_id = (static_cast<std::uint32_t>(esr_high & 0x03) << 16) | *r.read_u16_be();
  e.result = static_cast<std::uint8_t>(*r.read_u16_be() >> 12);
  e.eco = *r.read_u16_be();
  // Only 20 bits are kept; the top 12 bits of the word are dropped, and the ratings below keep 12
  // bits.
  e.date = *r.read_u32_be() & 0xFFFFF;
  e.white_elo = *r.read_u16_be() & 0x0FFF;
  e.black_elo = *r.read_u16_be() & 0x0FFF;
  return e;
}

std::expected<IndexEntry, ScidHeaderError> parse_si5_index_entry(Bytes record) {
  if (record.size() < kSi5EntrySize) {
    return std::unexpected(ScidHeaderError::truncated(kSi5EntryContext));
  }
  IndexEntry e;
  e.white_id = le32(record, 0) & 0x0FFFFFFF;
  e.black_id = le32(record, 4) & 0x0FFFFFFF;
  e.event_id = le32(record, 8) & 0x0FFFFFFF;
  e.site_id = le32(record, 12);
  e.round_id = le32(record, 16) & 0x7FFFFFFF;
  const std::uint32_t date_word = le32(record, 20);
  e.date = date_word & 0xFFFFF;
  e.white_elo = static_cast<std::uint16_t>(date_word >> 20);
  e.black_elo = static_cast<std::uint16_t>(le32(record, 24) >> 20);
  const std::uint8_t flags = record[28];
  e.non_standard_start = (flags & 0x01) != 0;
  e.deleted = (flags & 0x08) != 0;
  const std::uint32_t offset_word = le32(record, 32);
  // The length is the top 17 bits, and the low 15 bits become offset bits 32-46: a word of
  // 0x00018003 gives length 3 and 3 << 32 added to the offset.
  e.length = offset_word >> 15;
  e.offset = (static_cast<std::uint64_t>(offset_word & 0x7FFF) << 32) | le32(record, 36);
  const std::uint32_t eco_word = le32(record, 44);
  e.eco = static_cast<std::uint16_t>(eco_word & 0xFFFF);
  // Only two bits are taken, so the result is always 0 to 3 here.
  e.result = static_cast<std::uint8_t>((eco_word >> 16) & 0x03);
  return e;
}

}  // namespace scid
