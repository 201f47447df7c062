// Opening a 7z archive and reading its next header.
#include "7z/archive.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "7z/coders.hpp"
#include "7z/header.hpp"
#include "7z/try.hpp"

namespace sevenz {
namespace {

// Compared with the file's first six bytes in open_7z_archive; on a mismatch the six bytes
// actually read go into the bad-signature error.
constexpr std::array<std::uint8_t, 6> kSignature = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
// The 20-byte start header follows the six signature bytes, two version bytes and the four-byte
// start-header CRC (6 + 2 + 4 = 12), so it ends at byte 32, the signature header's size.
constexpr std::uint64_t kStartHeaderPosition = 12;
constexpr const char* kUnableToGuessEndHeader =
    "Start header corrupt and unable to guess end header";
constexpr const char* kNextHeaderOffsetOutOfRange = "next header offset out of range";
constexpr const char* kDecodedHeaderTooLarge = "Pellucor: decoded 7z header exceeds 16 MiB";
constexpr const char* kNoHeader = "Broken or unsupported archive: no Header";
constexpr const char* kNoBlocks = "no blocks, can't read encoded header";
constexpr const char* kNoPackedStreams = "no packed streams, can't read encoded header";
constexpr const char* kMultiStreamNotYet = "Multi input/output stream coders are not yet supported";

// Builds the value from p[7] down to p[0], so p[0] lands in the lowest byte: bytes 01 00 00 00 00
// 00 00 00 give 1.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Wraps the file's size error as a SevenZError so callers can use SZ_TRY on it.
std::expected<std::uint64_t, SevenZError> file_length(const ArchiveFile& file) {
  auto size = file.size();
  if (!size) return std::unexpected(SevenZError::io(size.error()));
  return *size;
}

SevenZError eof() { return SevenZError::io(IoError::unexpected_eof(kFailedToFillWholeBuffer)); }

// Parses a plain header held in memory: the leading kHeader byte is checked and skipped, and the
// cursor and the length limit cover only the bytes after it. An empty span is reported as an
// end-of-file error.
std::expected<void, SevenZError> parse_plain(std::span<const std::uint8_t> bytes,
                                             SevenZArchive& archive) {
  if (bytes.empty()) return std::unexpected(eof());
  if (bytes[0] != kHeader) return std::unexpected(SevenZError::other(kNoHeader));
  HeaderCursor cursor(bytes.subspan(1));
  return read_archive_header(cursor, archive, bytes.size() - 1);
}

}  // namespace

// Starts at the coder whose index is the first packed-stream index, wraps `input` in it, then
// follows the bind pair whose out_index names that coder to the next one. It stops when no such
// pair exists, when an index passes the coder count, or after coders.size() steps, so a cyclic
// bind-pair list cannot loop forever. memory_used_kb carries the running total so each build_coder
// checks the limit against all coders built so far.
std::expected<ReaderPtr, SevenZError> build_chain(ReaderPtr input, const SevenZBlock& block,
                                                  std::span<const std::uint8_t> password,
                                                  std::uint32_t thread_count,
                                                  const SevenZError& multi_stream_error) {
  if (block.coders.empty() || block.packed_streams.empty()) return input;
  std::uint64_t memory_used_kb = 0;
  std::uint64_t current = block.packed_streams[0];
  for (std::size_t step = 0; step < block.coders.size(); ++step) {
    if (current >= block.coders.size()) break;
    const SevenZCoder& coder = block.coders[current];
    if (coder.num_in_streams != 1 || coder.num_out_streams != 1) {
      return std::unexpected(multi_stream_error);
    }
    // A coder with no listed unpack size is built with size 0.
    std::uint64_t size = current < block.unpack_sizes.size() ? block.unpack_sizes[current] : 0;
    SZ_TRY(decoder, build_coder(std::move(input), size, coder, password, kMemoryLimitKb,
                                thread_count, &memory_used_kb));
    input = std::move(decoder);
    auto pair = std::find_if(block.bind_pairs.begin(), block.bind_pairs.end(),
                             [&](const BindPair& p) { return p.out_index == current; });
    if (pair == block.bind_pairs.end()) break;
    current = pair->in_index;
  }
  return input;
}

std::expected<StartHeader, SevenZError> read_start_header(const ArchiveFile& file,
                                                          std::uint32_t expected_crc) {
  // Three fields: next-header offset (8 bytes), next-header size (8) and next-header CRC (4).
  std::array<std::uint8_t, 20> bytes{};
  auto read = read_exact_at(file, kStartHeaderPosition, bytes);
  if (!read) return std::unexpected(SevenZError::io(read.error()));
  // The CRC covers all 20 bytes and is checked before any field is decoded, so a damaged offset or
  // size is never used.
  if (crc32_update(0, bytes) != expected_crc) {
    return std::unexpected(SevenZError::checksum_verification_failed());
  }
  return StartHeader{le64(bytes.data()), le64(bytes.data() + 8), le32(bytes.data() + 16)};
}

// Decodes only the first block from the first packed stream. pack_pos counts from the end of the
// signature header, so the data starts at pack_pos + 32, and the overflow check turns an absurd
// pack_pos into an error. The chain is built with one thread.
std::expected<std::pair<ReaderPtr, std::uint64_t>, SevenZError> decode_encoded_header(
    const ArchiveFilePtr& file, const SevenZArchive& archive,
    std::span<const std::uint8_t> password) {
  if (archive.blocks.empty()) return std::unexpected(SevenZError::other(kNoBlocks));
  std::uint64_t base = 0;
  if (__builtin_add_overflow(archive.pack_pos, kSignatureHeaderSize, &base)) {
    return std::unexpected(SevenZError::other(kPackPositionOutOfRange));
  }
  if (archive.pack_sizes.empty()) return std::unexpected(SevenZError::other(kNoPackedStreams));
  const SevenZBlock& block = archive.blocks[0];
  ReaderPtr input = make_limited_input(file, base, archive.pack_sizes[0]);
  SZ_TRY(reader,
         build_chain(std::move(input), block, password, 1, SevenZError::other(kMultiStreamNotYet)));
  std::uint64_t size = block.main_unpack_size();
  // Wrapping the reader means a CRC mismatch surfaces while the caller reads the decoded bytes,
  // checked over main_unpack_size bytes.
  if (block.has_crc) reader = std::make_unique<CrcReader>(std::move(reader), block.crc, size);
  return std::pair<ReaderPtr, std::uint64_t>(std::move(reader), size);
}

// Checks the declared size and offset, reads the raw next header and optionally checks its CRC.
// Then it either parses it as a plain header, or parses it as streams info, decodes the first
// block and parses the result as a plain header. decoded_bytes ends up holding the raw size, plus
// the decoded size on the encoded path.
std::expected<SevenZArchive, SevenZError> read_next_header(const ArchiveFilePtr& file,
                                                           const StartHeader& start_header,
                                                           std::span<const std::uint8_t> password,
                                                           bool check_crc,
                                                           std::uint64_t* decoded_bytes) {
  SZ_TRY(length, file_length(*file));
  // Checked before the buffer is allocated, so a size larger than 16 MiB or than the whole file
  // never reaches the allocation.
  if (start_header.next_header_size > kMaxNextHeaderSize ||
      start_header.next_header_size > length) {
    return std::unexpected(SevenZError::other("Cannot handle next_header_size " +
                                              std::to_string(start_header.next_header_size)));
  }
  std::uint64_t offset = 0;
  // The offset is relative to byte 32: offset 100 means file position 132. Only the start is
  // compared with the length here; a header running past the end fails in read_exact_at.
  if (__builtin_add_overflow(start_header.next_header_offset, kSignatureHeaderSize, &offset) ||
      offset > length) {
    return std::unexpected(SevenZError::other(kNextHeaderOffsetOutOfRange));
  }
  std::vector<std::uint8_t> bytes(start_header.next_header_size);
  auto read = read_exact_at(*file, offset, bytes);
  if (!read) return std::unexpected(SevenZError::io(read.error()));
  if (decoded_bytes != nullptr) *decoded_bytes = bytes.size();
  if (check_crc && crc32_update(0, bytes) != start_header.next_header_crc) {
    return std::unexpected(SevenZError::next_header_crc_mismatch());
  }
  // A zero-size next header can pass the checks above and is reported as an end-of-file error.
  if (bytes.empty()) return std::unexpected(eof());

  SevenZArchive archive;
  if (bytes[0] == kHeader) {
    SZ_CHECK(parse_plain(bytes, archive));
    return archive;
  }
  if (bytes[0] != kEncodedHeader) return std::unexpected(SevenZError::other(kNoHeader));

  HeaderCursor cursor{std::span<const std::uint8_t>(bytes).subspan(1)};
  if (auto info = read_streams_info(cursor, archive, bytes.size()); !info) {
    // These counts describe the streams of the header itself, not the archive's entries.
    const SevenZError& e = info.error();
    // An error for exceeding an item cap is turned into a generic error with the same text; any
    // other error passes through unchanged.
    return std::unexpected(e.over_item_cap() ? SevenZError::other(e.text()) : e);
  }
  SZ_TRY(decoded, decode_encoded_header(file, archive, password));
  auto& [reader, size] = decoded;
  // The declared size is checked before reserve, so a header declaring 20 MiB is refused without
  // allocating.
  if (size > kMaxDecodedHeaderSize) {
    return std::unexpected(SevenZError::other(kDecodedHeaderTooLarge));
  }
  // The decoded header replaces the encoded one in the same buffer.
  bytes.clear();
  bytes.reserve(size);
  auto decoded_read = read_to_end(*reader, bytes, size);
  // With a password, a failed or short decode is reported as a possibly wrong password; without
  // one, as a plain I/O error.
  auto decode_failure = [&](IoError error) {
    return password.empty() ? SevenZError::io(std::move(error))
                            : SevenZError::maybe_bad_password(std::move(error));
  };
  if (!decoded_read) return std::unexpected(decode_failure(decoded_read.error()));
  if (bytes.size() < size) {
    return std::unexpected(decode_failure(IoError::unexpected_eof(kFailedToFillWholeBuffer)));
  }
  if (decoded_bytes != nullptr) *decoded_bytes += bytes.size();
  // Drops the streams info parsed from the encoded header, so the decoded plain header is parsed
  // into a fresh archive.
  archive = SevenZArchive{};
  SZ_CHECK(parse_plain(bytes, archive));
  return archive;
}

// Called when the start header was never written. It scans the last MiB backwards for kHeader or
// kEncodedHeader bytes. Each hit is tried as a next header starting there and running to the end
// of the file, with the CRC unchecked, and the first one that yields entries wins.
std::expected<SevenZArchive, SevenZError> find_end_header(const ArchiveFilePtr& file,
                                                          std::uint64_t length,
                                                          std::span<const std::uint8_t> password) {
  const std::uint64_t current = kStartHeaderPosition;
  // For a 3 MiB file the window starts 1 MiB before the end; for a 100-byte file it starts at 12.
  const std::uint64_t lowest =
      length < current + kEndHeaderSearchWindow ? current : length - kEndHeaderSearchWindow;
  // The window covers [lowest, length - 1), so the last byte is excluded; at length 100 it is 87
  // bytes, positions 12 to 98.
  if (length < 1 || lowest >= length - 1) {
    return std::unexpected(SevenZError::other(kUnableToGuessEndHeader));
  }
  // The window is read once; the search then looks at it byte by byte from the end.
  std::vector<std::uint8_t> window(length - 1 - lowest);
  auto read = read_exact_at(*file, lowest, window);
  if (!read) return std::unexpected(SevenZError::io(read.error()));
  std::uint32_t candidates = 0;
  std::uint64_t searched_bytes = 0;
  for (std::uint64_t i = window.size(); i > 0; --i) {
    const std::uint64_t position = lowest + i - 1;
    const std::uint8_t byte = window[i - 1];
    // A header cannot start inside the 32-byte signature header, so positions below 32 are
    // skipped.
    if ((byte != kHeader && byte != kEncodedHeader) || position < current + 20) continue;
    // The counter is incremented before the test, so the 65th candidate stops the search; the byte
    // total is tested before the next candidate's bytes are added.
    if (++candidates > kMaxEndHeaderCandidates || searched_bytes > kMaxEndHeaderSearchBytes) {
      break;
    }
    // Offset position - 32 maps back to `position` in read_next_header; the size reaches the end
    // of the file, and the CRC field is unused because the check is off.
    StartHeader start{position - (current + 20), length - position, 0};
    std::uint64_t decoded = 0;
    // A candidate that returns an error ends the whole search with that error.
    SZ_TRY(archive, read_next_header(file, start, password, false, &decoded));
    searched_bytes += decoded;
    // A candidate that parses but holds no entries does not stop the search.
    if (!archive.entries.empty()) return archive;
  }
  return std::unexpected(SevenZError::other(kUnableToGuessEndHeader));
}

std::expected<SevenZArchive, SevenZError> open_7z_archive(const ArchiveFilePtr& file,
                                                          std::span<const std::uint8_t> password) {
  SZ_TRY(length, file_length(*file));
  std::array<std::uint8_t, 12> head{};
  // The six signature bytes are read on their own, so a file shorter than 12 bytes that is not a
  // 7z archive still gets a signature error showing the bytes read.
  auto signature = read_exact_at(*file, 0, std::span(head).first(6));
  if (!signature) return std::unexpected(SevenZError::io(signature.error()));
  if (!std::equal(kSignature.begin(), kSignature.end(), head.begin())) {
    std::array<std::uint8_t, 6> got{};
    std::copy_n(head.begin(), 6, got.begin());
    return std::unexpected(SevenZError::bad_signature(got));
  }
  auto rest = read_exact_at(*file, 6, std::span(head).subspan(6));
  if (!rest) return std::unexpected(SevenZError::io(rest.error()));
  // Only the major version is checked; the minor version appears only in the error.
  if (head[6] != 0) return std::unexpected(SevenZError::unsupported_version(head[6], head[7]));
  const std::uint32_t start_crc = le32(head.data() + 8);
  // The end-header search is used only when both the start-header CRC and all 20 start-header
  // bytes are zero. A zero CRC over non-zero bytes goes through normal CRC verification.
  if (start_crc == 0) {
    std::array<std::uint8_t, 20> start{};
    auto got = read_exact_at(*file, kStartHeaderPosition, start);
    if (!got) return std::unexpected(SevenZError::io(got.error()));
    if (std::all_of(start.begin(), start.end(), [](std::uint8_t b) { return b == 0; })) {
      return find_end_header(file, length, password);
    }
  }
  SZ_TRY(start_header, read_start_header(*file, start_crc));
  return read_next_header(file, start_header, password, true);
}

}  // namespace sevenz
