// Exports a whole Scid 4 or Scid 5 database to one PGN file, the way Debian's scidpgn does: the
// yardstick of the whole-process benchmark (run_bench.sh), start-up and file reading included.
//
//   scid_export <database without extension> <output.pgn>
//
// The index, name and game files are read whole, each game's PGN is built as the import builds
// it, and the games go out one after another, each followed by a blank line. Deleted games and
// entries that point outside the game file are skipped; games that fail to decode are counted
// and left out. The counts go to standard error.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "scid/index.hpp"
#include "scid/name_base.hpp"
#include "scid/pgn_writer.hpp"

namespace {

bool slurp(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  out.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  return static_cast<bool>(
      in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size())));
}

int fail(const std::string& what) {
  std::cerr << "scid_export: " << what << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: scid_export <database without extension> <output.pgn>");
  const std::string base = argv[1];
  std::vector<std::uint8_t> index, names_bytes, games;
  bool scid5 = false;
  if (!slurp(base + ".si4", index)) {
    scid5 = true;
    if (!slurp(base + ".si5", index)) return fail("no .si4 or .si5 index for " + base);
  }
  if (!slurp(base + (scid5 ? ".sn5" : ".sn4"), names_bytes)) return fail("no name file");
  if (!slurp(base + (scid5 ? ".sg5" : ".sg4"), games)) return fail("no game file");
  auto names =
      scid5 ? scid::read_sn5_name_journal(names_bytes) : scid::read_sn4_name_base(names_bytes);
  if (!names) return fail(names.error().message());

  std::size_t first = 0, entry_size = scid::kSi5EntrySize, count = index.size() / entry_size;
  if (!scid5) {
    const auto header = scid::parse_si4_header(index);
    if (!header) return fail(header.error().message());
    first = scid::kSi4HeaderSize;
    entry_size = scid::kSi4EntrySize;
    count = header->game_count;
    if (index.size() != first + entry_size * count) return fail("index size and count differ");
  }

  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return fail(std::string("cannot write ") + argv[2]);
  std::uint64_t written = 0, failed = 0, skipped = 0;
  std::string buffer;
  constexpr std::size_t kFlushAt = 1 << 20;
  for (std::size_t i = 0; i < count; ++i) {
    const scid::Bytes record(index.data() + first + i * entry_size, entry_size);
    const auto entry =
        scid5 ? scid::parse_si5_index_entry(record) : scid::parse_index_entry(record);
    if (!entry || entry->deleted || entry->offset > games.size() ||
        entry->length > games.size() - entry->offset) {
      ++skipped;
      continue;
    }
    const auto pgn = scid::build_scid_pgn(*entry, *names,
                                          scid::Bytes(games.data() + entry->offset, entry->length));
    if (!pgn) {
      ++failed;
      continue;
    }
    buffer += *pgn;
    buffer += '\n';
    ++written;
    if (buffer.size() >= kFlushAt) {
      if (std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size()) break;
      buffer.clear();
    }
  }
  const bool ok =
      std::fwrite(buffer.data(), 1, buffer.size(), out) == buffer.size() && std::fclose(out) == 0;
  if (!ok) return fail(std::string("cannot write ") + argv[2]);
  std::cerr << "games written " << written << ", failed " << failed << ", skipped " << skipped
            << '\n';
  return 0;
}
