// The PGN text of a decoded Scid game.
#include "scid/pgn_writer.hpp"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "scid/board.hpp"

namespace scid {
namespace {

constexpr std::string_view kUnknownName = "?";
constexpr std::uint16_t kMaxEcoCode = 65500;
constexpr std::uint16_t kEcoSubCodes = 131;

void append_tag(std::string& out, std::string_view name, std::string_view value) {
  out += '[';
  out += name;
  out += " \"";
  out += value;
  out += "\"]\n";
}

void append_number(std::string& out, std::uint64_t value) {
  std::array<char, 24> buf{};
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value).ptr;
  out.append(buf.data(), end);
}

void append_roster(std::string& out, const ScidTags& tags) {
  append_tag(out, "Event", tags.event);
  append_tag(out, "Site", tags.site);
  append_tag(out, "Date", tags.date);
  append_tag(out, "Round", tags.round);
  append_tag(out, "White", tags.white);
  append_tag(out, "Black", tags.black);
  append_tag(out, "Result", tags.result);
}

// A comment is written inside braces as stored, except that a closing brace would end it
// early and turn the rest of the comment into moves: it becomes a parenthesis.
void append_comment(std::string& token, std::string_view comment) {
  token += '{';
  for (char c : comment) token += c == '}' ? ')' : c;
  token += '}';
}

const std::string& standard_fen() {
  static const std::string fen = ScidBoard::standard().to_fen();
  return fen;
}

// Half-moves before the first move of the game, so that a game from its own position is
// numbered from that position's fullmove number and side to move.
std::uint64_t first_ply(const ScidGame& game) {
  if (game.start_fen == standard_fen()) return 0;
  const auto board = ScidBoard::from_fen(game.start_fen);
  if (!board) return 0;
  const std::uint64_t fullmove = board->fullmove == 0 ? 1 : board->fullmove;
  return (fullmove - 1) * 2 + (board->side_to_move == ScidColor::kBlack ? 1 : 0);
}

std::vector<std::string> movetext_tokens(const ScidGame& game, std::string_view result) {
  struct Entry {
    bool close = false;
    std::size_t mark = 0;  // for a close mark: the token that opened the variation
    const std::vector<std::uint32_t>* list = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint64_t ply = 0;
    bool number_needed = false;
    bool variation = false;
  };
  std::vector<std::string> tokens;
  tokens.reserve(game.nodes.size() * 2 + 2);
  // An explicit stack: variations may nest over a thousand deep.
  std::vector<Entry> stack;
  stack.push_back({false, 0, &game.roots, 0, game.roots.size(), first_ply(game), true, false});
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    if (e.close) {
      if (tokens.size() > e.mark) {
        tokens[e.mark].insert(0, 1, '(');
        tokens.back() += ')';
      }
      continue;
    }
    if (e.begin == e.end) continue;
    const std::size_t p = tokens.size();
    const ScidNode& node = game.nodes[(*e.list)[e.begin]];
    const std::uint64_t number = e.ply / 2 + 1;
    if (e.ply % 2 == 0) {
      std::string& t = tokens.emplace_back();
      append_number(t, number);
      t += '.';
    } else if (e.number_needed) {
      std::string& t = tokens.emplace_back();
      append_number(t, number);
      t += "...";
    }
    tokens.push_back(node.san);
    if (node.nag) {
      std::string& t = tokens.emplace_back("$");
      append_number(t, *node.nag);
    }
    if (node.comment) append_comment(tokens.emplace_back(), *node.comment);
    const bool renumber = node.comment.has_value() || e.end - e.begin > 1;
    if (e.variation) stack.push_back({true, p, nullptr, 0, 0, 0, false, false});
    stack.push_back(
        {false, 0, &node.children, 0, node.children.size(), e.ply + 1, renumber, false});
    for (std::size_t i = e.end - 1; i > e.begin; --i) {
      stack.push_back({false, 0, e.list, i, i + 1, e.ply, true, true});
    }
  }
  tokens.emplace_back(result);
  return tokens;
}

