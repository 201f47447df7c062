// The header records of a 7z archive: pack info, unpack info (blocks), sub-streams, files info,
// and the stream map derived from them.
#include "7z/header.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "7z/try.hpp"

namespace sevenz {
namespace {

// These texts become the quoted payload of `Other` errors, so each one shows up word for word in
// the error's text form.
constexpr const char* kAdditionalStreamsUnsupported = "Additional streams unsupported";
constexpr const char* kCoderStreamCountsExceed = "coder stream counts exceed available input";
constexpr const char* kAlternativeMethods =
    "Alternative methods are unsupported, please report. The reference implementation doesn't "
    "support them either.";
constexpr const char* kTotalOutputZero = "Total output streams can't be 0";
constexpr const char* kBindPairOutOfRange = "bind pair references an out-of-range stream";
constexpr const char* kInputsBelowBindPairs =
    "Total input streams can't be less than the number of bind pairs";
constexpr const char* kNoUnboundInput = "Couldn't find stream's bind pair index";
constexpr const char* kTotalUnpackStreams = "total unpack streams exceeds available input";
constexpr const char* kSubStreamSumOverflow = "sub-stream size sum overflow";
constexpr const char* kSubStreamSumExceeds =
    "sum of unpack sizes of block exceeds total unpack size";
constexpr const char* kEmptyStreamFirst =
    "Header format error: kEmptyStream must appear before kEmptyFile";
constexpr const char* kExternalNames = "Not implemented:external != 0";
constexpr const char* kNamesLengthInvalid = "file names length invalid";
constexpr const char* kStartPosUnsupported = "kStartPos is unsupported, please report";
constexpr const char* kLoneSurrogate = "invalid utf-16: lone surrogate found";
constexpr const char* kErrorParsingNames = "Error parsing file names";
constexpr const char* kStreamsWithoutSubStreams =
    "Archive contains file with streams but no subStreamsInfo";
constexpr const char* kMoreStreamedFiles = "Archive declares more streamed files than sub-streams";
constexpr const char* kPackStreamsBeyond =
    "block references pack streams beyond the available pack sizes";
constexpr const char* kSubStreamIndexOverflow = "sub-stream index overflow";
constexpr const char* kPackOffsetOverflow = "pack stream offset overflow";
constexpr const char* kTooFewBlocks = "Too few blocks in archive";
constexpr const char* kPackIndexBeyond = "block references a pack stream index beyond pack_sizes";
constexpr const char* kBlockSpanOverflow = "block file span overflow";
constexpr const char* kBlockMoreSubStreams =
    "block declares more sub-streams than the archive has files";
// A block whose sub-streams are not all claimed by entries would hide data from the walk.

SevenZError eof_error() {
  // A cursor that runs past the end reports the same I/O error as a read-exactly that comes up
  // short: UnexpectedEof with "failed to fill whole buffer".
  return SevenZError::io(IoError::unexpected_eof(kFailedToFillWholeBuffer));
}

// A declared count of entries, blocks, pack streams or sub-streams. The cap comes first, so that
// an archive with too many entries is told so whatever the size of its header.
std::expected<void, SevenZError> check_item_count(std::string_view name, std::uint64_t count,
                                                  std::uint64_t budget) {
  if (count > kMaxHeaderItems) {
    return std::unexpected(item_cap_exceeded(name, count, kMaxHeaderItems));
  }
  if (count > budget) return std::unexpected(budget_exceeded(name, count, budget));
  return {};
}

// Returns true on wraparound, and writes the wrapped sum to `out` whatever the result. Passing the
// same variable as `a` and `out` therefore accumulates in place.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}

// The record must list pack_pos and a count first, then an optional kSize list, then an optional
// kCRC list, in that order, and finally kEnd. Any other byte in the place of the next expected id
// becomes BadTerminatedPackInfo carrying that byte.
std::expected<void, SevenZError> read_pack_info(HeaderCursor& c, SevenZArchive& a,
                                                std::uint64_t budget) {
  SZ_TRY(pack_pos, read_7z_number(c));
  SZ_TRY(count, read_7z_number(c));
  SZ_CHECK(check_item_count("num pack streams", count, budget));
  a.pack_pos = pack_pos;
  SZ_TRY(id, c.read_byte());
  // The previous sizes are cleared only when kSize is present. Without it, `pack_sizes` keeps
  // whatever it held before.
  if (id == kSize) {
    a.pack_sizes.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
      SZ_TRY(size, read_7z_number(c));
      a.pack_sizes.push_back(size);
    }
    SZ_TRY(next, c.read_byte());
    id = next;
  }
  if (id == kCRC) {
    SZ_TRY(defined, read_bit_vector(c, count));
    a.pack_crcs.assign(count, 0);
    for (std::uint64_t i = 0; i < count; ++i) {
      // An undefined pack CRC keeps the 0 from `assign`, and only `pack_crc_defined` tells it
      // apart from a real CRC of 0.
      if (!defined.contains(i)) continue;
      SZ_TRY(crc, c.read_u32());
      a.pack_crcs[i] = crc;
    }
    a.pack_crc_defined = std::move(defined);
    SZ_TRY(next, c.read_byte());
    id = next;
  }
  if (id != kEnd) return std::unexpected(SevenZError::bad_terminated_pack_info(id));
  return {};
}

// The flags byte holds the id length in its low nibble. Bit 0x10 means explicit stream counts
// follow, bit 0x20 means properties follow, and bit 0x80 is rejected. Without 0x10 the coder keeps
// the stream counts it was default-constructed with.
std::expected<SevenZBlock, SevenZError> read_block(HeaderCursor& c, std::uint64_t budget) {
  SevenZBlock block;
  SZ_TRY(num_coders, read_7z_number(c));
  // The number of coders is bounded both by the input budget and by `kMaxCodersPerBlock`,
  // whichever is smaller.
  std::uint64_t coder_limit = std::min(budget, kMaxCodersPerBlock);
  if (num_coders > coder_limit) {
    return std::unexpected(budget_exceeded("num coders", num_coders, coder_limit));
  }
  for (std::uint64_t i = 0; i < num_coders; ++i) {
    SevenZCoder coder;
    SZ_TRY(flags, c.read_byte());
    // The low nibble allows an id of up to 15 bytes; `read_bytes` fails if the header holds fewer
    // bytes than that.
    coder.id_size = flags & 0x0F;
    SZ_TRY(id, c.read_bytes(coder.id_size));
    std::copy(id.begin(), id.end(), coder.method_id);
    if ((flags & 0x10) != 0) {
      SZ_TRY(in, read_7z_number(c));
      SZ_TRY(out, read_7z_number(c));
      coder.num_in_streams = in;
      coder.num_out_streams = out;
    }
    // The running totals are checked after every coder, both for wraparound and against the
    // budget, so huge stream counts fail before any bind pair is read.
    if (add_overflows(block.total_in_streams, coder.num_in_streams, block.total_in_streams) ||
        add_overflows(block.total_out_streams, coder.num_out_streams, block.total_out_streams) ||
        block.total_in_streams > budget || block.total_out_streams > budget) {
      return std::unexpected(SevenZError::other(kCoderStreamCountsExceed));
    }
    if ((flags & 0x20) != 0) {
      SZ_TRY(size, read_7z_number(c));
      if (size > budget) return std::unexpected(budget_exceeded("properties size", size, budget));
      SZ_TRY(props, c.read_bytes(size));
      coder.properties.assign(props.begin(), props.end());
    }
    block.coders.push_back(std::move(coder));
    // The coder is already pushed when this fails, but the error discards the whole block.
    if ((flags & 0x80) != 0) return std::unexpected(SevenZError::other(kAlternativeMethods));
  }
  if (block.total_out_streams == 0) return std::unexpected(SevenZError::other(kTotalOutputZero));
  // A block with N outputs has N−1 bind pairs. Each pair ties one input to one output, and both
  // indices must be inside the block's totals.
  for (std::uint64_t i = 0; i + 1 < block.total_out_streams; ++i) {
    SZ_TRY(in_index, read_7z_number(c));
    SZ_TRY(out_index, read_7z_number(c));
    if (in_index >= block.total_in_streams || out_index >= block.total_out_streams) {
      return std::unexpected(SevenZError::other(kBindPairOutOfRange));
    }
    block.bind_pairs.push_back({in_index, out_index});
  }
  // The inputs left unbound after the bind pairs are the packed streams, so there must be at least
  // as many inputs as pairs.
  if (block.total_in_streams < block.bind_pairs.size()) {
    return std::unexpected(SevenZError::other(kInputsBelowBindPairs));
  }
  std::uint64_t num_packed = block.total_in_streams - block.bind_pairs.size();
  // A single packed stream is not listed in the header; it is the lowest-numbered input that no
  // bind pair names. For example, with two 1-in/1-out coders there are 2 inputs and 1 pair, so the
  // input the pair does not name is the packed stream.
  if (num_packed == 1) {
    BitSet bound(block.total_in_streams);
    for (const BindPair& pair : block.bind_pairs) bound.insert(pair.in_index);
    std::optional<std::uint64_t> free_input;
    for (std::uint64_t i = 0; i < block.total_in_streams; ++i) {
      if (!bound.contains(i)) {
        free_input = i;
        break;
      }
    }
    if (!free_input) return std::unexpected(SevenZError::other(kNoUnboundInput));
    block.packed_streams.push_back(*free_input);
  } else {
    // With zero or several packed streams, the header lists their input indices explicitly, and as
    // many are read as there are unbound inputs; zero packed streams reads nothing.
    for (std::uint64_t i = 0; i < num_packed; ++i) {
      SZ_TRY(index, read_7z_number(c));
      block.packed_streams.push_back(index);
    }
  }
  return block;
}

// The expected order is kFolder, the block count, an external byte that must be 0, the blocks,
// kCodersUnPackSize, then all unpack sizes, an optional kCRC section and kEnd. The archive's
// blocks are replaced only when everything has parsed.
std::expected<void, SevenZError> read_unpack_info(HeaderCursor& c, SevenZArchive& a,
                                                  std::uint64_t budget) {
  SZ_TRY(id, c.read_byte());
  if (id != kFolder) {
    return std::unexpected(SevenZError::other("Expected kFolder, got " + std::to_string(id)));
  }
  SZ_TRY(num_blocks, read_7z_number(c));
  SZ_CHECK(check_item_count("num blocks", num_blocks, budget));
  SZ_TRY(external, c.read_byte());
  if (external != 0) return std::unexpected(SevenZError::external_unsupported());
  std::vector<SevenZBlock> blocks;
  for (std::uint64_t i = 0; i < num_blocks; ++i) {
    SZ_TRY(block, read_block(c, budget));
    blocks.push_back(std::move(block));
  }
  SZ_TRY(sizes_id, c.read_byte());
  if (sizes_id != kCodersUnPackSize) {
    return std::unexpected(
        SevenZError::other("Expected kCodersUnpackSize, got " + std::to_string(sizes_id)));
  }
  // The unpack sizes come after all blocks, one size per output stream, block by block in order.
  for (SevenZBlock& block : blocks) {
    for (std::uint64_t i = 0; i < block.total_out_streams; ++i) {
      SZ_TRY(size, read_7z_number(c));
      block.unpack_sizes.push_back(size);
    }
  }
  SZ_TRY(next, c.read_byte());
  // A block whose bit is clear gets `has_crc` false and keeps its previous `crc` value.
  if (next == kCRC) {
    SZ_TRY(defined, read_bit_vector(c, blocks.size()));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      blocks[i].has_crc = defined.contains(i);
      if (!blocks[i].has_crc) continue;
      SZ_TRY(crc, c.read_u32());
      blocks[i].crc = crc;
    }
    SZ_TRY(after, c.read_byte());
    next = after;
  }
  if (next != kEnd) return std::unexpected(SevenZError::bad_terminated_unpack_info());
  a.blocks = std::move(blocks);
  return {};
}

