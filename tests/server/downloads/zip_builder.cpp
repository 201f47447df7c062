// Test ZIP writer (see zip_builder.hpp); raw deflate and CRC-32 come from zlib.
#include "zip_builder.hpp"

#include <zlib.h>

#include <stdexcept>

namespace pellucor::test {

namespace {

// Appends the low 16 bits of value as two little-endian bytes, low byte first, and drops anything
// higher; 0x1234 becomes 0x34 then 0x12.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}
// Writes four little-endian bytes as two halves, so the signature 0x04034b50 lands in the output
// as 50 4b 03 04.
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

// Produces a raw deflate stream with no zlib header or trailer, because the negative window bits
// select that form and ZIP method 8 expects it. The output buffer is deflateBound plus 16 bytes of
// slack so that one Z_FINISH call can finish the stream.
std::string raw_deflate(const std::string& input) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(input.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // total_out is the compressed length, so the unused tail of the buffer is cut off.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string build_zip(const std::vector<ZipMember>& members) {
  std::string out;
  std::string directory;
  for (const auto& member : members) {
    // The CRC is taken over the uncompressed content unless declared_crc supplies a value, which
    // lets a test store a checksum that does not match.
    const auto crc = member.declared_crc.value_or(
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(member.content.data()),
                                         static_cast<uInt>(member.content.size()))));
    // A stored member (method 0) keeps its content as is. The compressed-size fields below always
    // use the length of these stored bytes, whatever size is declared.
    const std::string data = member.deflate ? raw_deflate(member.content) : member.content;
    const std::uint32_t method = member.deflate ? 8 : 0;
    const auto size =
        member.declared_size.value_or(static_cast<std::uint32_t>(member.content.size()));
    // Offset of this local header from the start of the archive; the central directory entry
    // records it so readers can locate the member.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, method);
    // Modification time and date are written as zero.
    put32(out, 0);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    // The uncompressed size comes from declared_size when one is set, so a test can make it
    // disagree with the real content.
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(member.name.size()));
    put16(out, 0);
    out += member.name;
    out += data;

    // Central directory entries go into a separate buffer, which is appended only after every
    // local header and its data.
    put32(directory, 0x02014b50);
    // A high byte of 3 in "version made by" marks the entry as Unix. This tells readers to take
    // the upper 16 bits of the external attributes as the mode.
    put16(directory, member.unix_mode ? (3u << 8) | 20 : 20);
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(data.size()));
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(member.name.size()));
    // Extra-field length, comment length, starting disk number and internal attributes are all
    // zero.
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    // The Unix mode goes in the upper half of the external attributes; a regular file with mode
    // 0100644 (0x81A4) is stored as 0x81A40000.
    put32(directory, member.unix_mode ? *member.unix_mode << 16 : 0);
    put32(directory, offset);
    directory += member.name;
  }
  // The end record points at this offset, where the central directory begins once it is appended.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  // Both disk numbers are zero because the archive is a single part.
  put16(out, 0);
  put16(out, 0);
  // The entry counts, on this disk and in total, are 16-bit fields, so put16 keeps only the low 16
  // bits of the member count.
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  // The archive comment length is zero.
  put16(out, 0);
  return out;
}

}  // namespace pellucor::test
