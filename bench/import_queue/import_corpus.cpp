// Writes the import benchmark's PGN corpus: every game of big-5mb.pgn and of the PGN folder of
// the shared data that the archive accepts, repeated with a distinct Round tag per copy until the
// wanted number of games is reached, so that no two games are duplicates of each other.
//
//   import_corpus <output.pgn> [games, default 10000]
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "archive/import.hpp"
#include "archive/pgn_builder.hpp"
#include "archive/pgn_reader.hpp"

namespace {

namespace fs = std::filesystem;
using pellucor::archive::ParsedGame;

// Every accepted game of at least the archive's minimum length in `path`.
void collect_games(const fs::path& path, std::vector<ParsedGame>& games) {
  auto reader = pellucor::archive::PgnReader::open_file(path.string());
  if (!reader) return;
  for (;;) {
    auto item = pellucor::archive::stream_pgn_games(*reader);
    if (auto* game = std::get_if<ParsedGame>(&item)) {
      if (game->plies >= pellucor::archive::kMinImportPlies) games.push_back(std::move(*game));
    } else if (!std::holds_alternative<pellucor::archive::RefusedPgnGame>(item)) {
      return;
    }
  }
}

}  // namespace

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
  const fs::path data(PELLUCOR_SHARED_DATA);
  std::vector<ParsedGame> sources;
  collect_games(data / "7z/src/big-5mb.pgn", sources);
  for (const auto& entry : fs::recursive_directory_iterator(data / "pgn")) {
    if (entry.is_regular_file() && entry.path().extension() == ".pgn") {
      collect_games(entry.path(), sources);
    }
  }
  // Equal normalised texts are one game.
  std::sort(sources.begin(), sources.end(),
            [](const ParsedGame& a, const ParsedGame& b) { return a.pgn < b.pgn; });
  sources.erase(
      std::unique(sources.begin(), sources.end(),
                  [](const ParsedGame& a, const ParsedGame& b) { return a.pgn == b.pgn; }),
      sources.end());
  if (sources.empty()) {
    std::fprintf(stderr, "no source games under %s\n", data.c_str());
    return 1;
  }

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  std::size_t written = 0;
  for (std::size_t copy = 0; written < wanted; ++copy) {
    for (const ParsedGame& game : sources) {
      if (written == wanted) break;
      pellucor::archive::TagMap tags = game.tags;
      tags["Round"] = "copy-" + std::to_string(copy);
      const auto movetext = game.pgn.find("\n\n");
      out << pellucor::archive::write_tag_pairs(tags) << "\n\n"
          << (movetext == std::string::npos ? std::string_view(game.pgn)
                                            : std::string_view(game.pgn).substr(movetext + 2))
          << "\n\n";
      ++written;
    }
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "could not write %s\n", argv[1]);
    return 1;
  }
  std::printf("%zu distinct games from %zu source games, %.1f MB\n", written, sources.size(),
              static_cast<double>(fs::file_size(argv[1])) / 1e6);
  return 0;
}