std::expected<void, SevenZError> read_sub_streams_info(HeaderCursor& c, SevenZArchive& a,
                                                       std::uint64_t budget) {
  // Without kNumUnPackStream every block counts as one sub-stream, so `total` starts at the number
  // of blocks.
  for (SevenZBlock& block : a.blocks) block.num_unpack_sub_streams = 1;
  SZ_TRY(id, c.read_byte());
  std::uint64_t total = a.blocks.size();
  if (id == kNumUnPackStream) {
    total = 0;
    for (SevenZBlock& block : a.blocks) {
      SZ_TRY(count, read_7z_number(c));
      SZ_CHECK(check_item_count("numStreams", count, budget));
      block.num_unpack_sub_streams = count;
      total += count;  // at most 1000 blocks of at most 1000: no overflow
      if (total > budget) return std::unexpected(SevenZError::other(kTotalUnpackStreams));
    }
    SZ_TRY(next, c.read_byte());
    id = next;
  }
  SubStreamsInfo info;
  info.unpack_sizes.assign(total, 0);
  info.crcs.assign(total, 0);
  info.has_crc = BitSet(total);

  std::size_t index = 0;
  // For a block with n sub-streams only n−1 sizes are stored; the last size is the main unpack
  // size minus their sum. For example, a main size of 100 with stored sizes 30 and 50 gives 30, 50
  // and 20. Blocks with no sub-streams read nothing.
  if (id == kSize) {
    for (const SevenZBlock& block : a.blocks) {
      if (block.num_unpack_sub_streams == 0) continue;
      std::uint64_t sum = 0;
      // The loop starts at 1, so a single-stream block reads no sizes and its one sub-stream is
      // the whole main size.
      for (std::uint64_t j = 1; j < block.num_unpack_sub_streams; ++j) {
        SZ_TRY(size, read_7z_number(c));
        if (add_overflows(sum, size, sum)) {
          return std::unexpected(SevenZError::other(kSubStreamSumOverflow));
        }
        info.unpack_sizes[index++] = size;
      }
      std::uint64_t main = block.main_unpack_size();
      if (sum > main) return std::unexpected(SevenZError::other(kSubStreamSumExceeds));
      // This cannot underflow, because the check just above rejects any sum larger than the main
      // size.
      info.unpack_sizes[index++] = main - sum;
    }
    SZ_TRY(next, c.read_byte());
    id = next;
  } else {
    // Without kSize, each block that has any sub-streams writes its main unpack size into the next
    // single slot.
    for (const SevenZBlock& block : a.blocks) {
      if (block.num_unpack_sub_streams == 0) continue;
      info.unpack_sizes[index++] = block.main_unpack_size();
    }
  }

  // Digests are listed only for sub-streams that cannot reuse a block CRC. A block with exactly
  // one sub-stream and a block CRC is left out of the count.
  std::uint64_t num_digests = 0;
  for (const SevenZBlock& block : a.blocks) {
    if (block.num_unpack_sub_streams == 1 && block.has_crc) continue;
    num_digests += block.num_unpack_sub_streams;
  }
  if (id == kCRC) {
    SZ_TRY(defined, read_bit_vector(c, num_digests));
    std::vector<std::uint64_t> digests(num_digests, 0);
    for (std::uint64_t i = 0; i < num_digests; ++i) {
      if (!defined.contains(i)) continue;
      SZ_TRY(crc, c.read_u32());
      digests[i] = crc;
    }
    std::size_t stream = 0;
    std::size_t digest = 0;
    for (const SevenZBlock& block : a.blocks) {
      // A block with one sub-stream and a block CRC takes that CRC as its sub-stream CRC and uses
      // no digest slot. This happens only inside the kCRC branch; without kCRC no sub-stream is
      // marked as having a CRC.
      if (block.num_unpack_sub_streams == 1 && block.has_crc) {
        info.crcs[stream] = block.crc;
        info.has_crc.insert(stream);
        ++stream;
        continue;
      }
      // `stream` moves over every sub-stream in order, while `digest` moves only over the ones
      // that have a slot in the digest list.
      for (std::uint64_t j = 0; j < block.num_unpack_sub_streams; ++j, ++stream, ++digest) {
        info.crcs[stream] = digests[digest];
        if (defined.contains(digest)) {
          info.has_crc.insert(stream);
        } else {
          info.has_crc.remove(stream);
        }
      }
    }
    SZ_TRY(next, c.read_byte());
    id = next;
  }
  if (id != kEnd) return std::unexpected(SevenZError::bad_terminated_sub_streams_info());
  a.sub_streams = std::move(info);
  return {};
}

