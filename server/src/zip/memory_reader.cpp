// The import's in-memory ZIP reader (see memory_reader.hpp).
#include "zip/memory_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "errors/failure.hpp"
#include "zip/entry_rules.hpp"

namespace pellucor::zip {

namespace {

using Result = std::expected<std::vector<PgnMember>, std::string>;

enum class InflateOutcome { ok, corrupt };

// Raw deflate into `out`, stopping once `limit` bytes have been produced: the caller asks for one
// byte more than declared, so an over-long member is seen without inflating all of it.
InflateOutcome inflate_raw(std::string_view input, std::uint64_t limit, std::string& out) {
  // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
  z_stream stream{};
  // Negative window bits select raw deflate with no zlib header or trailer, which is how ZIP
  // stores members.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return InflateOutcome::corrupt;
  // The guard frees the inflate state on every return after a successful init, the corrupt path
  // included.
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};

  out.clear();
  // The buffer starts at no more than 1 MiB and doubles up to `limit`: for a limit of 3 MiB + 1 it
  // goes 1 MiB, 2 MiB, then 3 MiB + 1.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 1u << 20)));
  std::uint64_t produced = 0;
  std::uint64_t consumed = 0;
  // Caps each call's avail_in and avail_out so 64-bit lengths fit zlib's uInt counters.
  constexpr std::uint64_t kChunk = std::numeric_limits<uInt>::max() / 2;
  for (;;) {
    if (produced == out.size()) {
      // At the limit inflation stops even if the stream goes on; the output is then one byte over
      // the declared size, and the caller refuses it.
      if (produced >= limit) break;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, out.size() * 2)));
    }
    const std::uint64_t in_left = input.size() - consumed;
    const std::uint64_t out_left = out.size() - produced;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
    stream.avail_in = static_cast<uInt>(std::min(in_left, kChunk));
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(std::min(out_left, kChunk));
    const uInt in_before = stream.avail_in;
    const uInt out_before = stream.avail_out;
    const int status = inflate(&stream, Z_NO_FLUSH);
    // Progress is measured from the drop in the avail counters, not from the returned status.
    consumed += in_before - stream.avail_in;
    produced += out_before - stream.avail_out;
    if (status == Z_STREAM_END) break;
    if (status == Z_BUF_ERROR) {
      // No progress possible: the input ended inside the stream. What came out is kept, and
      // the size check then refuses the member.
      if (in_before == stream.avail_in && out_before == stream.avail_out) break;
      continue;
    }
    // Any other status, such as a data or memory error, makes the whole member corrupt.
    if (status != Z_OK) return InflateOutcome::corrupt;
  }
  // Trims the spare capacity left by the doubling.
  out.resize(static_cast<std::size_t>(produced));
  return InflateOutcome::ok;
}

}  // namespace

std::uint32_t crc32_ieee(std::string_view bytes) {
  // crc32 with a null buffer returns the initial value, so an empty input gives 0. Input is fed in
  // uInt-sized steps.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto step = static_cast<uInt>(
        std::min<std::size_t>(bytes.size() - done, std::numeric_limits<uInt>::max()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), step);
    done += step;
  }
  return static_cast<std::uint32_t>(crc);
}

// Turns the optional of load_u16 into the shared directory error text.
std::expected<std::uint16_t, std::string> read_zip_u16(std::string_view bytes,
                                                       std::uint64_t offset) {
  const auto value = load_u16(bytes, offset);
  if (!value) return errors::fail(kDamagedDirectory);
  return *value;
}

std::expected<std::uint32_t, std::string> read_zip_u32(std::string_view bytes,
                                                       std::uint64_t offset) {
  const auto value = load_u32(bytes, offset);
  if (!value) return errors::fail(kDamagedDirectory);
  return *value;
}

