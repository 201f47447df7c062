// The import's in-memory ZIP reader: takes the PGN members out of a whole ZIP archive held in
// memory. It accepts only what the import needs: one disk, no ZIP64, at most 1,000 directory
// entries, members stored or deflated and not encrypted, at most 64 MiB of PGN text in all.
// Every member it takes is held against its local header, its declared size and its CRC-32;
// members that are not PGN files (and macOS metadata) are passed over without being read.
//
// The end record is searched from the end of the file within the last 22 + 65,535 bytes, and
// only a signature whose comment length ends the record exactly at the end of the file counts,
// so a signature inside a comment is passed over. The central directory must fill the space
// between its offset and the end record exactly. Data descriptors are neither required nor read:
// sizes and CRC-32 come from the central directory, so members written to a pipe (flag bit 3,
// zero sizes in the local header) and ZIP64 fields in a local header alone are read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::zip {

inline constexpr std::uint64_t kMaxZipBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPgnMemberBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxZipEntries = 1000;

inline constexpr std::string_view kZipTooLarge = "ZIP exceeds 64 MiB";
inline constexpr std::string_view kDamagedZipFile = "Damaged ZIP file";
inline constexpr std::string_view kMultiPartOrZip64 =
    "Multi-part and ZIP64 archives are not supported";
inline constexpr std::string_view kTooManyEntries = "ZIP exceeds 1,000 entries";
inline constexpr std::string_view kDamagedDirectory = "Damaged ZIP directory";
inline constexpr std::string_view kDamagedEntry = "Damaged ZIP entry";
inline constexpr std::string_view kDamagedFilename = "Damaged ZIP filename";
inline constexpr std::string_view kPasswordProtected =
    "Password-protected ZIP files must be unzipped first";
inline constexpr std::string_view kUnsupportedEntry = "Unsupported ZIP entry";
inline constexpr std::string_view kPgnsTooLarge = "Uncompressed PGNs exceed 64 MiB";
inline constexpr std::string_view kDamagedLocalHeader = "Damaged ZIP local header";
inline constexpr std::string_view kDamagedData = "Damaged ZIP data";
inline constexpr std::string_view kCorruptCompression = "Corrupt ZIP compression";
inline constexpr std::string_view kIntegrityFailed = "ZIP integrity check failed";
inline constexpr std::string_view kNoPgnFiles =
    "ZIP contains no PGN files or has an invalid directory";

// One PGN text of an import job: the member's path as stored (UTF-8, invalid sequences replaced;
// empty for a plain PGN file) and its uncompressed bytes.
struct PgnMember {
  std::string name;
  std::string bytes;
};

// The PGN members of a ZIP archive in central-directory order, or the first refusal's text.
[[nodiscard]] std::expected<std::vector<PgnMember>, std::string> read_pgn_zip(
    std::string_view bytes);

// The CRC-32 of ZIP, gzip and zlib; the empty input gives 0.
[[nodiscard]] std::uint32_t crc32_ieee(std::string_view bytes);

// The little-endian field at `offset`, or "Damaged ZIP directory" when it does not lie wholly
// inside `bytes`.
[[nodiscard]] std::expected<std::uint16_t, std::string> read_zip_u16(std::string_view bytes,
                                                                     std::uint64_t offset);
[[nodiscard]] std::expected<std::uint32_t, std::string> read_zip_u32(std::string_view bytes,
                                                                     std::uint64_t offset);

}  // namespace pellucor::zip
