// Readers of the 7z reader: the reader interface every decoder implements, the archive file
// handle, and the small readers built on them (CRC-verifying, bounded range of the file,
// sequential limited input, empty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "7z/error.hpp"

namespace sevenz {

// A pull reader: `read` fills at most the buffer and returns the count, 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual std::expected<std::size_t, IoError> read(
      std::span<std::uint8_t> buffer) = 0;
};

using ReaderPtr = std::unique_ptr<Reader>;

// Fills the whole buffer or fails with an unexpected-end-of-file error.
[[nodiscard]] std::expected<void, IoError> read_exact(Reader& reader,
                                                      std::span<std::uint8_t> buffer);
// Reads to the end, appending to `out`, but never more than `limit` bytes in total; more data
// than that is left unread.
[[nodiscard]] std::expected<void, IoError> read_to_end(Reader& reader,
                                                       std::vector<std::uint8_t>& out,
                                                       std::uint64_t limit);

// A read-only random-access archive file. Reads are positional, so several readers of one file
// can interleave without disturbing one another.
class ArchiveFile {
 public:
  virtual ~ArchiveFile() = default;
  [[nodiscard]] virtual std::expected<std::uint64_t, IoError> size() const = 0;
  // Reads at most `buffer.size()` bytes at `offset`; 0 at or past the end.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> read_at(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;
};

using ArchiveFilePtr = std::shared_ptr<const ArchiveFile>;

// Opens a file of the file system for reading; the descriptor is closed with the object.
[[nodiscard]] std::expected<ArchiveFilePtr, IoError> open_archive_file(const std::string& path);
// An archive held in memory (tests, fuzzing).
[[nodiscard]] ArchiveFilePtr memory_archive_file(std::vector<std::uint8_t> bytes);

// Fills `buffer` from `offset` or fails with unexpected end of file.
[[nodiscard]] std::expected<void, IoError> read_exact_at(const ArchiveFile& file,
                                                         std::uint64_t offset,
                                                         std::span<std::uint8_t> buffer);

// Standard CRC-32 (zlib) of `bytes`, continuing from `crc`.
[[nodiscard]] std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// Verifies a CRC-32 over the next `expected_size` bytes of `inner`; the read that completes
// them fails with "ChecksumVerificationFailed" on a mismatch. An early end is not reported.
class CrcReader final : public Reader {
 public:
  CrcReader(ReaderPtr inner, std::uint64_t expected_crc, std::uint64_t expected_size)
      : inner_(std::move(inner)), expected_crc_(expected_crc), remaining_(expected_size) {}
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;

 private:
  ReaderPtr inner_;
  std::uint64_t expected_crc_;
  std::uint64_t remaining_;
  std::uint32_t crc_ = 0;
};

// The bytes [start, end) of the archive file, read from `start`.
class BoundedFileReader final : public Reader {
 public:
  BoundedFileReader(ArchiveFilePtr file, std::uint64_t start, std::uint64_t end)
      : file_(std::move(file)), position_(start), end_(end) {}
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;

 private:
  ArchiveFilePtr file_;
  std::uint64_t position_;
  std::uint64_t end_;
};

// The plain input of a chain: the file read sequentially from `start`, at most `limit` bytes.
// (The same as a bounded reader; positional reads make the single seek implicit.)
[[nodiscard]] ReaderPtr make_limited_input(ArchiveFilePtr file, std::uint64_t start,
                                           std::uint64_t limit);

class EmptyReader final : public Reader {
 public:
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<std::uint8_t>) override {
    return 0;
  }
};

// At most `allowed` bytes of a borrowed reader (an entry's share of its block's output).
class EntryReader final : public Reader {
 public:
  EntryReader(Reader& inner, std::uint64_t allowed) : inner_(inner), allowed_(allowed) {}
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;

 private:
  Reader& inner_;
  std::uint64_t allowed_;
};

// A reader over a borrowed reader; lets an owning wrapper (CrcReader) sit on a borrowed one.
class BorrowedReader final : public Reader {
 public:
  explicit BorrowedReader(Reader& inner) : inner_(inner) {}
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    return inner_.read(buffer);
  }

 private:
  Reader& inner_;
};

}  // namespace sevenz
