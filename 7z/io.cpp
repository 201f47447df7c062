// Archive file access and the basic readers.
#include "7z/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace sevenz {
namespace {

// Owns the descriptor it is given and closes it in the destructor; copying is deleted so that only
// one object ever closes a given descriptor.
class FdArchiveFile final : public ArchiveFile {
 public:
  explicit FdArchiveFile(int fd) : fd_(fd) {}
  ~FdArchiveFile() override { ::close(fd_); }
  FdArchiveFile(const FdArchiveFile&) = delete;
  FdArchiveFile& operator=(const FdArchiveFile&) = delete;

  // The size comes from fstat on the open descriptor, so it reflects the file at the time of the
  // call.
  std::expected<std::uint64_t, IoError> size() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buffer) const override {
    // An offset that off_t cannot hold is reported as end of file (0 bytes) instead of being cast
    // to a negative position.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    for (;;) {
      // pread reads at an explicit offset and leaves the descriptor's shared position untouched,
      // which is what lets several readers of one file interleave. EINTR retries the call, and
      // EPIPE is reported as end of data.
      ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno == EPIPE) return 0;
      return std::unexpected(IoError::from_errno(errno));
    }
  }

 private:
  int fd_;
};

class MemoryArchiveFile final : public ArchiveFile {
 public:
  explicit MemoryArchiveFile(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::uint64_t, IoError> size() const override { return bytes_.size(); }
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buffer) const override {
    // An offset at or past the end returns 0 before any subtraction, so the size minus offset
    // below cannot wrap.
    if (offset >= bytes_.size()) return 0;
    // Copies only what remains. For example, with 10 bytes, offset 8 and a 4-byte buffer, n =
    // min(4, 2) = 2.
    std::size_t n = std::min<std::uint64_t>(buffer.size(), bytes_.size() - offset);
    std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

// Loops because one read may return fewer bytes than asked. Interrupted reads are retried, and a
// 0-byte read before the buffer is full is an early end. On failure, the bytes already read stay
// in the buffer.
std::expected<void, IoError> read_exact(Reader& reader, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto got = reader.read(buffer);
    if (!got) {
      if (got.error().kind == IoErrorKind::kInterrupted) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) return std::unexpected(IoError::unexpected_eof(kFailedToFillWholeBuffer));
    buffer = buffer.subspan(*got);
  }
  return {};
}

std::expected<void, IoError> read_to_end(Reader& reader, std::vector<std::uint8_t>& out,
                                         std::uint64_t limit) {
  std::uint8_t chunk[65536];
  while (out.size() < limit) {
    // Caps each request so the total never passes `limit`. With limit 100000 and `out` empty, the
    // first request is 65536 and the second 34464.
    std::size_t want = std::min<std::uint64_t>(sizeof chunk, limit - out.size());
    auto got = reader.read(std::span(chunk, want));
    if (!got) {
      if (got.error().kind == IoErrorKind::kInterrupted) continue;
      return std::unexpected(got.error());
    }
    // A 0-byte read ends the loop without an error, so a short input is not reported here.
    if (*got == 0) break;
    out.insert(out.end(), chunk, chunk + *got);
  }
  return {};
}

std::expected<ArchiveFilePtr, IoError> open_archive_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return std::make_shared<FdArchiveFile>(fd);
}

ArchiveFilePtr memory_archive_file(std::vector<std::uint8_t> bytes) {
  return std::make_shared<MemoryArchiveFile>(std::move(bytes));
}

std::expected<void, IoError> read_exact_at(const ArchiveFile& file, std::uint64_t offset,
                                           std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto got = file.read_at(offset, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(IoError::unexpected_eof(kFailedToFillWholeBuffer));
    buffer = buffer.subspan(*got);
    // The offset advances with each partial read, so the next read_at continues where this one
    // stopped.
    offset += *got;
  }
  return {};
}

std::expected<std::size_t, IoError> CrcReader::read(std::span<std::uint8_t> buffer) {
  // Once the expected bytes are all consumed, returns 0 without reading `inner_` again.
  if (remaining_ == 0) return 0;
  auto got = inner_->read(buffer);
  if (!got || *got == 0) return got;
  crc_ = crc32_update(crc_, buffer.first(*got));
  bool completes = *got >= remaining_;
  remaining_ = completes ? 0 : remaining_ - *got;
  if (completes) {
    bool match = crc_ == expected_crc_;
    // Resets the running CRC after the check, whether it matched or not.
    crc_ = 0;
    if (!match) {
      return std::unexpected(IoError{IoErrorKind::kOther, kChecksumVerificationFailedText, 0});
    }
  }
  return got;
}

std::expected<std::size_t, IoError> BoundedFileReader::read(std::span<std::uint8_t> buffer) {
  if (position_ >= end_) return 0;
  // Trims each request to the bytes left before `end_`, so data past the range is never read.
  std::size_t want = std::min<std::uint64_t>(buffer.size(), end_ - position_);
  auto got = file_->read_at(position_, buffer.first(want));
  if (!got) return got;
  position_ += *got;
  return got;
}

ReaderPtr make_limited_input(ArchiveFilePtr file, std::uint64_t start, std::uint64_t limit) {
  // Saturating sum: if start + limit would overflow, the end is the largest uint64 value. For
  // example, start = max - 10 and limit 20 give end = max.
  std::uint64_t end = limit > std::numeric_limits<std::uint64_t>::max() - start
                          ? std::numeric_limits<std::uint64_t>::max()
                          : start + limit;
  return std::make_unique<BoundedFileReader>(std::move(file), start, end);
}

std::expected<std::size_t, IoError> EntryReader::read(std::span<std::uint8_t> buffer) {
  if (allowed_ == 0) return 0;
  // Never asks the borrowed reader for more than the entry's remaining share, so the next entry's
  // bytes stay unread in `inner_`.
  std::size_t want = std::min<std::uint64_t>(buffer.size(), allowed_);
  auto got = inner_.read(buffer.first(want));
  if (!got) return got;
  allowed_ -= *got;
  return got;
}

}  // namespace sevenz
