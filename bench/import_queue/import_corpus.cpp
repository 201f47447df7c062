// Writes the import benchmark's PGN corpus: every game of Flohr's collection and of the PGN folder of
// tests/data that the archive accepts, repeated with a distinct Round tag per copy until the
// wanted number of games is reached, so that no two games are duplicates of each other.
//
//   import_corpus <output.pgn> [games, default 10000]
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/game_corpus.hpp"

namespace fs = std::filesystem;
using pellucor::pgn::ParsedGame;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <output.pgn> [games]\n", argv[0]);
    return 2;
  }
  std::size_t wanted = 10000;
  if (argc == 3) {
    const std::string_view text(argv[2]);
    if (std::from_chars(text.data(), text.data() + text.size(), wanted).ec != std::errc() ||
        wanted == 0) {
      std::fprintf(stderr, "invalid game count: %s\n", argv[2]);
      return 2;
    }
  }
  const fs::path data(PELLUCOR_TEST_DATA);
  const std::vector<ParsedGame> sources = pellucor::bench::corpus_source_games(data);
  if (sources.empty()) {
    std::fprintf(stderr, "no source games under %s\n", data.c_str());
    return 1;
  }

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  for (const std::string& text : pellucor::bench::distinct_game_texts(sources, wanted)) out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "could not write %s\n", argv[1]);
    return 1;
  }
  std::printf("%zu distinct games from %zu source games, %.1f MB\n", wanted, sources.size(),
              static_cast<double>(fs::file_size(argv[1])) / 1e6);
  return 0;
}
