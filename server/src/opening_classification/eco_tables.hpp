// The built-in ECO opening tables and the three lookup maps built from them.
//
// Five tab-separated texts (one per ECO letter, A to E) are compiled into the executable from
// resources/eco/*.tsv; nothing is read from disk at run time. Each text has a header line
// (skipped) and rows "eco<TAB>name<TAB>pgn". Each map is built once per process on first use
// (thread-safe) and only read afterwards.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chess/position.hpp"

namespace pellucor::opening_classification {

// The classification result: an ECO code and an opening name.
struct OpeningMatch {
  std::string eco;
  std::string name;
};

using EcoPositionTable = std::unordered_map<std::string, OpeningMatch>;
using EcoLineTable = std::map<std::string, std::string>;
using EcoNameTable = std::map<std::string, std::vector<std::string>>;

// The first four FEN fields joined by single spaces; the en-passant square only when an
// en-passant capture is legal.
[[nodiscard]] std::string opening_position_key(const chess::Position& position);
// The same key written into `key`, whose buffer is reused.
void opening_position_key(const chess::Position& position, std::string& key);

// The embedded texts, in the order A, B, C, D, E (defined by a generated source file).
[[nodiscard]] std::array<std::string_view, 5> builtin_eco_texts();

// Builders over any texts, so the rules can be checked on small hand-written tables.
[[nodiscard]] EcoPositionTable build_eco_position_table(std::span<const std::string_view> texts);
[[nodiscard]] EcoLineTable build_eco_line_table(std::span<const std::string_view> texts);
[[nodiscard]] EcoNameTable build_eco_name_table(std::span<const std::string_view> texts);

// The process-wide maps over the built-in texts.
[[nodiscard]] const EcoPositionTable& eco_position_table();
[[nodiscard]] const EcoLineTable& eco_line_table();
[[nodiscard]] const EcoNameTable& eco_name_table();

}  // namespace pellucor::opening_classification
