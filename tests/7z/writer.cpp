// A small 7z writer for tests.
#include "writer.hpp"

#include <zlib.h>

namespace sevenz::testing {

// Standard CRC-32 through zlib, started from 0; the size is cast to uInt, the length type of
// zlib's call.
std::uint32_t crc32_of(const std::vector<std::uint8_t>& bytes) {
  return static_cast<std::uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// For 100 no extra byte is needed and the single byte is 0x64; for 300 one extra byte is needed,
// the first byte is 0x80 | (300 >> 8) = 0x81 and 0x2C follows.
void put_number(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // First byte: n leading ones, then the high bits; n little-endian bytes follow.
  for (int n = 0; n < 8; ++n) {
    // A value fits n extra bytes when it is below 2^(7(n+1)), because the first byte keeps 7-n
    // free bits after its n ones; n goes up to 7, whose first byte is 0xFE.
    if (value < (std::uint64_t{1} << (7 * (n + 1)))) {
      // 0xFF00 >> n, cut to a byte, gives n leading ones: n = 1 gives 0x80, n = 3 gives 0xE0.
      std::uint8_t first = static_cast<std::uint8_t>(0xFF00 >> n);
      first = static_cast<std::uint8_t>(first | (value >> (8 * n)));
      out.push_back(first);
      for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
      return;
    }
  }
  // Values of 2^56 and above take the marker 0xFF and all eight bytes.
  out.push_back(0xFF);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

namespace {

// Fixed-width little-endian writers for the start record and the CRC fields.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Every nested section closes with a 0x00 byte, and the block list and sub-stream data are written
// only when there is at least one block; the entry list only when there is at least one entry.
std::vector<std::uint8_t> header_bytes(const TestArchive& a) {
  std::vector<std::uint8_t> h = {0x01};
  if (!a.blocks.empty()) {
    h.push_back(0x04);
    h.push_back(0x06);
    // Writes 0 as the position of the packed data, then the number of packed streams, one per
    // block.
    put_number(h, 0);
    put_number(h, a.blocks.size());
    h.push_back(0x09);
    // One packed size per block, in block order, the same order in which archive_bytes
    // concatenates the packed bytes.
    for (const auto& b : a.blocks) put_number(h, b.packed.size());
    h.push_back(0x00);
    h.push_back(0x07);
    h.push_back(0x0B);
    put_number(h, a.blocks.size());
    h.push_back(0x00);
    for (const auto& b : a.blocks) {
      put_number(h, b.coders.size());
      for (const auto& c : b.coders) {
        // Flag byte: the low bits hold the id length, 0x10 marks a coder whose input and output
        // counts are written, and 0x20 marks one with properties.
        std::uint8_t flags = static_cast<std::uint8_t>(c.id.size());
        if (c.num_in != 1 || c.num_out != 1) flags |= 0x10;
        if (!c.properties.empty()) flags |= 0x20;
        h.push_back(flags);
        h.insert(h.end(), c.id.begin(), c.id.end());
        if (flags & 0x10) {
          put_number(h, c.num_in);
          put_number(h, c.num_out);
        }
        if (flags & 0x20) {
          put_number(h, c.properties.size());
          h.insert(h.end(), c.properties.begin(), c.properties.end());
        }
      }
      // Chain: the input of coder i is fed by the output of coder i+1.
      for (std::size_t i = 0; i + 1 < b.coders.size(); ++i) {
        // A block of k coders gets k-1 index pairs, none for a single coder.
        put_number(h, i);
        put_number(h, i + 1);
      }
    }
    h.push_back(0x0C);
    for (const auto& b : a.blocks) {
      // Sizes come one per coder output for every block, in order, with no count before them, so
      // unpack_sizes must hold exactly that many.
      for (std::uint64_t s : b.unpack_sizes) put_number(h, s);
    }
    bool any_crc = false;
    for (const auto& b : a.blocks) any_crc = any_crc || b.crc.has_value();
    if (any_crc) {
      h.push_back(0x0A);
      h.push_back(0x00);
      std::uint8_t bits = 0;
      std::vector<std::uint8_t> bytes;
      for (std::size_t i = 0; i < a.blocks.size(); ++i) {
        // Defined-CRC flags are packed most significant bit first, eight blocks per byte: three
        // blocks with CRCs on the first and third give 0xA0; only the defined CRCs follow the bit
        // vector.
        if (a.blocks[i].crc) bits |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        if (i % 8 == 7 || i + 1 == a.blocks.size()) {
          bytes.push_back(bits);
          bits = 0;
        }
      }
      h.insert(h.end(), bytes.begin(), bytes.end());
      for (const auto& b : a.blocks) {
        if (b.crc) put_u32(h, *b.crc);
      }
    }
    h.push_back(0x00);
    // Sub-streams: counts, sizes of the streamed entries, their CRCs.
    h.push_back(0x08);
    std::vector<std::uint64_t> counts = a.sub_stream_counts;
    // Without explicit counts each block holds one stream.
    if (counts.empty()) counts.assign(a.blocks.size(), 1);
    h.push_back(0x0D);
    for (std::uint64_t n : counts) put_number(h, n);
    std::vector<const TestEntry*> streamed;
    for (const auto& e : a.entries) {
      if (e.has_stream) streamed.push_back(&e);
    }
    h.push_back(0x09);
    std::size_t s = 0;
    for (std::uint64_t n : counts) {
      // For a block of n streams only n-1 sizes are written and the last entry's size is left out,
      // yet s still steps over that entry: with counts {3} and streamed entries of 10, 20 and 30
      // bytes, only 10 and 20 are written. A count of 0 consumes no entry.
      for (std::uint64_t j = 0; j + 1 < n && s < streamed.size(); ++j) {
        put_number(h, streamed[s++]->size);
      }
      if (n > 0) ++s;
    }
    bool any_entry_crc = false;
    for (const auto* e : streamed) any_entry_crc = any_entry_crc || e->crc.has_value();
    if (any_entry_crc) {
      h.push_back(0x0A);
      h.push_back(0x01);  // all defined
      std::uint64_t total = 0;
      for (std::uint64_t n : counts) total += n;
      // With the all-defined flag one CRC goes out per counted stream; a stream beyond the
      // streamed entries, or an entry without a CRC, gets 0.
      for (std::uint64_t i = 0; i < total; ++i) {
        put_u32(h, i < streamed.size() ? streamed[i]->crc.value_or(0) : 0);
      }
    }
    h.push_back(0x00);
    h.push_back(0x00);
  }
  if (!a.entries.empty()) {
    h.push_back(0x05);
    put_number(h, a.entries.size());
    bool any_empty = false;
    for (const auto& e : a.entries) any_empty = any_empty || !e.has_stream;
    if (any_empty) {
      // One bit per entry, most significant first, set for entries without data; ten entries need
      // two bytes.
      std::vector<std::uint8_t> bits((a.entries.size() + 7) / 8, 0);
      for (std::size_t i = 0; i < a.entries.size(); ++i) {
        if (!a.entries[i].has_stream) bits[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      }
      h.push_back(0x0E);
      put_number(h, bits.size());
      h.insert(h.end(), bits.begin(), bits.end());
    }
    // Names start with a 0x00 byte; each name's bytes are widened to 16-bit little-endian units
    // and closed by a zero unit, so "ab" adds 61 00 62 00 00 00.
    std::vector<std::uint8_t> names = {0x00};
    for (const auto& e : a.entries) {
      for (char c : e.name) {
        names.push_back(static_cast<std::uint8_t>(c));
        names.push_back(0);
      }
      names.push_back(0);
      names.push_back(0);
    }
    h.push_back(0x11);
    put_number(h, names.size());
    h.insert(h.end(), names.begin(), names.end());
    h.push_back(0x00);
  }
  // The outer 0x00 ends the header; an archive with no blocks and no entries gives just 01 00.
  h.push_back(0x00);
  return h;
}

// Lays out the eight fixed leading bytes, the CRC of the 20-byte start record, the record
// (next-header offset counted from the end of the start header, its size, its CRC), the packed
// data and the next header; with 100 packed bytes the next header starts at byte 132.
std::vector<std::uint8_t> archive_bytes(const std::vector<std::uint8_t>& packed,
                                        const std::vector<std::uint8_t>& next_header) {
  std::vector<std::uint8_t> out = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04};
  std::vector<std::uint8_t> start;
  put_u64(start, packed.size());
  put_u64(start, next_header.size());
  put_u32(start, crc32_of(next_header));
  // The start CRC covers the record only, so it is computed once the record is complete.
  put_u32(out, crc32_of(start));
  out.insert(out.end(), start.begin(), start.end());
  out.insert(out.end(), packed.begin(), packed.end());
  out.insert(out.end(), next_header.begin(), next_header.end());
  return out;
}

std::vector<std::uint8_t> archive_bytes(const TestArchive& a) {
  std::vector<std::uint8_t> packed;
  for (const auto& b : a.blocks) packed.insert(packed.end(), b.packed.begin(), b.packed.end());
  return archive_bytes(packed, header_bytes(a));
}

void fix_crcs(std::vector<std::uint8_t>& archive) {
  // Reads a little-endian u64 at a byte offset of the archive.
  auto u64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | archive[at + static_cast<std::size_t>(i)];
    return v;
  };
  // The stored offset counts from byte 32, the end of the start header; the next-header CRC is
  // rewritten only when offset and size fall inside the archive.
  std::uint64_t offset = u64(12) + 32;
  std::uint64_t size = u64(20);
  if (offset + size <= archive.size()) {
    std::vector<std::uint8_t> next(archive.begin() + static_cast<long>(offset),
                                   archive.begin() + static_cast<long>(offset + size));
    std::uint32_t crc = crc32_of(next);
    for (int i = 0; i < 4; ++i)
      archive[28 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  // The start CRC over bytes 12 to 31 comes last, because those bytes include the next-header CRC
  // just written.
  std::vector<std::uint8_t> start(archive.begin() + 12, archive.begin() + 32);
  std::uint32_t crc = crc32_of(start);
  for (int i = 0; i < 4; ++i)
    archive[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
}

}  // namespace sevenz::testing