// Encodes one code point as one to four UTF-8 bytes according to its range. For example, 0xE9
// becomes 0xC3 0xA9. The callers in this file never pass a value above 0x10FFFF, since a surrogate
// pair tops out there, and no path returns an error.
std::expected<void, SevenZError> append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return {};
}

// The names are UTF-16LE strings, each ended by a zero unit, laid end to end over `name_bytes`.
// The last name may end at the limit without a terminator. The number of names must equal the
// number of entries exactly.
std::expected<void, SevenZError> read_names(HeaderCursor& c, std::vector<SevenZEntry>& entries,
                                            std::uint64_t name_bytes) {
  std::uint64_t consumed = 0;
  std::size_t count = 0;
  auto read_unit = [&]() -> std::expected<std::uint16_t, SevenZError> {
    SZ_TRY(bytes, c.read_bytes(2));
    consumed += 2;
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  };
  while (consumed < name_bytes) {
    std::string name;
    while (consumed < name_bytes) {
      SZ_TRY(unit, read_unit());
      // A zero unit ends the current name, so two zeros in a row give an empty name to the next
      // entry.
      if (unit == 0) break;
      std::uint32_t cp = unit;
      // A low surrogate found before any high surrogate is rejected.
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return std::unexpected(SevenZError::other(kLoneSurrogate));
      }
      // A high surrogate must be followed, within the name bytes, by a low surrogate.
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (consumed >= name_bytes) return std::unexpected(SevenZError::other(kLoneSurrogate));
        SZ_TRY(low, read_unit());
        if (low < 0xDC00 || low > 0xDFFF) {
          return std::unexpected(SevenZError::other(kLoneSurrogate));
        }
        // For example, the pair 0xD801 0xDC37 gives 0x10000 + (0x1 << 10) + 0x37, which is
        // 0x10437.
        cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
      }
      SZ_CHECK(append_utf8(name, cp));
    }
    // More names than entries is an error, and it is caught before the extra name is stored.
    if (count >= entries.size()) return std::unexpected(SevenZError::other(kErrorParsingNames));
    entries[count++].name = std::move(name);
  }
  if (count != entries.size()) return std::unexpected(SevenZError::other(kErrorParsingNames));
  return {};
}

