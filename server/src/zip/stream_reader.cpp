// The streaming ZIP reader: only the central directory is held in memory; entry data are read
// with pread in 64 KiB blocks and inflated into the caller's buffer, so memory stays bounded
// whatever the archive's size or an entry's expansion.
#include "zip/stream_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "errors/failure.hpp"
#include "platform/descriptors.hpp"
#include "platform/error.hpp"
#include "zip/entry_rules.hpp"

namespace pellucor::zip {

namespace {

// The largest pread of entry data per step. This bounds input memory for both stored and deflated
// entries.
constexpr std::size_t kInputBlockBytes = 65'536;
constexpr std::uint64_t kZip64LocatorSize = 20;
// Size of the fixed part of the ZIP64 end record, up to and including the directory offset at byte
// 48.
constexpr std::uint64_t kZip64EndRecordSize = 56;
// The header id of the ZIP64 extended-information extra field.
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// Reads exactly `length` bytes at `offset`; a short file is "damaged".
std::expected<std::string, std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
  // pread may return fewer bytes than asked, so it loops. EINTR is retried, and a read of 0 means
  // the file ended before `length` bytes.
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got =
        ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error().message);
    }
    if (got == 0) return errors::fail(kStreamDamagedData);
    done += static_cast<std::size_t>(got);
  }
  return out;
}

// Low word first, as ZIP is little-endian. The guard keeps offset + 4 from wrapping before the
// bounds check.
std::optional<std::uint64_t> load_u64(std::string_view bytes, std::uint64_t offset) {
  const auto low = load_u32(bytes, offset);
  const auto high = offset > UINT64_MAX - 4 ? std::nullopt : load_u32(bytes, offset + 4);
  if (!low || !high) return std::nullopt;
  return (static_cast<std::uint64_t>(*high) << 32) | *low;
}

struct EndRecord {
  std::uint64_t offset = 0;  // where the directory must end (the first end record)
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
};

// Only the tail that can hold the end record and its comment is read. find_end_record gives an
// offset within that tail, and tail_start turns it into a file offset.
std::expected<EndRecord, std::string> read_end_record(int fd, std::uint64_t file_size) {
  if (file_size < kEndRecordSize) return errors::fail(kStreamDamagedFile);
  const std::uint64_t tail_length =
      std::min<std::uint64_t>(file_size, kEndRecordSize + kMaxCommentBytes);
  const std::uint64_t tail_start = file_size - tail_length;
  auto tail = read_at(fd, tail_start, static_cast<std::size_t>(tail_length));
  if (!tail) return std::unexpected(tail.error());
  const std::optional<std::uint64_t> found = find_end_record(*tail);
  if (!found) return errors::fail(kStreamDamagedFile);
  const std::string_view record = std::string_view(*tail).substr(*found);
  const std::uint64_t record_offset = tail_start + *found;
  const auto this_disk = *load_u16(record, 4);
  const auto directory_disk = *load_u16(record, 6);
  const auto entries_here = *load_u16(record, 8);
  const auto entries_total = *load_u16(record, 10);
  // The 16- and 32-bit fields are widened here so the ZIP64 branch can return the same type.
  EndRecord end{record_offset, entries_total, *load_u32(record, 12), *load_u32(record, 16)};

  // A ZIP64 locator right before the end record takes over the counts, size and offset.
  if (record_offset >= kZip64LocatorSize) {
    auto locator = read_at(fd, record_offset - kZip64LocatorSize, kZip64LocatorSize);
    if (!locator) return std::unexpected(locator.error());
    if (load_u32(*locator, 0) == kZip64LocatorSignature) {
      const auto locator_disk = *load_u32(*locator, 4);
      const auto zip64_offset = *load_u64(*locator, 8);
      const auto disks = *load_u32(*locator, 16);
      if (locator_disk != 0 || disks > 1) return errors::fail(kStreamMultiPart);
      // Written as subtractions so nothing overflows: with the locator at 980, the ZIP64 record
      // must start at or before 980 − 56 = 924.
      if (zip64_offset > record_offset - kZip64LocatorSize ||
          record_offset - kZip64LocatorSize - zip64_offset < kZip64EndRecordSize) {
        return errors::fail(kStreamDamagedDirectory);
      }
      auto zip64 = read_at(fd, zip64_offset, kZip64EndRecordSize);
      if (!zip64) return std::unexpected(zip64.error());
      if (load_u32(*zip64, 0) != kZip64EndOfCentralDirectorySignature) {
        return errors::fail(kStreamDamagedDirectory);
      }
      // Both disk numbers must be 0, and the entries on this disk must equal the total; otherwise
      // the archive spans disks.
      if (*load_u32(*zip64, 16) != 0 || *load_u32(*zip64, 20) != 0 ||
          *load_u64(*zip64, 24) != *load_u64(*zip64, 32)) {
        return errors::fail(kStreamMultiPart);
      }
      // The directory must then end where the ZIP64 end record starts. The 16-bit record's own
      // disk fields are not checked on this path.
      return EndRecord{zip64_offset, *load_u64(*zip64, 32), *load_u64(*zip64, 40),
                       *load_u64(*zip64, 48)};
    }
  }
  if (this_disk != 0 || directory_disk != 0 || entries_here != entries_total) {
    return errors::fail(kStreamMultiPart);
  }
  // After a non-ZIP64 end record, a marker value means the ZIP64 records it points to are missing.
  if (entries_total == kZip64Marker16 || end.directory_size == kZip64Marker32 ||
      end.directory_offset == kZip64Marker32) {
    return errors::fail(kStreamDamagedDirectory);  // ZIP64 markers without the ZIP64 records
  }
  return end;
}

