// Makes a Scid 5 database from a Scid 4 database, for tests and benchmarks: Debian ships only
// Scid 4, and the import reads both.
//
//   scid5_from_scid4 <scid4-base> <scid5-base>
//
// reads <scid4-base>.si4/.sn4/.sg4 and writes <scid5-base>.si5/.sn5/.sg5:
// - .sg5 is a byte copy of .sg4 (both versions share the game record format), so every game
//   keeps its offset and length;
// - .sn5 is a name journal: per name an unsigned LEB128 value (length << 3 | type) and the name's
//   bytes; players, then events, sites and rounds, each in id order, so the ids stay the same;
// - .si5 holds one 56-byte little-endian entry per game (no header): White, Black, event, site
//   and round ids at bytes 0, 4, 8, 12, 16; date and White's rating (bits 20-31) at 20, Black's
//   rating (bits 20-31) at 24; flags at byte 28 (bit 0 own start, bit 3 deleted); the game
//   offset's bits 32-46 and the record length (bits 15-31) at 32, the offset's low 32 bits at
//   36; ECO and result (bits 16-17) at 44. Everything else is zero.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "scid/index.hpp"
#include "scid/name_base.hpp"

namespace {

using Buffer = std::vector<std::uint8_t>;

bool read_file(const std::string& path, Buffer& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_file(const std::string& path, const Buffer& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

void put_le32(Buffer& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_leb128(Buffer& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

int fail(const std::string& text) {
  std::fprintf(stderr, "scid5_from_scid4: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: scid5_from_scid4 <scid4-base> <scid5-base>");
  const std::string in = argv[1];
  const std::string out = argv[2];

  Buffer index;
  Buffer names_bytes;
  Buffer games;
  if (!read_file(in + ".si4", index)) return fail("cannot read " + in + ".si4");
  if (!read_file(in + ".sn4", names_bytes)) return fail("cannot read " + in + ".sn4");
  if (!read_file(in + ".sg4", games)) return fail("cannot read " + in + ".sg4");

  const auto header = scid::parse_si4_header(index);
  if (!header) return fail(in + ".si4: " + header.error().message());
  const auto names = scid::read_sn4_name_base(names_bytes);
  if (!names) return fail(in + ".sn4: " + names.error().message());

  Buffer journal;
  for (auto type : {scid::NameType::kPlayer, scid::NameType::kEvent, scid::NameType::kSite,
                    scid::NameType::kRound}) {
    for (std::size_t id = 0; id < names->size(type); ++id) {
      const std::string_view name = *names->find(type, id);
      put_leb128(journal, (std::uint64_t{name.size()} << 3) | static_cast<std::uint8_t>(type));
      journal.insert(journal.end(), name.begin(), name.end());
    }
  }

  Buffer entries;
  entries.reserve(std::size_t{header->game_count} * scid::kSi5EntrySize);
  for (std::uint32_t g = 0; g < header->game_count; ++g) {
    const std::size_t at = scid::kSi4HeaderSize + std::size_t{g} * scid::kSi4EntrySize;
    if (at + scid::kSi4EntrySize > index.size()) return fail(in + ".si4: short index");
    const auto e = scid::parse_index_entry(scid::Bytes(index.data() + at, scid::kSi4EntrySize));
    if (!e) return fail(in + ".si4: " + e.error().message());
    if (e->white_id > 0x0FFFFFFF || e->black_id > 0x0FFFFFFF || e->event_id > 0x0FFFFFFF ||
        e->round_id > 0x7FFFFFFF || e->offset > 0x7FFF'FFFF'FFFFull || e->length > 0x1FFFF) {
      return fail("game " + std::to_string(g + 1) + " does not fit a Scid 5 entry");
    }
    const std::size_t base = entries.size();
    entries.resize(base + scid::kSi5EntrySize, 0);
    put_le32(entries, base + 0, e->white_id);
    put_le32(entries, base + 4, e->black_id);
    put_le32(entries, base + 8, e->event_id);
    put_le32(entries, base + 12, e->site_id);
    put_le32(entries, base + 16, e->round_id);
    put_le32(entries, base + 20, (e->date & 0xFFFFF) | (std::uint32_t{e->white_elo} << 20));
    put_le32(entries, base + 24, std::uint32_t{e->black_elo} << 20);
    entries[base + 28] =
        static_cast<std::uint8_t>((e->non_standard_start ? 0x01 : 0) | (e->deleted ? 0x08 : 0));
    put_le32(entries, base + 32, static_cast<std::uint32_t>(e->offset >> 32) | (e->length << 15));
    put_le32(entries, base + 36, static_cast<std::uint32_t>(e->offset));
    put_le32(entries, base + 44, e->eco | (std::uint32_t{e->result & 3u} << 16));
  }

  if (!write_file(out + ".si5", entries)) return fail("cannot write " + out + ".si5");
  if (!write_file(out + ".sn5", journal)) return fail("cannot write " + out + ".sn5");
  if (!write_file(out + ".sg5", games)) return fail("cannot write " + out + ".sg5");
  std::printf("%u games\n", header->game_count);
  return 0;
}
