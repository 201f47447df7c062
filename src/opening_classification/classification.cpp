// Opening classification over the ECO position table and reconciliation with a game's tags.
#include "opening_classification/classification.hpp"

#include <algorithm>

#include "archive/pgn_text.hpp"
#include "chess/san.hpp"

namespace pellucor::opening {

namespace {

// The fewest pieces on the board in any position of the table. Captures never come undone, so
// once a game has fewer pieces no later position can be found and the replay can stop early.
int fewest_table_pieces() {
  static const int fewest = [] {
    int least = 32;
    for (const auto& [key, match] : eco_position_table()) {
      int pieces = 0;
      for (char c : key) {
        if (c == ' ') break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++pieces;
      }
      least = std::min(least, pieces);
    }
    return least;
  }();
  return fewest;
}

}  // namespace

std::optional<OpeningMatch> classify_opening(std::span<const std::string> moves) {
  chess::Position position;
  std::optional<OpeningMatch> match;
  const EcoPositionTable* table = nullptr;
  int pieces = 32;
  std::string key;
  std::size_t count = std::min(moves.size(), kClassificationPlies);
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view text = moves[i];
    while (!text.empty() &&
           (text.back() == '+' || text.back() == '#' || text.back() == '!' || text.back() == '?')) {
      text.remove_suffix(1);
    }
    auto san = chess::parse_san(text);
    if (!san || san->total_length() != text.size()) break;
    auto move = chess::resolve_san(position, *san);
    if (!move) break;
    if (position.is_capture(*move) && --pieces < fewest_table_pieces()) break;
    position.play(*move);
    if (table == nullptr) table = &eco_position_table();
    opening_position_key(position, key);
    auto hit = table->find(key);
    if (hit != table->end()) match = hit->second;
  }
  return match;
}

bool is_absent_tag(std::string_view value) {
  std::string_view trimmed = archive::trim_unicode_space(value);
  return trimmed.empty() || trimmed == "-" || trimmed == "?";
}

OpeningLabel reconcile_opening(std::string_view eco_tag, std::string_view opening_tag,
                               const std::optional<OpeningMatch>& classification) {
  std::string eco = archive::unicode_upper(archive::trim_unicode_space(eco_tag));
  if (is_absent_tag(eco)) {
    if (!classification) {
      return OpeningLabel{"", is_absent_tag(opening_tag) ? "" : std::string(opening_tag)};
    }
    // The classification's own code can never be absent, so this recursion ends at once.
    if (is_absent_tag(classification->eco)) return OpeningLabel{"", std::string(opening_tag)};
    return reconcile_opening(classification->eco, opening_tag, classification);
  }
  const EcoNameTable& names = eco_name_table();
  auto entry = names.find(eco);
  if (entry == names.end()) return OpeningLabel{std::move(eco), std::string(opening_tag)};
  const std::vector<std::string>& listed = entry->second;
  bool present = !is_absent_tag(opening_tag);
  bool own_name = std::find(listed.begin(), listed.end(), opening_tag) != listed.end();
  bool known_elsewhere = false;
  if (!own_name) {
    for (const auto& [code, code_names] : names) {
      if (std::find(code_names.begin(), code_names.end(), opening_tag) != code_names.end()) {
        known_elsewhere = true;
        break;
      }
    }
  }
  if (present && (own_name || !known_elsewhere)) {
    return OpeningLabel{std::move(eco), std::string(opening_tag)};
  }
  if (classification && classification->eco == eco) {
    return OpeningLabel{std::move(eco), classification->name};
  }
  return OpeningLabel{std::move(eco), listed.front()};
}

}  // namespace pellucor::opening