Result read_pgn_zip(std::string_view bytes) {
  // The size cap comes before any parsing.
  if (bytes.size() > kMaxZipBytes) return errors::fail(kZipTooLarge);
  const auto end_found = find_end_record(bytes);
  if (!end_found) return errors::fail(kDamagedZipFile);
  const std::uint64_t end = *end_found;

  // The end record lies wholly inside the file, so its fields read.
  const std::uint16_t this_disk = *load_u16(bytes, end + 4);
  const std::uint16_t directory_disk = *load_u16(bytes, end + 6);
  const std::uint16_t records_here = *load_u16(bytes, end + 8);
  const std::uint16_t total = *load_u16(bytes, end + 10);
  const std::uint32_t directory_size = *load_u32(bytes, end + 12);
  const std::uint32_t directory_offset = *load_u32(bytes, end + 16);
  // Any second disk, a record count that differs between this disk and the total, or a ZIP64
  // marker value refuses the archive, because only the 16- and 32-bit fields are read.
  if (this_disk != 0 || directory_disk != 0 || records_here != total || total == kZip64Marker16 ||
      directory_size == kZip64Marker32 || directory_offset == kZip64Marker32) {
    return errors::fail(kMultiPartOrZip64);
  }
  if (total > kMaxZipEntries) return errors::fail(kTooManyEntries);
  // Summed in 64 bits so it cannot wrap. The directory must end exactly where the end record
  // begins.
  if (std::uint64_t{directory_offset} + directory_size != end)
    return errors::fail(kDamagedDirectory);

  std::vector<PgnMember> members;
  std::uint64_t taken_bytes = 0;
  std::uint64_t at = directory_offset;
  for (std::uint32_t index = 0; index < total; ++index) {
    // This bound makes every fixed field read below, up to at + 42, lie inside the file, so the
    // dereferences cannot fail.
    if (at + kCentralHeaderSize > end || load_u32(bytes, at) != kCentralHeaderSignature) {
      return errors::fail(kDamagedEntry);
    }
    const std::uint16_t flags = *load_u16(bytes, at + 8);
    const std::uint16_t method = *load_u16(bytes, at + 10);
    const std::uint32_t crc = *load_u32(bytes, at + 16);
    const std::uint32_t compressed = *load_u32(bytes, at + 20);
    const std::uint32_t uncompressed = *load_u32(bytes, at + 24);
    const std::uint16_t name_length = *load_u16(bytes, at + 28);
    const std::uint16_t extra_length = *load_u16(bytes, at + 30);
    const std::uint16_t comment_length = *load_u16(bytes, at + 32);
    const std::uint16_t start_disk = *load_u16(bytes, at + 34);
    const std::uint32_t local_offset = *load_u32(bytes, at + 42);
    const std::uint64_t name_at = at + kCentralHeaderSize;
    const std::uint64_t next = name_at + name_length + extra_length + comment_length;
    if (next > end) return errors::fail(kDamagedFilename);
    const std::string_view stored_name = bytes.substr(name_at, name_length);
    // The cursor moves on before the filter, so a skipped member still advances to the next
    // record.
    at = next;

    // The name is decoded before filtering, so non-PGN files and macOS metadata are skipped
    // without their data being read.
    std::string name = decode_name_utf8_replacing(stored_name);
    if (!has_pgn_extension(name) || is_macos_metadata_prefix(name) ||
        has_dot_underscore_part(name)) {
      continue;
    }
    // Encryption and method are judged only for members that are taken.
    if (is_encrypted(flags)) return errors::fail(kPasswordProtected);
    if (uncompressed == kZip64Marker32 || compressed == kZip64Marker32 ||
        (method != kMethodStored && method != kMethodDeflate) || start_disk != 0 ||
        local_offset == kZip64Marker32) {
      return errors::fail(kUnsupportedEntry);
    }
    // Declared sizes are summed before any inflating, so the total cap holds up front: two members
    // declaring 40 MiB each reach 80 MiB on the second and refuse the archive.
    taken_bytes += uncompressed;
    if (taken_bytes > kMaxPgnMemberBytes) return errors::fail(kPgnsTooLarge);

    const std::uint64_t local = local_offset;
    // The local header must lie wholly before the directory, and its flags and method must match
    // the central record.
    if (local + kLocalHeaderSize > directory_offset ||
        load_u32(bytes, local) != kLocalHeaderSignature || load_u16(bytes, local + 6) != flags ||
        load_u16(bytes, local + 8) != method) {
      return errors::fail(kDamagedLocalHeader);
    }
    const std::uint16_t local_name_length = *load_u16(bytes, local + 26);
    const std::uint16_t local_extra_length = *load_u16(bytes, local + 28);
    const std::uint64_t local_name_at = local + kLocalHeaderSize;
    const std::uint64_t data_at = local_name_at + local_name_length + local_extra_length;
    // The local name must be byte-for-byte the central one, and the data must end before the
    // directory starts.
    if (local_name_length != name_length || data_at + compressed > directory_offset ||
        bytes.substr(local_name_at, local_name_length) != stored_name) {
      return errors::fail(kDamagedData);
    }
    const std::string_view data = bytes.substr(data_at, compressed);

    std::string content;
    if (method == kMethodDeflate) {
      // One byte over the smaller of the declared size and the cap: a member declaring 100 bytes
      // inflates to at most 101, and 101 fails the size check below.
      const std::uint64_t limit = std::min<std::uint64_t>(uncompressed, kMaxPgnMemberBytes) + 1;
      if (inflate_raw(data, limit, content) != InflateOutcome::ok) {
        return errors::fail(kCorruptCompression);
      }
    } else {
      // Stored data are copied as they are, so the compressed size must equal the declared size to
      // pass the check below.
      content.assign(data);
    }
    // Deflated output shorter or longer than declared is refused here, as is any CRC mismatch.
    if (content.size() != uncompressed || crc32_ieee(content) != crc) {
      return errors::fail(kIntegrityFailed);
    }
    members.push_back(PgnMember{std::move(name), std::move(content)});
  }
  // The records must consume the directory exactly. An archive with no PGN member gets the same
  // refusal.
  if (at != end || members.empty()) return errors::fail(kNoPgnFiles);
  return members;
}

}  // namespace pellucor::zip
