// The PGN text of a decoded Scid game.
#include "scid/pgn_writer.hpp"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "scid/board.hpp"
#include "scid/game_tree.hpp"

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

// One movetext token: its bytes in the token text, and the parentheses of the variations that
// it opens and closes, which are written against it without a space.
struct Token {
  std::uint32_t begin = 0;
  std::uint32_t size = 0;
  std::uint32_t opens = 0;
  std::uint32_t closes = 0;
  [[nodiscard]] std::size_t width() const { return opens + size + closes; }
};

class MovetextWriter {
 public:
  explicit MovetextWriter(const detail::GameTree& tree) : tree_(tree) {}

  void append(std::string& out, std::string_view result) {
    collect(result);
    std::size_t line = 0;
    bool first = true;
    for (const Token& t : tokens_) {
      const std::size_t width = t.width();
      if (first) {
        first = false;
        line = width;
      } else if (line + 1 + width > kPgnLineWidth) {
        out += '\n';
        line = width;
      } else {
        out += ' ';
        line += 1 + width;
      }
      out.append(t.opens, '(');
      out.append(text_, t.begin, t.size);
      out.append(t.closes, ')');
    }
    out += '\n';
  }

 private:
  enum class Kind : std::uint8_t { kLine, kAlternatives, kClose };
  // A line: `node` and, unless `single`, its later siblings as alternatives; alternatives: the
  // variations that start at `node` and its later siblings; a close mark: the variation that
  // opened at token `mark` ends.
  struct Entry {
    Kind kind = Kind::kLine;
    bool single = false;
    bool number_needed = false;
    bool variation = false;
    std::uint32_t node = detail::kNoNode;
    std::size_t mark = 0;
    std::uint64_t ply = 0;
  };

  void begin_token() { tokens_.push_back({static_cast<std::uint32_t>(text_.size()), 0, 0, 0}); }
  void end_token() {
    tokens_.back().size = static_cast<std::uint32_t>(text_.size() - tokens_.back().begin);
  }

  // The tokens of the movetext, by a depth-first walk with an explicit stack: variations may
  // nest over a thousand deep.
  void collect(std::string_view result) {
    tokens_.reserve(tree_.nodes.size() * 2 + 2);
    text_.reserve(tree_.text.size() + tree_.nodes.size() * 3 + 16);
    std::vector<Entry> stack;
    stack.push_back({Kind::kLine, false, true, false, tree_.first_root, 0, tree_.first_ply});
    while (!stack.empty()) {
      const Entry e = stack.back();
      stack.pop_back();
      if (e.kind == Kind::kClose) {
        if (tokens_.size() > e.mark) {
          ++tokens_[e.mark].opens;
          ++tokens_.back().closes;
        }
        continue;
      }
      if (e.node == detail::kNoNode) continue;
      const detail::TreeNode& node = tree_.nodes[e.node];
      if (e.kind == Kind::kAlternatives) {
        if (node.next_sibling != detail::kNoNode) {
          stack.push_back({Kind::kAlternatives, false, false, false, node.next_sibling, 0, e.ply});
        }
        stack.push_back({Kind::kLine, true, true, true, e.node, 0, e.ply});
        continue;
      }
      const std::size_t p = tokens_.size();
      const std::uint64_t number = e.ply / 2 + 1;
      if (e.ply % 2 == 0 || e.number_needed) {
        begin_token();
        append_number(text_, number);
        text_ += e.ply % 2 == 0 ? "." : "...";
        end_token();
      }
      begin_token();
      text_ += tree_.san(node);
      end_token();
      if (node.nag != 0) {
        begin_token();
        text_ += '$';
        append_number(text_, node.nag);
        end_token();
      }
      if (node.has_comment) {
        begin_token();
        append_comment(text_, tree_.comment(node));
        end_token();
      }
      const bool alternatives = !e.single && node.next_sibling != detail::kNoNode;
      const bool renumber = node.has_comment || alternatives;
      if (e.variation) stack.push_back({Kind::kClose, false, false, false, detail::kNoNode, p, 0});
      stack.push_back({Kind::kLine, false, renumber, false, node.first_child, 0, e.ply + 1});
      if (alternatives) {
        stack.push_back({Kind::kAlternatives, false, false, false, node.next_sibling, 0, e.ply});
      }
    }
    begin_token();
    text_ += result;
    end_token();
  }