enum class TimeField { kCreation, kAccess, kModified };

// Reads a defined-bit vector, then an external byte that must be 0, then one little-endian u64 for
// each defined entry, in entry order. Undefined entries get the flag false and a time of 0.
std::expected<void, SevenZError> read_times(HeaderCursor& c, std::vector<SevenZEntry>& entries,
                                            const char* name, TimeField field) {
  SZ_TRY(defined, read_bit_vector(c, entries.size()));
  SZ_TRY(external, c.read_byte());
  if (external != 0) {
    return std::unexpected(SevenZError::other(
        std::string(name) + " Unimplemented:external=" + std::to_string(external)));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bool has = defined.contains(i);
    std::uint64_t value = 0;
    if (has) {
      SZ_TRY(v, c.read_u64());
      value = v;
    }
    SevenZEntry& e = entries[i];
    switch (field) {
      case TimeField::kCreation:
        e.has_creation_time = has;
        e.creation_time = value;
        break;
      case TimeField::kAccess:
        e.has_access_time = has;
        e.access_time = value;
        break;
      case TimeField::kModified:
        e.has_last_modified_time = has;
        e.last_modified_time = value;
        break;
    }
  }
  return {};
}

// Each property is a type byte followed by a size, until kEnd. The entries then take their sizes
// and CRCs from the sub-streams in order, and `build_stream_map` runs last. That means the streams
// info must already have been parsed into `a`.
std::expected<void, SevenZError> read_files_info(HeaderCursor& c, SevenZArchive& a,
                                                 std::uint64_t budget) {
  SZ_TRY(num_files, read_7z_number(c));
  SZ_CHECK(check_item_count("num files", num_files, budget));
  std::vector<SevenZEntry> entries(num_files);
  std::optional<BitSet> empty_stream;
  std::optional<BitSet> empty_file;
  std::optional<BitSet> anti;
  for (;;) {
    SZ_TRY(type, c.read_byte());
    if (type == kEnd) break;
    SZ_TRY(size, read_7z_number(c));
    switch (type) {
      // kEmptyStream has one bit for every file, and a set bit means the entry has no data stream.
      case kEmptyStream: {
        SZ_TRY(bits, read_bits(c, num_files));
        empty_stream = std::move(bits);
        break;
      }
      case kEmptyFile:
      case kAnti: {
        // kEmptyFile and kAnti hold one bit for each entry that kEmptyStream marked, which is why
        // they can only be read after it.
        if (!empty_stream) return std::unexpected(SevenZError::other(kEmptyStreamFirst));
        SZ_TRY(bits, read_bits(c, empty_stream->count()));
        (type == kEmptyFile ? empty_file : anti) = std::move(bits);
        break;
      }
      case kName: {
        SZ_TRY(external, c.read_byte());
        if (external != 0) return std::unexpected(SevenZError::other(kExternalNames));
        // The size includes the external byte, so the name bytes (size − 1) must be an even count
        // of UTF-16 units. For example, a size of 9 gives 8 bytes, which is 4 units; an even size
        // is rejected.
        if (size % 2 == 0) return std::unexpected(SevenZError::other(kNamesLengthInvalid));
        if (size > budget) {
          return std::unexpected(budget_exceeded("file names length", size, budget));
        }
        SZ_CHECK(read_names(c, entries, size - 1));
        break;
      }
      case kCTime:
        SZ_CHECK(read_times(c, entries, "kCTime", TimeField::kCreation));
        break;
      case kATime:
        SZ_CHECK(read_times(c, entries, "kATime", TimeField::kAccess));
        break;
      case kMTime:
        SZ_CHECK(read_times(c, entries, "kMTime", TimeField::kModified));
        break;
      case kWinAttributes: {
        SZ_TRY(defined, read_bit_vector(c, num_files));
        SZ_TRY(external, c.read_byte());
        if (external != 0) {
          return std::unexpected(SevenZError::other("kWinAttributes Unimplemented:external=" +
                                                    std::to_string(external)));
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
          entries[i].has_windows_attributes = defined.contains(i);
          entries[i].windows_attributes = 0;
          if (!defined.contains(i)) continue;
          SZ_TRY(attributes, c.read_u32());
          entries[i].windows_attributes = attributes;
        }
        break;
      }
      case kStartPos:
        return std::unexpected(SevenZError::other(kStartPosUnsupported));
      // Unknown property types are skipped by their declared size, after the same budget check as
      // other sizes.
      default:
        if (size > budget) {
          return std::unexpected(budget_exceeded("files-info property size", size, budget));
        }
        c.skip(size);
        break;
    }
  }

  // `empty_index` counts only empty-stream entries, because the kEmptyFile and kAnti bits are
  // indexed among those entries alone. `stream_index` counts streamed entries, which take
  // sub-streams in order.
  std::uint64_t empty_index = 0;
  std::uint64_t stream_index = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SevenZEntry& e = entries[i];
    // With no kEmptyStream property at all, every entry has a stream and so needs a sub-stream of
    // its own.
    if (!empty_stream || !empty_stream->contains(i)) {
      e.has_stream = true;
      if (!a.sub_streams) return std::unexpected(SevenZError::other(kStreamsWithoutSubStreams));
      const SubStreamsInfo& info = *a.sub_streams;
      if (stream_index >= info.unpack_sizes.size() || stream_index >= info.crcs.size()) {
        return std::unexpected(SevenZError::other(kMoreStreamedFiles));
      }
      e.size = info.unpack_sizes[stream_index];
      e.crc = info.crcs[stream_index];
      e.has_crc = info.has_crc.contains(stream_index);
      e.is_directory = false;
      e.is_anti_item = false;
      ++stream_index;
    } else {
      e.has_stream = false;
      e.size = 0;
      e.has_crc = false;
      // An empty-stream entry is a directory unless kEmptyFile marks it; with no kEmptyFile
      // property, every such entry is a directory.
      e.is_directory = !(empty_file && empty_file->contains(empty_index));
      e.is_anti_item = anti && anti->contains(empty_index);
      ++empty_index;
    }
  }
  a.entries = std::move(entries);
  return build_stream_map(a);
}

}  // namespace

