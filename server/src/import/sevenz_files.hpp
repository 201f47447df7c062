// The file operations of the 7z road on Linux: sources and staged copies read in chunks from a
// descriptor that refuses links and special files, and staged copies created new and flushed to
// disk before they count as written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace pellucor::import {

// A regular file opened for reading without following a link and without blocking on a FIFO;
// anything but a regular file is refused with EINVAL.
class ChunkedFile {
 public:
  [[nodiscard]] static std::expected<ChunkedFile, platform::OsError> open(
      const std::filesystem::path& path);
  // The size of the opened file (not of whatever the path names now).
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // At most `buffer.size()` bytes; 0 at the end.
  [[nodiscard]] std::expected<std::size_t, platform::OsError> read(std::span<char> buffer);

 private:
  ChunkedFile(platform::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// A file that must be new (O_EXCL, no link followed, 0600). `finish` flushes it to disk and
// closes it; a file dropped without `finish` is closed and left for the caller to clear.
class NewSyncedFile {
 public:
  [[nodiscard]] static std::expected<NewSyncedFile, platform::OsError> create(
      const std::filesystem::path& path);
  [[nodiscard]] std::expected<void, platform::OsError> write(std::span<const char> bytes);
  [[nodiscard]] std::expected<void, platform::OsError> finish();

 private:
  explicit NewSyncedFile(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

}  // namespace pellucor::import