// Replaces the 0xFFFFFFFF / 0xFFFF fields of a directory record by its ZIP64 extra field.
bool apply_zip64_extra(std::string_view extra, StreamEntry& entry, std::uint32_t& start_disk) {
  // Only the fields holding a marker are read, in the fixed order uncompressed, compressed,
  // offset, then a 4-byte disk. So a ZIP64 field written for a single marker holds just that
  // value.
  const bool need_uncompressed = entry.uncompressed_size == kZip64Marker32;
  const bool need_compressed = entry.compressed_size == kZip64Marker32;
  const bool need_offset = entry.local_header_offset == kZip64Marker32;
  const bool need_disk = start_disk == kZip64Marker16;
  if (!need_uncompressed && !need_compressed && !need_offset && !need_disk) return true;
  std::uint64_t at = 0;
  // Walks id/size blocks. False is returned when a block overruns the extra data, a needed value
  // is short, or no ZIP64 block exists although a marker asked for one.
  while (at + 4 <= extra.size()) {
    const auto id = *load_u16(extra, at);
    const auto size = *load_u16(extra, at + 2);
    if (at + 4 + size > extra.size()) return false;
    if (id == kZip64ExtraId) {
      const std::string_view field = extra.substr(at + 4, size);
      std::uint64_t pos = 0;
      auto take = [&](std::uint64_t& out) {
        auto value = load_u64(field, pos);
        if (!value) return false;
        out = *value;
        pos += 8;
        return true;
      };
      if (need_uncompressed && !take(entry.uncompressed_size)) return false;
      if (need_compressed && !take(entry.compressed_size)) return false;
      if (need_offset && !take(entry.local_header_offset)) return false;
      if (need_disk) {
        auto disk = load_u32(field, pos);
        if (!disk) return false;
        start_disk = *disk;
      }
      return true;
    }
    at += 4 + size;
  }
  return false;
}

}  // namespace

bool StreamEntry::is_directory() const { return is_directory_name(stored_name); }