// Scans from the highest output index down, so the highest-numbered output that no bind pair names
// is returned. The result is nullopt only when every output is bound.
std::optional<std::uint64_t> SevenZBlock::find_unbound_out_stream() const {
  BitSet bound(total_out_streams);
  for (const BindPair& pair : bind_pairs) bound.insert(pair.out_index);
  for (std::uint64_t i = total_out_streams; i > 0; --i) {
    if (!bound.contains(i - 1)) return i - 1;
  }
  return std::nullopt;
}

// Returns 0 when there is no unbound output or the block has no size listed for it.
std::uint64_t SevenZBlock::main_unpack_size() const {
  auto out = find_unbound_out_stream();
  if (!out || *out >= unpack_sizes.size()) return 0;
  return unpack_sizes[*out];
}

// Counts the members by adding up the set bits of every word.
std::uint64_t BitSet::count() const {
  std::uint64_t n = 0;
  for (std::uint64_t w : words_) n += static_cast<std::uint64_t>(__builtin_popcountll(w));
  return n;
}

// On failure the position is clamped to the end, so every later read fails as well.
std::expected<std::uint8_t, SevenZError> HeaderCursor::read_byte() {
  if (position_ >= bytes_.size()) {
    position_ = bytes_.size();
    return std::unexpected(eof_error());
  }
  return bytes_[position_++];
}

