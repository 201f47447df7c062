// Generates the five built-in ECO opening tables (resources/eco/a.tsv ... e.tsv) from the ECO
// classification file of pgn-extract (Debian's /usr/share/pgn-extract/eco.pgn, GPL-3.0-or-later).
//
// Each game of the source becomes one row "eco<TAB>name<TAB>pgn": the name is "Opening",
// "Opening: Variation" or "Opening: Variation, SubVariation" from the tags; the move text is
// replayed with the chess library and written back in canonical SAN with check marks and with
// move numbers as tokens of their own ("1. e4 e5 2. Nf3"). Games that do not replay, or whose
// name or line breaks the tables' format (name of 1 to 99 bytes without tabs or line breaks,
// 1 to 36 plies, a code of one letter A-E and two digits), are dropped and counted on stderr.
// Rows are sorted by code with a stable sort, so a code's rows keep the source order, which the
// tables' tie-breaks depend on.
//
// Usage: eco_table_generator <eco.pgn> <output folder>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "chess/position.hpp"
#include "chess/san.hpp"

namespace {

constexpr std::size_t kMaxNameBytes = 99;
constexpr std::size_t kMaxPlies = 36;
constexpr std::string_view kHeader = "eco\tname\tpgn\n";

struct SourceGame {
  std::map<std::string, std::string> tags;
  std::string movetext;
};

struct Row {
  std::string eco;
  std::string name;
  std::string pgn;
};

// Splits the source into games: tag pair lines, then movetext up to the next tag line.
// Brace comments (the file's preamble among them) are skipped.
std::vector<SourceGame> read_games(const std::string& text) {
  std::vector<SourceGame> games;
  std::string cleaned;
  int depth = 0;
  for (char c : text) {
    if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      cleaned.push_back(c);
    }
  }
  std::istringstream lines(cleaned);
  std::string line;
  SourceGame current;
  bool in_moves = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      if (in_moves) {
        games.push_back(std::move(current));
        current = {};
        in_moves = false;
      }
      const auto space = line.find(' ');
      const auto open = line.find('"');
      const auto close = line.rfind('"');
      if (space == std::string::npos || open == std::string::npos || close <= open) continue;
      current.tags[line.substr(1, space - 1)] = line.substr(open + 1, close - open - 1);
    } else if (!current.tags.empty()) {
      in_moves = true;
      current.movetext += line;
      current.movetext += ' ';
    }
  }
  if (!current.tags.empty()) games.push_back(std::move(current));
  return games;
}

bool is_result(std::string_view token) {
  return token == "*" || token == "1-0" || token == "0-1" || token == "1/2-1/2";
}

// Replays the movetext from the standard start; nullopt when a move does not read or is illegal.
std::optional<std::string> canonical_line(const std::string& movetext) {
  std::istringstream tokens(movetext);
  std::string token;
  chess::Position position;
  std::string out;
  std::size_t plies = 0;
  while (tokens >> token) {
    // "12." and "12..." are move numbers; "12.e4" joins a number to its move.
    std::string_view rest = token;
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
      rest.remove_prefix(1);
    }
    if (rest.size() < token.size()) {
      while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
      if (rest.empty()) continue;
    } else {
      rest = token;
    }
    if (is_result(rest)) break;
    auto move = chess::read_san(position, rest);
    if (!move) return std::nullopt;
    if (position.side_to_move() == chess::Color::white) {
      if (!out.empty()) out += ' ';
      out += std::to_string(position.fullmove_number()) + ". ";
    } else {
      out += ' ';
    }
    out += chess::write_san(position, *move, chess::SanMarks::with_check);
    position.play(*move);
    ++plies;
  }
  if (plies == 0 || plies > kMaxPlies) return std::nullopt;
  return out;
}

bool is_eco_code(std::string_view code) {
  return code.size() == 3 && code[0] >= 'A' && code[0] <= 'E' &&
         std::isdigit(static_cast<unsigned char>(code[1])) &&
         std::isdigit(static_cast<unsigned char>(code[2]));
}

std::string row_name(const std::map<std::string, std::string>& tags) {
  auto tag = [&](const char* key) {
    auto found = tags.find(key);
    return found == tags.end() ? std::string() : found->second;
  };
  std::string name = tag("Opening");
  const std::string variation = tag("Variation");
  const std::string sub_variation = tag("SubVariation");
  if (!variation.empty()) name += ": " + variation;
  if (!sub_variation.empty()) name += (variation.empty() ? ": " : ", ") + sub_variation;
  return name;
}

bool is_usable_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes &&
         name.find_first_of("\t\r\n") == std::string_view::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: eco_table_generator <eco.pgn> <output folder>\n";
    return 2;
  }
  std::ifstream input(argv[1], std::ios::binary);
  if (!input) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream buffer;
  buffer << input.rdbuf();

  std::vector<Row> rows;
  std::size_t dropped = 0;
  for (const SourceGame& game : read_games(buffer.str())) {
    auto eco = game.tags.find("ECO");
    std::string name = row_name(game.tags);
    auto line = canonical_line(game.movetext);
    if (eco == game.tags.end() || !is_eco_code(eco->second) || !is_usable_name(name) || !line) {
      ++dropped;
      continue;
    }
    rows.push_back(Row{eco->second, std::move(name), std::move(*line)});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.eco < b.eco; });

  const std::filesystem::path folder = argv[2];
  for (char letter = 'A'; letter <= 'E'; ++letter) {
    std::string text(kHeader);
    for (const Row& row : rows) {
      if (row.eco[0] != letter) continue;
      text += row.eco + '\t' + row.name + '\t' + row.pgn + '\n';
    }
    const auto path = folder / (std::string(1, static_cast<char>(std::tolower(letter))) + ".tsv");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::cerr << "cannot write " << path << "\n";
      return 1;
    }
  }
  std::cerr << rows.size() << " rows written, " << dropped << " dropped\n";
  return 0;
}