void append_movetext(std::string& out, const ScidGame& game, std::string_view result) {
  const auto tokens = movetext_tokens(game, result);
  std::size_t line = 0;
  bool first = true;
  for (const auto& t : tokens) {
    if (first) {
      first = false;
      line = t.size();
    } else if (line + 1 + t.size() > kPgnLineWidth) {
      out += '\n';
      line = t.size();
    } else {
      out += ' ';
      line += 1 + t.size();
    }
    out += t;
  }
  out += '\n';
}

std::string name_or_unknown(const NameBase& names, NameType type, std::uint32_t id) {
  const auto name = names.find(type, id);
  return clean_tag_value(name ? *name : kUnknownName);
}

}  // namespace

std::string_view result_text(std::uint8_t result) {
  switch (result) {
    case 1:
      return "1-0";
    case 2:
      return "0-1";
    case 3:
      return "1/2-1/2";
    default:
      return "*";
  }
}

std::string date_text(std::uint32_t date) {
  const unsigned year = (date >> 9) & 0x7FF;
  const unsigned month = (date >> 5) & 0x0F;
  const unsigned day = date & 0x1F;
  std::string out;
  const auto two = [&](unsigned v) {
    if (v == 0) {
      out += "??";
    } else {
      out += static_cast<char>('0' + v / 10);
      out += static_cast<char>('0' + v % 10);
    }
  };
  if (year == 0) {
    out += "????";
  } else {
    out += static_cast<char>('0' + year / 1000);
    out += static_cast<char>('0' + year / 100 % 10);
    out += static_cast<char>('0' + year / 10 % 10);
    out += static_cast<char>('0' + year % 10);
  }
  out += '.';
  two(month);
  out += '.';
  two(day);
  return out;
}

std::optional<std::string> eco_text(std::uint16_t eco) {
  if (eco == 0 || eco > kMaxEcoCode) return std::nullopt;
  const unsigned index = (eco - 1u) / kEcoSubCodes;
  const unsigned rest = index % 100;
  return std::string{static_cast<char>('A' + index / 100), static_cast<char>('0' + rest / 10),
                     static_cast<char>('0' + rest % 10)};
}

std::string clean_tag_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[' || c == ']' || c == '"' || c == '\r' || c == '\n') continue;
    // A backslash escapes the next character in a tag value: a doubled one stands for itself,
    // so a value ending in a backslash cannot swallow its closing quote.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string write_scid_pgn(const ScidGame& game, const std::optional<ScidTags>& tags) {
  const ScidTags roster = tags.value_or(ScidTags{});
  std::string out;
  out.reserve(512 + game.nodes.size() * 8);
  append_roster(out, roster);
  out += '\n';
  append_movetext(out, game, roster.result);
  return out;
}

std::expected<std::string, ScidGameError> build_scid_pgn(const IndexEntry& entry,
                                                         const NameBase& names, Bytes record) {
  auto game = decode_game_blob(record);
  if (!game) return std::unexpected(game.error());
  ScidTags tags;
  tags.event = name_or_unknown(names, NameType::kEvent, entry.event_id);
  tags.site = name_or_unknown(names, NameType::kSite, entry.site_id);
  tags.date = date_text(entry.date);
  tags.round = name_or_unknown(names, NameType::kRound, entry.round_id);
  tags.white = name_or_unknown(names, NameType::kPlayer, entry.white_id);
  tags.black = name_or_unknown(names, NameType::kPlayer, entry.black_id);
  tags.result = std::string(result_text(entry.result));

  std::string out;
  out.reserve(512 + game->nodes.size() * 8);
  append_roster(out, tags);
  // The further tags go between the roster and the blank line that ends the tag section.
  if (game->start_fen != standard_fen()) {
    append_tag(out, "SetUp", "1");
    append_tag(out, "FEN", clean_tag_value(game->start_fen));
  }
  if (const auto eco = eco_text(entry.eco)) append_tag(out, "ECO", clean_tag_value(*eco));
  if (entry.white_elo != 0) {
    out += "[WhiteElo \"";
    append_number(out, entry.white_elo);
    out += "\"]\n";
  }
  if (entry.black_elo != 0) {
    out += "[BlackElo \"";
    append_number(out, entry.black_elo);
    out += "\"]\n";
  }
  out += '\n';
  append_movetext(out, *game, tags.result);
  return out;
}

}  // namespace scid
