// The ZIP format facts and entry-name rules that every ZIP reader of the service shares: the
// record signatures, sizes and flag bits, little-endian field access with bounds checks, the
// decoding of stored names, and the tests on names (macOS metadata members, folder entries,
// names that would leave an extraction folder, Unix file types).
//
// Both readers apply the same decisions to the same bytes: the import's in-memory reader, which
// takes PGN members out of a whole archive in memory, and the engine packages' streaming reader,
// which writes members to disk. What each does with a decision (pass over, refuse, which text)
// stays with the reader.
//
// ZIP layout used here (all numbers little-endian):
//   local file header  (30 bytes)  sig 0x04034b50, version needed u16 @4, flags u16 @6,
//                                   method u16 @8, time/date @10, crc32 @14, compressed @18,
//                                   uncompressed @22, name length u16 @26, extra length u16 @28
//   central header     (46 bytes)  sig 0x02014b50, made by u16 @4, needed u16 @6, flags u16 @8,
//                                   method u16 @10, time/date @12, crc32 @16, compressed @20,
//                                   uncompressed @24, name u16 @28, extra u16 @30, comment u16
//                                   @32, start disk u16 @34, internal attrs u16 @36, external
//                                   attrs u32 @38, local header offset u32 @42
//   end of central dir (22 bytes)  sig 0x06054b50, this disk u16 @4, directory disk u16 @6,
//                                   entries here u16 @8, entries total u16 @10, size u32 @12,
//                                   offset u32 @16, comment length u16 @20
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellucor::zip {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndOfCentralDirectorySignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;

inline constexpr std::uint64_t kLocalHeaderSize = 30;
inline constexpr std::uint64_t kCentralHeaderSize = 46;
inline constexpr std::uint64_t kEndRecordSize = 22;
inline constexpr std::uint64_t kMaxCommentBytes = 65'535;

// General-purpose flag bits.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr std::uint16_t kFlagUtf8Name = 0x0800;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

// A 16- or 32-bit field holding this value says "see the ZIP64 record".
inline constexpr std::uint16_t kZip64Marker16 = 0xFFFF;
inline constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;

// Host system of "version made by" (high byte) whose external attributes carry a Unix mode.
inline constexpr std::uint8_t kHostUnix = 3;

// The little-endian field at `offset`, or nothing when it does not lie wholly inside `bytes`
// (overflowing offsets included).
[[nodiscard]] std::optional<std::uint16_t> load_u16(std::string_view bytes, std::uint64_t offset);
[[nodiscard]] std::optional<std::uint32_t> load_u32(std::string_view bytes, std::uint64_t offset);

// The offset of the end record in `bytes`, the end of a file: the first offset from the end,
// within the largest comment's reach, that holds the signature and whose comment ends exactly at
// the end of `bytes`. Nothing when none does.
[[nodiscard]] std::optional<std::uint64_t> find_end_record(std::string_view bytes);

// Bit 0 (traditional PKWARE encryption) or bit 6 (strong encryption).
[[nodiscard]] constexpr bool is_encrypted(std::uint16_t flags) {
  return (flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0;
}

// A stored name as UTF-8 text, every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string decode_name_utf8_replacing(std::string_view stored);
// A stored name as the format defines it: UTF-8 when it is valid UTF-8 (or flag 11 says so and it
// is valid), otherwise code page 437.
[[nodiscard]] std::string decode_name_utf8_or_cp437(std::string_view stored);

// Every backslash turned into a forward slash.
[[nodiscard]] std::string normalize_separators(std::string_view name);

// A folder entry: the stored name ends with '/' or '\'.
[[nodiscard]] bool is_directory_name(std::string_view stored);

// Metadata that macOS's archiver adds beside real members: names beginning "__MACOSX/" (exact
// case), and any '/'-separated part beginning "._" (AppleDouble resource forks).
[[nodiscard]] bool is_macos_metadata_prefix(std::string_view name);
[[nodiscard]] bool has_dot_underscore_part(std::string_view name);

// The name, lower-cased in ASCII, ends in ".pgn".
[[nodiscard]] bool has_pgn_extension(std::string_view name);

enum class NameSafety : std::uint8_t {
  safe,
  // Begins with '/', holds ':' or a control code point (below 32, or 127 to 159), or has a
  // non-empty '/'-separated component that is "." or ".." or ends with a space or a dot.
  unsafe_entry,
  // Read as a path it has a root or more parent steps than names before them.
  unsafe_path,
};

// The rules, in this order, on a name whose separators were normalised (decoded UTF-8 text).
// Empty components ("bin//x") are allowed. Duplicate names are the caller's concern.
[[nodiscard]] NameSafety check_extraction_name(std::string_view normalized);

// The Unix mode of an entry whose "version made by" names a Unix host (its external attributes'
// high 16 bits), else nothing.
[[nodiscard]] std::optional<std::uint32_t> unix_mode(std::uint16_t version_made_by,
                                                     std::uint32_t external_attributes);
// No mode, file type 0, a regular file or a folder; links, devices, FIFOs and sockets are not.
[[nodiscard]] bool unix_file_type_allowed(std::optional<std::uint32_t> mode);

}  // namespace pellucor::zip
