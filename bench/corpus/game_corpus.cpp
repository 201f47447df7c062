// The benchmarks' import corpus (see game_corpus.hpp).
#include "corpus/game_corpus.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "archive/import.hpp"
#include "pgn/reader.hpp"

namespace pellucor::bench {

namespace {

namespace fs = std::filesystem;
using pgn::ParsedGame;

// An unopenable file adds nothing. A refused game is passed over and reading goes on; any result
// other than a parsed or refused game ends the file. Games shorter than kMinImportPlies are left
// out.
void collect_games(const fs::path& path, std::vector<ParsedGame>& games) {
  auto reader = pgn::PgnReader::open_file(path.string());
  if (!reader) return;
  for (;;) {
    auto item = pgn::stream_pgn_games(*reader);
    if (auto* game = std::get_if<ParsedGame>(&item)) {
      if (game->plies >= archive::kMinImportPlies) games.push_back(std::move(*game));
    } else if (!std::holds_alternative<pgn::RefusedPgnGame>(item)) {
      return;
    }
  }
}

}  // namespace

std::vector<ParsedGame> corpus_source_games(const fs::path& test_data) {
  std::vector<ParsedGame> games;
  collect_games(test_data / "7z/src/games/flohr.pgn", games);
  for (const auto& entry : fs::recursive_directory_iterator(test_data / "pgn")) {
    if (entry.is_regular_file() && entry.path().extension() == ".pgn") {
      collect_games(entry.path(), games);
    }
  }
  // Sorting by text makes equal texts adjacent, so unique keeps one of each. The result is ordered
  // by text, not by file.
  std::sort(games.begin(), games.end(),
            [](const ParsedGame& a, const ParsedGame& b) { return a.pgn < b.pgn; });
  games.erase(std::unique(games.begin(), games.end(),
                          [](const ParsedGame& a, const ParsedGame& b) { return a.pgn == b.pgn; }),
              games.end());
  return games;
}

std::vector<std::string> distinct_game_texts(const std::vector<ParsedGame>& sources,
                                             std::size_t count) {
  std::vector<std::string> texts;
  // Without this guard, empty sources would never let texts reach `count`, and the outer loop
  // would never end.
  if (sources.empty()) return texts;
  texts.reserve(count);
  // `copy` rises after each full pass over the sources. For example, 3 sources and a count of 7
  // give copies 0,0,0,1,1,1,2, tagged copy-0 to copy-2.
  for (std::size_t copy = 0; texts.size() < count; ++copy) {
    for (const ParsedGame& game : sources) {
      if (texts.size() == count) break;
      pgn::TagMap tags = game.tags;
      tags["Round"] = "copy-" + std::to_string(copy);
      const std::string_view pgn = game.pgn;
      // Everything after the first blank line is kept as movetext behind the rewritten tags. A
      // text with no blank line is appended whole.
      const auto movetext = pgn.find("\n\n");
      std::string text = pgn::write_tag_pairs(tags);
      text += "\n\n";
      text += movetext == std::string_view::npos ? pgn : pgn.substr(movetext + 2);
      text += "\n\n";
      texts.push_back(std::move(text));
    }
  }
  return texts;
}

}  // namespace pellucor::bench
