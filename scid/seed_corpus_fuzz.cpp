// Writes the seed corpora of the Scid fuzz targets from the real fixture sets:
//   seed_corpus_fuzz <test data folder> <output folder>
// gives <output>/index (the index files), <output>/name_base (the name files) and
// <output>/game (every game record cut out of the game files by its index entry).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "scid/index.hpp"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; when the file is missing or unreadable the stream yields nothing,
// so the result is an empty vector rather than an error.
std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the bytes unchanged, replacing any file already at that path.
void write(const fs::path& p, scid::Bytes bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Exits with 2 on wrong usage, 1 when no record at all was written, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: seed_corpus_fuzz <test data folder> <output folder>\n";
    return 2;
  }
  const fs::path data = argv[1];
  const fs::path out = argv[2];
  for (const char* sub : {"index", "name_base", "game"}) fs::create_directories(out / sub);
  std::size_t n = 0;
  // Folders that are absent are skipped, so any subset of the fixture sets is enough.
  for (const fs::path& folder :
       {data / "scid4", data / "scid4/third-party-five", data / "scid5", data / "scid5/chess960"}) {
    if (!fs::is_directory(folder)) continue;
    for (const auto& file : fs::directory_iterator(folder)) {
      const std::string ext = file.path().extension().string();
      if (ext != ".si4" && ext != ".si5") continue;
      const int version = ext == ".si4" ? 4 : 5;
      // The extension's digit joins the stem (".si4".substr(3) is "4"), so "a.si4" and "a.si5"
      // become "a4" and "a5" and their outputs cannot overwrite each other.
      const std::string stem = file.path().stem().string() + ext.substr(3);
      fs::path base = file.path();
      base.replace_extension();
      const auto index = slurp(file.path());
      // A missing game file reads as empty, and the bounds check below then skips every entry of
      // its index.
      const auto games = slurp(base.string() + (version == 4 ? ".sg4" : ".sg5"));
      fs::copy_file(file.path(), out / "index" / (stem + ext),
                    fs::copy_options::overwrite_existing);
      const auto names = base.string() + (version == 4 ? ".sn4" : ".sn5");
      fs::copy_file(names, out / "name_base" / (stem + (version == 4 ? ".sn4" : ".sn5")),
                    fs::copy_options::overwrite_existing);
      // An Si4 index has a header before its first entry; Si5 entries start at byte 0. A trailing
      // partial entry fails the loop test and is ignored.
      const std::size_t first = version == 4 ? scid::kSi4HeaderSize : 0;
      const std::size_t step = version == 4 ? scid::kSi4EntrySize : scid::kSi5EntrySize;
      for (std::size_t at = first; at + step <= index.size(); at += step) {
        const scid::Bytes record(index.data() + at, step);
        const auto entry =
            version == 4 ? scid::parse_index_entry(record) : scid::parse_si5_index_entry(record);
        // Entries that fail to parse or whose record runs past the end of the game file give no
        // seed.
        if (!entry || entry->offset + entry->length > games.size()) continue;
        // The entry's byte offset in the index keeps each record's file name unique within one
        // index.
        write(out / "game" / (stem + "-" + std::to_string(at) + ".rec"),
              scid::Bytes(games.data() + entry->offset, entry->length));
        ++n;
      }
    }
  }
  std::cout << n << " game records written\n";
  return n > 0 ? 0 : 1;
}
