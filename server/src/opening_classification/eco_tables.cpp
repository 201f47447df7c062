// Reading rules of the built-in ECO texts and the three maps built from them.
#include "opening_classification/eco_tables.hpp"

#include "chess/fen.hpp"
#include "chess/san.hpp"

namespace pellucor::opening_classification {

namespace {

// Calls `row(fields)` for every line after the first of each text, in text and line order.
template <typename RowFn>
void for_each_row(std::span<const std::string_view> texts, RowFn&& row) {
  // Each text's first line is dropped as its header, even when it is blank. Every later line
  // becomes a row, so a blank line reaches `row` as one empty field.
  for (std::string_view text : texts) {
    bool header = true;
    while (!text.empty()) {
      const auto end = text.find('\n');
      std::string_view line = text.substr(0, end);
      // On the last line with no newline, `end` is npos, so the whole rest of the text is consumed
      // and the loop ends.
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      // Strips a CR so that texts with CRLF line ends give the same fields.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (header) {
        header = false;
        continue;
      }
      std::vector<std::string_view> fields;
      // At most three fields are taken, and the third stops at the next tab. For example,
      // "A00\tName\t1. e4\tx" gives "A00", "Name" and "1. e4", and the "x" is dropped. A line with
      // no tab gives one field.
      while (fields.size() < 3) {
        const auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
      }
      row(fields);
    }
  }
}

bool is_space(char c) {
  // The move lines are ASCII; the Unicode spaces beyond ASCII never split a SAN token.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The tokens of a move line that are moves (move numbers, which end in ".", are passed over).
std::vector<std::string_view> move_tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) {
      std::string_view token = line.substr(start, i - start);
      // Move numbers such as "1." or "1..." are skipped. So "1. e4 e5 2. Nf3" gives e4, e5 and
      // Nf3.
      if (token.back() != '.') tokens.push_back(token);
    }
  }
  return tokens;
}

}  // namespace

std::string opening_position_key(const chess::Position& position) {
  return chess::position_key(position);
}

// Clearing first means the key is rebuilt into the caller's buffer rather than appended to what it
// held.
void opening_position_key(const chess::Position& position, std::string& key) {
  key.clear();
  chess::append_position_key(position, key);
}

EcoPositionTable build_eco_position_table(std::span<const std::string_view> texts) {
  EcoPositionTable table;
  for_each_row(texts, [&](const std::vector<std::string_view>& fields) {
    // Rows with fewer than three fields are skipped. An empty move field keys the starting
    // position.
    if (fields.size() < 3) return;
    chess::Position position;
    for (std::string_view token : move_tokens(fields[2])) {
      auto san = chess::parse_san(token);
      // A token that `parse_san` reads only in part, or that is illegal, drops the whole row. A
      // partly replayed line would otherwise be filed under a shallower position.
      if (!san || san->total_length() != token.size()) return;
      auto move = chess::resolve_san(position, *san);
      if (!move) return;
      position.play(*move);
    }
    // `try_emplace` keeps the first row that reaches a position: earlier texts first, then earlier
    // lines within a text.
    table.try_emplace(opening_position_key(position),
                      OpeningMatch{std::string(fields[0]), std::string(fields[1])});
  });
  return table;
}

EcoLineTable build_eco_line_table(std::span<const std::string_view> texts) {
  struct Best {
    std::size_t plies;
    std::string name;
  };
  std::map<std::string, Best> best;
  for_each_row(texts, [&](const std::vector<std::string_view>& fields) {
    if (fields.size() < 3) return;
    // Plies are counted from tokens without replaying them, so a row whose moves would not resolve
    // still competes here.
    const std::size_t plies = move_tokens(fields[2]).size();
    auto [entry, inserted] =
        best.try_emplace(std::string(fields[0]), Best{plies, std::string(fields[1])});
    if (inserted) return;
    // Per ECO code, the row with the fewest plies wins, and on a tie the shorter name wins. For
    // example, rows "A00 Long 1 ply" and "A00 X 2 plies" keep "Long". Equal plies with equal name
    // length keep the first row.
    if (plies < entry->second.plies ||
        (plies == entry->second.plies && fields[1].size() < entry->second.name.size())) {
      entry->second = Best{plies, std::string(fields[1])};
    }
  });
  EcoLineTable table;
  for (auto& [code, entry] : best) table.emplace(code, std::move(entry.name));
  return table;
}

EcoNameTable build_eco_name_table(std::span<const std::string_view> texts) {
  EcoNameTable table;
  for_each_row(texts, [&](const std::vector<std::string_view>& fields) {
    if (fields.size() < 2) return;
    // Names are kept per code in first-seen order. A repeated name is skipped by a linear scan.
    auto& names = table[std::string(fields[0])];
    for (const std::string& name : names) {
      if (name == fields[1]) return;
    }
    names.emplace_back(fields[1]);
  });
  return table;
}

// Function-local statics give the one-time, thread-safe build the maps need.
const EcoPositionTable& eco_position_table() {
  // Each map is built under its own static. The first call of each one reads the texts and builds
  // that map alone.
  static const EcoPositionTable table = [] {
    const auto texts = builtin_eco_texts();
    return build_eco_position_table(texts);
  }();
  return table;
}

const EcoLineTable& eco_line_table() {
  static const EcoLineTable table = [] {
    const auto texts = builtin_eco_texts();
    return build_eco_line_table(texts);
  }();
  return table;
}

const EcoNameTable& eco_name_table() {
  static const EcoNameTable table = [] {
    const auto texts = builtin_eco_texts();
    return build_eco_name_table(texts);
  }();
  return table;
}

}  // namespace pellucor::opening_classification
