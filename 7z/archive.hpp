// Opening a 7z archive: the 32-byte signature header, the start header (or the search for the
// end header when it was never written), the next header, and decoding an encoded header.
//
// Signature header, little-endian: 6 bytes 37 7A BC AF 27 1C; major version (must be 0); minor
// version; CRC-32 of the next 20 bytes; next-header offset (u64, from byte 32); next-header
// size (u64); CRC-32 of the next header (u32). The next header is a plain header (kHeader) or a
// streams-info record (kEncodedHeader) whose first block decodes to the plain header. Both are
// at most 16 MiB and are parsed from memory.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "7z/error.hpp"
#include "7z/io.hpp"
#include "7z/model.hpp"

namespace sevenz {

inline constexpr std::uint64_t kSignatureHeaderSize = 32;
inline constexpr std::uint64_t kMaxNextHeaderSize = 16ull << 20;
inline constexpr std::uint64_t kMaxDecodedHeaderSize = 16ull << 20;
// The end-header search looks at the last MiB of the file, and gives up after this many
// candidates that parse without entries or this many decoded header bytes in total.
inline constexpr std::uint64_t kEndHeaderSearchWindow = 1ull << 20;
inline constexpr std::uint32_t kMaxEndHeaderCandidates = 64;
inline constexpr std::uint64_t kMaxEndHeaderSearchBytes = 64ull << 20;

[[nodiscard]] std::expected<SevenZArchive, SevenZError> open_7z_archive(
    const ArchiveFilePtr& file, std::span<const std::uint8_t> password);

[[nodiscard]] std::expected<SevenZArchive, SevenZError> find_end_header(
    const ArchiveFilePtr& file, std::uint64_t file_length, std::span<const std::uint8_t> password);

// `decoded_bytes`, when given, receives the header bytes read and decoded.
[[nodiscard]] std::expected<SevenZArchive, SevenZError> read_next_header(
    const ArchiveFilePtr& file, const StartHeader& start_header,
    std::span<const std::uint8_t> password, bool check_crc, std::uint64_t* decoded_bytes = nullptr);

[[nodiscard]] std::expected<StartHeader, SevenZError> read_start_header(const ArchiveFile& file,
                                                                        std::uint32_t expected_crc);

// The reader of an encoded header's decoded bytes, and their declared size.
[[nodiscard]] std::expected<std::pair<ReaderPtr, std::uint64_t>, SevenZError> decode_encoded_header(
    const ArchiveFilePtr& file, const SevenZArchive& archive,
    std::span<const std::uint8_t> password);

// A block's coders as a single chain from its first packed stream, each over the previous.
// `multi_stream_error` is the error a coder with other than one input and one output gets.
[[nodiscard]] std::expected<ReaderPtr, SevenZError> build_chain(
    ReaderPtr input, const SevenZBlock& block, std::span<const std::uint8_t> password,
    std::uint32_t thread_count, const SevenZError& multi_stream_error);

}  // namespace sevenz
