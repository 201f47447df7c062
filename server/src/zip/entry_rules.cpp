// The shared ZIP format facts and entry-name rules (see entry_rules.hpp).
#include "zip/entry_rules.hpp"

#include <array>

#include "text/utf8.hpp"

namespace pellucor::zip {

namespace {

// Code page 437, bytes 0x80 to 0xFF, as Unicode code points.
constexpr std::array<char32_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

// The first test rejects an offset past the end before subtracting, so `bytes.size() - offset`
// cannot wrap. For example, a size of 10 and an offset of 9 leave 1 byte, fewer than 2, so the
// result is nothing.
std::optional<std::uint16_t> load_u16(std::string_view bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::optional<std::uint32_t> load_u32(std::string_view bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  // Each byte is widened to 32 bits before it is shifted, so the top byte's shift stays unsigned.
  // For example, bytes 50 4b 05 06 give 0x06054b50.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::optional<std::uint64_t> find_end_record(std::string_view bytes) {
  const std::uint64_t length = bytes.size();
  if (length < kEndRecordSize) return std::nullopt;
  // A comment of at most 65,535 bytes means the record cannot start earlier than this reach from
  // the end. The scan runs backward from the last place a whole record fits, so the first match is
  // the one nearest the end.
  const std::uint64_t reach = kEndRecordSize + kMaxCommentBytes;
  const std::uint64_t lowest = length > reach ? length - reach : 0;
  for (std::uint64_t offset = length - kEndRecordSize;; --offset) {
    if (load_u32(bytes, offset) == kEndOfCentralDirectorySignature) {
      const auto comment = load_u16(bytes, offset + 20);
      // A signature counts only when its own comment length makes the record end exactly at the
      // end of the bytes. For example, a length of 100, a record at 70 and a comment of 8 give 70
      // + 22 + 8 = 100, which is accepted.
      if (comment && offset + kEndRecordSize + *comment == length) return offset;
    }
    // The loop breaks after testing `lowest` instead of using a loop condition, since the unsigned
    // offset would wrap below zero when `lowest` is 0.
    if (offset == lowest) break;
  }
  return std::nullopt;
}

std::string decode_name_utf8_replacing(std::string_view stored) {
  return text::replace_invalid_utf8(stored);
}

std::string decode_name_utf8_or_cp437(std::string_view stored) {
  // Valid UTF-8 is kept as it is, whatever the flag says. Otherwise ASCII bytes are copied, and
  // each byte from 0x80 up is looked up at index `b - 0x80`.
  if (text::is_valid_utf8(stored)) return std::string(stored);
  std::string out;
  // Reserving twice the size only presizes the string; appends still grow it when a byte becomes a
  // three-byte sequence.
  out.reserve(stored.size() * 2);
  for (const char byte : stored) {
    const auto b = static_cast<unsigned char>(byte);
    if (b < 0x80) {
      out.push_back(byte);
    } else {
      text::append_utf8(out, kCp437High[b - 0x80]);
    }
  }
  return out;
}

std::string normalize_separators(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool is_directory_name(std::string_view stored) {
  return !stored.empty() && (stored.back() == '/' || stored.back() == '\\');
}

bool is_macos_metadata_prefix(std::string_view name) { return name.starts_with("__MACOSX/"); }

bool has_dot_underscore_part(std::string_view name) {
  std::size_t start = 0;
  // The `<=` bound also visits the empty part after a trailing '/'. `find` returns npos there, and
  // `min` clamps it to the size. For example, "a/._b" has the parts "a" and "._b", so the result
  // is true.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start).starts_with("._")) return true;
    start = end + 1;
  }
  return false;
}

bool has_pgn_extension(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  constexpr std::string_view kExtension = ".pgn";
  // Only the last four characters are compared, folding 'A' to 'Z' to lower case, so "GAME.PGN"
  // matches.
  for (std::size_t i = 0; i < 4; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

NameSafety check_extraction_name(std::string_view normalized) {
  if (normalized.starts_with('/')) return NameSafety::unsafe_entry;
  if (normalized.find(':') != std::string_view::npos) return NameSafety::unsafe_entry;
  for (std::string_view rest = normalized; !rest.empty();) {
    // Names arrive decoded (always UTF-8); one that is not text is no safe name either.
    const text::Utf8Sequence sequence = text::next_utf8_sequence(rest);
    const char32_t c = sequence.code_point;
    // A sequence that is not valid UTF-8 is refused, as are C0 controls below 32, DEL and the C1
    // range.
    if (!sequence.valid || c < 32 || (c >= 127 && c <= 159)) return NameSafety::unsafe_entry;
    rest.remove_prefix(sequence.length);
  }
  std::size_t start = 0;
  while (start <= normalized.size()) {
    const std::size_t end = std::min(normalized.find('/', start), normalized.size());
    const std::string_view part = normalized.substr(start, end - start);
    if (!part.empty()) {
      // Empty parts from "//" or a trailing '/' are skipped. For example, "a/../b" fails on "..",
      // and "dir." fails on its final dot.
      if (part == "." || part == ".." || part.back() == ' ' || part.back() == '.') {
        return NameSafety::unsafe_entry;
      }
    }
    start = end + 1;
  }
  // With no root, no drive (':') and no "." or ".." component, the name cannot leave its
  // starting folder, so the path rule holds for every name that got this far.
  return NameSafety::safe;
}

std::optional<std::uint32_t> unix_mode(std::uint16_t version_made_by,
                                       std::uint32_t external_attributes) {
  if ((version_made_by >> 8) != kHostUnix) return std::nullopt;
  // The high byte of "version made by" names the host. For example, 0x031E gives host 3, and
  // attributes 0x81A40000 give mode 0x81A4.
  return external_attributes >> 16;
}

bool unix_file_type_allowed(std::optional<std::uint32_t> mode) {
  if (!mode) return true;
  // Only the file-type bits are kept. For example, 0x81A4 & 0xF000 = 0x8000 is a regular file, and
  // 0xA000, a symbolic link, is refused.
  const std::uint32_t type = *mode & 0xF000;
  return type == 0 || type == 0x8000 || type == 0x4000;
}

}  // namespace pellucor::zip