// Parses the whole central directory once, eagerly. Entries then stay fixed, and open_entry reads
// each entry's data on demand through the same descriptor.
std::expected<StreamReader, std::string> StreamReader::open(const std::filesystem::path& path) {
  StreamReader reader;
  reader.fd_ = platform::UniqueFd(platform::open_descriptor(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader.fd_) return std::unexpected(platform::last_os_error().message);
  struct stat info {};
  if (::fstat(reader.fd_.get(), &info) != 0) {
    return std::unexpected(platform::last_os_error().message);
  }
  // Pipes and devices are refused, because the reader needs st_size and random access by pread.
  if (!S_ISREG(info.st_mode)) return errors::fail(kStreamDamagedFile);
  reader.file_size_ = static_cast<std::uint64_t>(info.st_size);
  auto end = read_end_record(reader.fd_.get(), reader.file_size_);
  if (!end) return std::unexpected(end.error());
  // Written as a subtraction so a bad offset cannot wrap. The directory must fill the space up to
  // the end record exactly.
  if (end->directory_offset > end->offset ||
      end->offset - end->directory_offset != end->directory_size) {
    return errors::fail(kStreamDamagedDirectory);
  }
  // The limits are checked before the directory is read or entries are reserved, so both
  // allocations stay bounded.
  if (end->entries > kStreamMaxEntries || end->directory_size > kStreamMaxDirectoryBytes) {
    return errors::fail(kStreamDirectoryTooLarge);
  }
  reader.directory_offset_ = end->directory_offset;
  auto directory = read_at(reader.fd_.get(), end->directory_offset,
                           static_cast<std::size_t>(end->directory_size));
  if (!directory) return std::unexpected(directory.error());
  const std::string_view bytes = *directory;
  std::uint64_t at = 0;
  reader.entries_.reserve(static_cast<std::size_t>(end->entries));
  for (std::uint64_t i = 0; i < end->entries; ++i) {
    if (at + kCentralHeaderSize > bytes.size() || load_u32(bytes, at) != kCentralHeaderSignature) {
      return errors::fail(kStreamDamagedEntry);
    }
    StreamEntry entry;
    entry.version_made_by = *load_u16(bytes, at + 4);
    entry.flags = *load_u16(bytes, at + 8);
    entry.method = *load_u16(bytes, at + 10);
    entry.crc32 = *load_u32(bytes, at + 16);
    entry.compressed_size = *load_u32(bytes, at + 20);
    entry.uncompressed_size = *load_u32(bytes, at + 24);
    const std::uint64_t name_length = *load_u16(bytes, at + 28);
    const std::uint64_t extra_length = *load_u16(bytes, at + 30);
    const std::uint64_t comment_length = *load_u16(bytes, at + 32);
    // Held in 32 bits because the ZIP64 extra field can replace it with a 4-byte disk number.
    std::uint32_t start_disk = *load_u16(bytes, at + 34);
    entry.external_attributes = *load_u32(bytes, at + 38);
    entry.local_header_offset = *load_u32(bytes, at + 42);
    const std::uint64_t variable = name_length + extra_length + comment_length;
    if (at + kCentralHeaderSize + variable > bytes.size()) return errors::fail(kStreamDamagedEntry);
    entry.stored_name = std::string(bytes.substr(at + kCentralHeaderSize, name_length));
    const auto extra = bytes.substr(at + kCentralHeaderSize + name_length, extra_length);
    // The ZIP64 extra field is applied before the disk check, so a 0xFFFF marker is judged by its
    // real value.
    if (!apply_zip64_extra(extra, entry, start_disk)) return errors::fail(kStreamDamagedEntry);
    if (start_disk != 0) return errors::fail(kStreamMultiPart);
    // stored_name keeps the raw bytes for the comparison with the local header; name is the
    // decoded form.
    entry.name = decode_name_utf8_or_cp437(entry.stored_name);
    entry.unix_mode = unix_mode(entry.version_made_by, entry.external_attributes);
    reader.entries_.push_back(std::move(entry));
    at += kCentralHeaderSize + variable;
  }
  // The records must consume the directory bytes exactly, with nothing left over.
  if (at != bytes.size()) return errors::fail(kStreamDamagedDirectory);
  return reader;
}

// Borrows the reader's descriptor and a pointer into its entries, so the StreamReader must outlive
// every EntryStream it opens.
struct EntryStream::State {
  int fd = -1;
  const StreamEntry* entry = nullptr;
  std::uint64_t position = 0;   // next compressed byte to read
  std::uint64_t remaining = 0;  // compressed bytes not yet read
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  bool ended = false;
  bool inflating = false;
  bool stream_end = false;
  z_stream zs{};
  std::string input;

  // inflateEnd runs only when inflateInit2 succeeded, which is what `inflating` records.
  ~State() {
    if (inflating) inflateEnd(&zs);
  }

  // Marks the stream ended so later reads return 0. The CRC is judged only when the output length
  // equals the declared one.
  std::expected<std::size_t, std::string> finish() {
    ended = true;
    // A length other than the declared one is the caller's to judge; at the declared length
    // the content must match its CRC-32.
    if (produced == entry->uncompressed_size && crc != entry->crc32) {
      return errors::fail(kStreamIntegrityFailed);
    }
    return 0;
  }

  // Each chunk handed out extends the running CRC-32 and the count that finish compares.
  std::expected<std::size_t, std::string> deliver(const char* data, std::size_t length) {
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length)));
    produced += length;
    return length;
  }

  // Reads no more than 64 KiB, the buffer size and what remains. A call with nothing left ends the
  // stream.
  std::expected<std::size_t, std::string> read_stored(std::span<char> buffer) {
    const std::size_t length = static_cast<std::size_t>(
        std::min<std::uint64_t>(remaining, std::min(buffer.size(), kInputBlockBytes)));
    if (length == 0) return finish();
    auto block = read_at(fd, position, length);
    if (!block) return std::unexpected(block.error());
    std::copy(block->begin(), block->end(), buffer.begin());
    position += length;
    remaining -= length;
    return deliver(buffer.data(), length);
  }

  // Loops until some output is produced or an error occurs. The input is refilled only once zlib
  // has used all of the previous block.
  std::expected<std::size_t, std::string> read_deflated(std::span<char> buffer) {
    if (stream_end) return finish();
    const std::size_t capacity =
        std::min<std::size_t>(buffer.size(), std::numeric_limits<uInt>::max());
    while (true) {
      if (zs.avail_in == 0 && remaining > 0) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kInputBlockBytes));
        auto block = read_at(fd, position, length);
        if (!block) return std::unexpected(block.error());
        // The block is kept in State, so next_in stays valid across calls while zlib has not
        // finished with it.
        input = std::move(*block);
        position += length;
        remaining -= length;
        zs.next_in = reinterpret_cast<Bytef*>(input.data());
        zs.avail_in = static_cast<uInt>(length);
      }
      zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
      zs.avail_out = static_cast<uInt>(capacity);
      const int status = inflate(&zs, Z_NO_FLUSH);
      const std::size_t out = capacity - zs.avail_out;
      if (status == Z_STREAM_END) {
        stream_end = true;
        // Output that comes with the stream end is delivered first. The next call sees stream_end
        // and calls finish.
        if (out > 0) return deliver(buffer.data(), out);
        return finish();
      }
      if (status != Z_OK && status != Z_BUF_ERROR) return errors::fail(kStreamCorruptCompression);
      // With no output, the loop tries again, and refills the input when it has been used up.
      if (out > 0) return deliver(buffer.data(), out);
      // No progress and no more input: the deflate stream is cut short.
      if (zs.avail_in == 0 && remaining == 0) return errors::fail(kStreamCorruptCompression);
    }
  }
};