  const detail::GameTree& tree_;
  std::vector<Token> tokens_;
  std::string text_;
};

// The same tree as the decoder's, from a game built by a caller.
detail::GameTree tree_of(const ScidGame& game) {
  detail::GameTree tree;
  tree.own_start = game.start_fen != standard_fen();
  tree.first_ply = tree.own_start ? detail::first_ply_of(game.start_fen) : 0;
  tree.nodes.resize(game.nodes.size());
  const auto link = [&](std::uint32_t parent, const std::vector<std::uint32_t>& children) {
    std::uint32_t& first =
        parent == detail::kNoNode ? tree.first_root : tree.nodes[parent].first_child;
    std::uint32_t& last =
        parent == detail::kNoNode ? tree.last_root : tree.nodes[parent].last_child;
    for (const std::uint32_t c : children) {
      if (first == detail::kNoNode) {
        first = c;
      } else {
        tree.nodes[last].next_sibling = c;
      }
      last = c;
    }
  };
  for (std::uint32_t id = 0; id < game.nodes.size(); ++id) {
    const ScidNode& node = game.nodes[id];
    detail::TreeNode& t = tree.nodes[id];
    t.san_begin = static_cast<std::uint32_t>(tree.text.size());
    tree.text += node.san;
    t.san_size = static_cast<std::uint32_t>(node.san.size());
    t.nag = node.nag.value_or(0);
    if (node.comment) {
      t.has_comment = true;
      t.comment_begin = static_cast<std::uint32_t>(tree.text.size());
      tree.text += *node.comment;
      t.comment_size = static_cast<std::uint32_t>(node.comment->size());
    }
    link(id, node.children);
  }
  link(detail::kNoNode, game.roots);
  return tree;
}

void append_movetext(std::string& out, const detail::GameTree& tree, std::string_view result) {
  MovetextWriter(tree).append(out, result);
}

void append_clean(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '[' || c == ']' || c == '"' || c == '\r' || c == '\n') continue;
    // A backslash escapes the next character in a tag value: a doubled one stands for itself,
    // so a value ending in a backslash cannot swallow its closing quote.
    if (c == '\\') out += '\\';
    out += c;
  }
}

void append_clean_tag(std::string& out, std::string_view name, std::string_view value) {
  out += '[';
  out += name;
  out += " \"";
  append_clean(out, value);
  out += "\"]\n";
}

void append_name_tag(std::string& out, std::string_view tag, const NameBase& names, NameType type,
                     std::uint32_t id) {
  const auto name = names.find(type, id);
  append_clean_tag(out, tag, name ? *name : kUnknownName);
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
  append_clean(out, text);
  return out;
}

std::string write_scid_pgn(const ScidGame& game, const std::optional<ScidTags>& tags) {
  const ScidTags roster = tags.value_or(ScidTags{});
  std::string out;
  out.reserve(512 + game.nodes.size() * 8);
  append_roster(out, roster);
  out += '\n';
  append_movetext(out, tree_of(game), roster.result);
  return out;
}

std::expected<std::string, ScidGameError> build_scid_pgn(const IndexEntry& entry,
                                                         const NameBase& names, Bytes record) {
  detail::GameTree tree;
  if (auto ok = detail::decode_game_tree(record, tree); !ok) return std::unexpected(ok.error());
  const std::string_view result = result_text(entry.result);
  std::string out;
  out.reserve(512 + tree.text.size() + tree.nodes.size() * 4);
  append_name_tag(out, "Event", names, NameType::kEvent, entry.event_id);
  append_name_tag(out, "Site", names, NameType::kSite, entry.site_id);
  append_tag(out, "Date", date_text(entry.date));
  append_name_tag(out, "Round", names, NameType::kRound, entry.round_id);
  append_name_tag(out, "White", names, NameType::kPlayer, entry.white_id);
  append_name_tag(out, "Black", names, NameType::kPlayer, entry.black_id);
  append_tag(out, "Result", result);
  // The further tags go between the roster and the blank line that ends the tag section.
  if (tree.own_start && tree.start_fen != standard_fen()) {
    append_tag(out, "SetUp", "1");
    append_clean_tag(out, "FEN", tree.start_fen);
  }
  if (const auto eco = eco_text(entry.eco)) append_clean_tag(out, "ECO", *eco);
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
  append_movetext(out, tree, result);
  return out;
}

}  // namespace scid
