// A ZIP reader that streams from the file instead of holding the archive in memory, for
// archives of hundreds of megabytes (engine packages, release archives): it reads the central
// directory first, then inflates one entry at a time with zlib into the caller's buffer.
//
// Accepted: one disk; ZIP64 end records and extra fields; methods stored (0) and deflate (8);
// no encryption. Every entry is held against its local header (signature, name, method) and,
// once its data are used up, against its CRC-32. The declared uncompressed size is reported but
// not enforced here: the caller decides what a longer or shorter entry means.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"

namespace pellucor::zip {

inline constexpr std::string_view kStreamDamagedFile = "Damaged ZIP file";
inline constexpr std::string_view kStreamMultiPart = "Multi-part ZIP archives are not supported";
inline constexpr std::string_view kStreamDamagedDirectory = "Damaged ZIP directory";
inline constexpr std::string_view kStreamDamagedEntry = "Damaged ZIP entry";
inline constexpr std::string_view kStreamEncrypted =
    "Password-protected ZIP files must be unzipped first";
inline constexpr std::string_view kStreamUnsupportedEntry = "Unsupported ZIP entry";
inline constexpr std::string_view kStreamDamagedLocalHeader = "Damaged ZIP local header";
inline constexpr std::string_view kStreamCorruptCompression = "Corrupt ZIP compression";
inline constexpr std::string_view kStreamIntegrityFailed = "ZIP integrity check failed";
inline constexpr std::string_view kStreamDamagedData = "Damaged ZIP data";
inline constexpr std::string_view kStreamDirectoryTooLarge = "ZIP directory is too large";

// Most central-directory records, and bytes of them, the reader holds at once; callers apply
// their own lower limits on the entries.
inline constexpr std::uint64_t kStreamMaxEntries = 65'535;
inline constexpr std::uint64_t kStreamMaxDirectoryBytes = 64ULL << 20;

struct StreamEntry {
  std::string stored_name;  // the name's bytes as stored
  std::string name;         // UTF-8, or code page 437 when the stored bytes are not UTF-8
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;  // declared
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;
  std::optional<std::uint32_t> unix_mode{};  // when the entry was made on a Unix host

  [[nodiscard]] bool is_directory() const;
};

class EntryStream;

class StreamReader {
 public:
  // Opens the archive and reads its central directory; refuses what it cannot read.
  [[nodiscard]] static std::expected<StreamReader, std::string> open(
      const std::filesystem::path& path);

  [[nodiscard]] const std::vector<StreamEntry>& entries() const { return entries_; }
  // Checks the entry's local header and positions a stream at its data. The stream reads
  // through this reader's file: the reader must outlive it.
  [[nodiscard]] std::expected<EntryStream, std::string> open_entry(std::size_t index) const;

 private:
  StreamReader() = default;
  platform::UniqueFd fd_;
  std::uint64_t file_size_ = 0;
  std::uint64_t directory_offset_ = 0;
  std::vector<StreamEntry> entries_;
  friend class EntryStream;
};

// The decompressed bytes of one entry, read in bounded chunks.
class EntryStream {
 public:
  EntryStream(EntryStream&&) noexcept;
  EntryStream& operator=(EntryStream&&) noexcept;
  ~EntryStream();

  // Fills up to `buffer.size()` bytes; 0 means the entry ended (its CRC-32 then checked when
  // the length matched the declaration). Errors carry the reader's texts.
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> buffer);

  struct State;

 private:
  friend class StreamReader;
  explicit EntryStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pellucor::zip