std::expected<std::span<const std::uint8_t>, SevenZError> HeaderCursor::read_bytes(
    std::uint64_t n) {
  // Comparing `n` with the remaining byte count, rather than adding it to the position, keeps a
  // huge `n` from wrapping the sum.
  if (position_ > bytes_.size() || n > bytes_.size() - position_) {
    position_ = bytes_.size();
    return std::unexpected(eof_error());
  }
  auto out = bytes_.subspan(position_, n);
  position_ += n;
  return out;
}

// Little-endian: the first byte is the lowest byte of the value.
std::expected<std::uint32_t, SevenZError> HeaderCursor::read_u32() {
  SZ_TRY(b, read_bytes(4));
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// Builds the value from the last byte to the first, so b[0] ends up as the lowest byte, which is
// little-endian.
std::expected<std::uint64_t, SevenZError> HeaderCursor::read_u64() {
  SZ_TRY(b, read_bytes(8));
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// Each leading 1 bit of the first byte, counted from the top, adds one following byte to the
// value, lowest byte first. The first byte's bits below the first 0 become the top part. For
// example, 0x81 0x23 reads as 0x123.
std::expected<std::uint64_t, SevenZError> read_7z_number(HeaderCursor& c) {
  SZ_TRY(first, c.read_byte());
  std::uint8_t mask = 0x80;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if ((first & mask) == 0) {
      std::uint64_t high = first & (mask - 1u);
      return value | (high << (8 * i));
    }
    SZ_TRY(b, c.read_byte());
    value |= static_cast<std::uint64_t>(b) << (8 * i);
    mask >>= 1;
  }
  // Reached only when all eight high bits of the first byte are set; the value then comes entirely
  // from the eight following bytes.
  return value;
}

// The set needs ceil(n/8) bytes, for example 2 bytes when n is 9; the bits of each byte are read
// most significant first.
std::expected<BitSet, SevenZError> read_bits(HeaderCursor& c, std::uint64_t n) {
  // Reading the bytes first bounds the set by the header's size.
  SZ_TRY(bytes, c.read_bytes(n / 8 + (n % 8 != 0 ? 1 : 0)));
  BitSet set(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // For example, the byte 0xA0 with n = 3 gives the set {0, 2}.
    if ((bytes[i / 8] >> (7 - i % 8)) & 1) set.insert(i);
  }
  return set;
}

// A nonzero first byte means every element is defined and no bit bytes follow; a zero first byte
// means an explicit bit list follows.
std::expected<BitSet, SevenZError> read_bit_vector(HeaderCursor& c, std::uint64_t n) {
  SZ_TRY(all_defined, c.read_byte());
  if (all_defined == 0) return read_bits(c, n);
  BitSet set(n);
  for (std::uint64_t i = 0; i < n; ++i) set.insert(i);
  return set;
}

// The pack info, unpack info and sub-streams records are each optional, but they may only appear
// in this order before kEnd.
std::expected<void, SevenZError> read_streams_info(HeaderCursor& c, SevenZArchive& a,
                                                   std::uint64_t budget) {
  SZ_TRY(id, c.read_byte());
  if (id == kPackInfo) {
    SZ_CHECK(read_pack_info(c, a, budget));
    SZ_TRY(next, c.read_byte());
    id = next;
  }
  if (id == kUnPackInfo) {
    SZ_CHECK(read_unpack_info(c, a, budget));
    SZ_TRY(next, c.read_byte());
    id = next;
  }
  if (id == kSubStreamsInfo) {
    SZ_CHECK(read_sub_streams_info(c, a, budget));
    SZ_TRY(next, c.read_byte());
    id = next;
  }
  if (id != kEnd) return std::unexpected(SevenZError::bad_terminated_streams_info(id));
  return {};
}

// Archive properties are skipped by size until a zero type byte. Additional streams are rejected.
// The main streams info and files info follow, optional and in this order, before kEnd.
std::expected<void, SevenZError> read_archive_header(HeaderCursor& c, SevenZArchive& a,
                                                     std::uint64_t budget) {
  SZ_TRY(id, c.read_byte());
  if (id == kArchiveProperties) {
    for (;;) {
      SZ_TRY(type, c.read_byte());
      if (type == 0) break;
      SZ_TRY(size, read_7z_number(c));
      if (size > budget) return std::unexpected(budget_exceeded("propertySize", size, budget));
      c.skip(size);
    }
    SZ_TRY(next, c.read_byte());
    id = next;
  }
  if (id == kAdditionalStreamsInfo) {
    return std::unexpected(SevenZError::other(kAdditionalStreamsUnsupported));
  }
  if (id == kMainStreamsInfo) {
    SZ_CHECK(read_streams_info(c, a, budget));
    SZ_TRY(next, c.read_byte());
    id = next;
  }
  if (id == kFilesInfo) {
    SZ_CHECK(read_files_info(c, a, budget));
    SZ_TRY(next, c.read_byte());
    id = next;
  }
  if (id != kEnd) return std::unexpected(SevenZError::bad_terminated_header(id));
  return {};
}

// Derives, from the parsed blocks, pack sizes and entries, each block's first pack stream, first
// sub-stream and first entry, the offsets of the pack streams, and the block of each entry. The
// archive's map is replaced only when every check passes.
std::expected<void, SevenZError> build_stream_map(SevenZArchive& a) {
  StreamMap map;
  const std::size_t num_blocks = a.blocks.size();
  map.block_first_pack_stream.assign(num_blocks, 0);
  map.block_first_sub_stream.assign(num_blocks, 0);
  map.block_first_entry.assign(num_blocks, 0);
  map.pack_stream_offsets.assign(a.pack_sizes.size(), 0);
  map.entry_block.assign(a.entries.size(), std::nullopt);

  // For example, blocks with 1, 4 and 1 packed streams start at pack streams 0, 1 and 5, which
  // needs at least 6 pack sizes.
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < num_blocks; ++i) {
    map.block_first_pack_stream[i] = running;
    running += a.blocks[i].packed_streams.size();
    if (running > a.pack_sizes.size()) {
      return std::unexpected(SevenZError::other(kPackStreamsBeyond));
    }
  }
  running = 0;
  for (std::size_t i = 0; i < num_blocks; ++i) {
    map.block_first_sub_stream[i] = running;
    if (add_overflows(running, a.blocks[i].num_unpack_sub_streams, running)) {
      return std::unexpected(SevenZError::other(kSubStreamIndexOverflow));
    }
  }
  running = 0;
  // The offsets are running sums starting at 0; for example, sizes 10, 20 and 5 give offsets 0, 10
  // and 30.
  for (std::size_t p = 0; p < a.pack_sizes.size(); ++p) {
    map.pack_stream_offsets[p] = running;
    if (add_overflows(running, a.pack_sizes[p], running)) {
      return std::unexpected(SevenZError::other(kPackOffsetOverflow));
    }
  }

  // Walks the entries and hands each streamed entry to the current block until that block has used
  // all its sub-streams. For example, with entries (dir, A, B, C) and blocks of 2 and 1
  // sub-streams, A and B go to block 0, which starts at entry 1, and C goes to block 1, which
  // starts at entry 3.
  std::vector<std::uint64_t> streamed_in_block(num_blocks, 0);
  std::size_t current = 0;
  std::uint64_t index_in_block = 0;
  for (std::size_t k = 0; k < a.entries.size(); ++k) {
    SevenZEntry& e = a.entries[k];
    // Stream-less entries between blocks belong to no block and keep a nullopt block. Inside a
    // block that is still open they are assigned to it.
    if (!e.has_stream && index_in_block == 0) continue;
    if (index_in_block == 0) {
      // Blocks with no sub-streams are passed over, and each is given the current entry as its
      // first entry.
      for (;;) {
        if (current >= num_blocks) return std::unexpected(SevenZError::other(kTooFewBlocks));
        map.block_first_entry[current] = k;
        if (a.blocks[current].num_unpack_sub_streams != 0) break;
        ++current;
      }
    }
    map.entry_block[k] = current;
    if (!e.has_stream) continue;
    if (index_in_block == 0) {
      std::uint64_t first_pack = map.block_first_pack_stream[current];
      if (first_pack >= a.pack_sizes.size()) {
        return std::unexpected(SevenZError::other(kPackIndexBeyond));
      }
      // Only a block's first streamed entry records a compressed size, which is the size of the
      // block's first pack stream.
      e.compressed_size = a.pack_sizes[first_pack];
    }
    ++streamed_in_block[current];
    if (++index_in_block >= a.blocks[current].num_unpack_sub_streams) {
      ++current;
      index_in_block = 0;
    }
  }
  // Every block must fit inside the entries from its first entry onward, and must have had exactly
  // as many streamed entries as it has sub-streams. A block the walk never reached has a count of
  // 0 and fails here unless it has no sub-streams.
  for (std::size_t i = 0; i < num_blocks; ++i) {
    std::uint64_t end = 0;
    if (add_overflows(map.block_first_entry[i], a.blocks[i].num_unpack_sub_streams, end)) {
      return std::unexpected(SevenZError::other(kBlockSpanOverflow));
    }
    if (end > a.entries.size()) return std::unexpected(SevenZError::other(kBlockMoreSubStreams));
    if (streamed_in_block[i] != a.blocks[i].num_unpack_sub_streams) {
      return std::unexpected(SevenZError::other(kUnreachedSubStreams));
    }
  }
  a.stream_map = std::move(map);
  return {};
}

}  // namespace sevenz