// Defined here, where State is complete, as unique_ptr<State> needs for its move and destructor.
EntryStream::EntryStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
EntryStream::EntryStream(EntryStream&&) noexcept = default;
EntryStream& EntryStream::operator=(EntryStream&&) noexcept = default;
EntryStream::~EntryStream() = default;

std::expected<std::size_t, std::string> EntryStream::read(std::span<char> buffer) {
  // After the end, or for an empty buffer, 0 is returned with no state change.
  if (state_->ended) return 0;
  if (buffer.empty()) return 0;
  // Only stored and deflate can reach this point, because open_entry refuses every other method.
  if (state_->entry->method == kMethodStored) return state_->read_stored(buffer);
  return state_->read_deflated(buffer);
}

std::expected<EntryStream, std::string> StreamReader::open_entry(std::size_t index) const {
  if (index >= entries_.size()) return errors::fail(kStreamDamagedEntry);
  const StreamEntry& entry = entries_[index];
  if (is_encrypted(entry.flags)) return errors::fail(kStreamEncrypted);
  if (entry.method != kMethodStored && entry.method != kMethodDeflate) {
    return errors::fail(kStreamUnsupportedEntry);
  }
  // Written as subtractions so large offsets cannot wrap. The fixed header must fit before the
  // directory.
  if (entry.local_header_offset > directory_offset_ ||
      directory_offset_ - entry.local_header_offset < kLocalHeaderSize) {
    return errors::fail(kStreamDamagedLocalHeader);
  }
  auto header = read_at(fd_.get(), entry.local_header_offset, kLocalHeaderSize);
  if (!header) return std::unexpected(header.error());
  // The sizes and CRC of the local header are never read, so entries written with a data
  // descriptor are still read from the central values.
  if (load_u32(*header, 0) != kLocalHeaderSignature || load_u16(*header, 8) != entry.method ||
      load_u16(*header, 26) != entry.stored_name.size()) {
    return errors::fail(kStreamDamagedLocalHeader);
  }
  const std::uint64_t extra_length = *load_u16(*header, 28);
  const std::uint64_t name_at = entry.local_header_offset + kLocalHeaderSize;
  const std::uint64_t data_at = name_at + entry.stored_name.size() + extra_length;
  // The compressed data must end at or before the start of the directory.
  if (data_at > directory_offset_ || directory_offset_ - data_at < entry.compressed_size) {
    return errors::fail(kStreamDamagedData);
  }
  auto name = read_at(fd_.get(), name_at, entry.stored_name.size());
  if (!name) return std::unexpected(name.error());
  // The raw name bytes must match, not the decoded name.
  if (*name != entry.stored_name) return errors::fail(kStreamDamagedLocalHeader);
  auto state = std::make_unique<EntryStream::State>();
  state->fd = fd_.get();
  state->entry = &entry;
  state->position = data_at;
  state->remaining = entry.compressed_size;
  if (entry.method == kMethodDeflate) {
    // Raw deflate, as in the ZIP format. Until `inflating` is set, State's destructor does not
    // call inflateEnd.
    if (inflateInit2(&state->zs, -MAX_WBITS) != Z_OK)
      return errors::fail(kStreamCorruptCompression);
    state->inflating = true;
  }
  return EntryStream(std::move(state));
}

}  // namespace pellucor::zip
