// The PGN text of a decoded Scid game.
#include "scid/pgn_writer.hpp"

#include <array>
#include <charconv>
#include <cstring>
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

// One movetext token: its bytes in the token text, and the parentheses of the variations that
// it opens and closes, which are written against it without a space.
struct Token {
  std::uint32_t begin = 0;
  std::uint32_t size = 0;
  std::uint32_t opens = 0;
  std::uint32_t closes = 0;
  [[nodiscard]] std::size_t width() const { return opens + size + closes; }
};

// The movetext in two passes: the tokens, then the lines. A token's width is known only once
// the variations that end on it are closed, and the line breaks depend on it. Both passes write
// through a cursor into a buffer sized beforehand for the longest text the tree can give.
class MovetextWriter {
 public:
  explicit MovetextWriter(const detail::GameTree& tree) : tree_(tree) {}

  void append(std::string& out, std::string_view result) {
    collect(result);
    const std::size_t start = out.size();
    // Every byte of the tokens, a separator before each but the first, the parentheses and
    // the closing line feed.
    out.resize(start + text_used_ + tokens_.size() + parentheses_ + 1);
    char* w = out.data() + start;
    std::size_t line = 0;
    bool first = true;
    for (const Token& t : tokens_) {
      const std::size_t width = t.width();
      if (first) {
        first = false;
        line = width;
      } else if (line + 1 + width > kPgnLineWidth) {
        *w++ = '\n';
        line = width;
      } else {
        *w++ = ' ';
        line += 1 + width;
      }
      for (std::uint32_t i = 0; i < t.opens; ++i) *w++ = '(';
      std::memcpy(w, text_.data() + t.begin, t.size);
      w += t.size;
      for (std::uint32_t i = 0; i < t.closes; ++i) *w++ = ')';
    }
    *w++ = '\n';
    out.resize(static_cast<std::size_t>(w - out.data()));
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

  // Longest token texts other than SANs and comments: a move number of up to 20 digits with
  // "...", and "$255".
  static constexpr std::size_t kNumberToken = 23;
  static constexpr std::size_t kNagToken = 4;

  // Ends the token that starts at the cursor.
  void token(char* end) {
    const auto begin = static_cast<std::uint32_t>(cursor_ - text_.data());
    tokens_.push_back({begin, static_cast<std::uint32_t>(end - cursor_), 0, 0});
    cursor_ = end;
  }

  // The tokens of the movetext, by a depth-first walk with an explicit stack: variations may
  // nest over a thousand deep.
  void collect(std::string_view result) {
    // The tree's text holds every SAN and comment; a comment gains its two braces.
    text_.resize(tree_.text.size() + tree_.nodes.size() * (kNumberToken + kNagToken + 2) +
                 result.size());
    cursor_ = text_.data();
    tokens_.reserve(tree_.nodes.size() * 2 + 2);
    std::vector<Entry> stack;
    stack.push_back({Kind::kLine, false, true, false, tree_.first_root, 0, tree_.first_ply});
    while (!stack.empty()) {
      const Entry e = stack.back();
      stack.pop_back();
      if (e.kind == Kind::kClose) {
        if (tokens_.size() > e.mark) {
          ++tokens_[e.mark].opens;
          ++tokens_.back().closes;
          parentheses_ += 2;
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
      const bool white = e.ply % 2 == 0;
      if (white || e.number_needed) {
        char* w = std::to_chars(cursor_, cursor_ + kNumberToken, e.ply / 2 + 1).ptr;
        *w++ = '.';
        if (!white) {
          *w++ = '.';
          *w++ = '.';
        }
        token(w);
      }
      const std::string_view san = tree_.san(node);
      std::memcpy(cursor_, san.data(), san.size());
      token(cursor_ + san.size());
      if (node.nag != 0) {
        *cursor_ = '$';
        token(std::to_chars(cursor_ + 1, cursor_ + kNagToken, node.nag).ptr);
      }
      if (node.has_comment) {
        // A closing brace would end the comment early and turn the rest into moves.
        char* w = cursor_;
        *w++ = '{';
        for (const char c : tree_.comment(node)) *w++ = c == '}' ? ')' : c;
        *w++ = '}';
        token(w);
      }
      const bool alternatives = !e.single && node.next_sibling != detail::kNoNode;
      const bool renumber = node.has_comment || alternatives;
      if (e.variation) stack.push_back({Kind::kClose, false, false, false, detail::kNoNode, p, 0});
      stack.push_back({Kind::kLine, false, renumber, false, node.first_child, 0, e.ply + 1});
      if (alternatives) {
        stack.push_back({Kind::kAlternatives, false, false, false, node.next_sibling, 0, e.ply});
      }
    }
    std::memcpy(cursor_, result.data(), result.size());
    token(cursor_ + result.size());
    text_used_ = static_cast<std::size_t>(cursor_ - text_.data());
  }

  const detail::GameTree& tree_;
  std::vector<Token> tokens_;
  std::string text_;
  char* cursor_ = nullptr;
  std::size_t text_used_ = 0;
  std::size_t parentheses_ = 0;
};

// The same tree as the decoder's, from a game built by a caller. Each node joins the first list
// that names it (the roots first) and no other, and ids beyond the nodes are left out, so that
// a game that is not a tree still gives a finite movetext.
detail::GameTree tree_of(const ScidGame& game) {
  detail::GameTree tree;
  tree.own_start = game.start_fen != ScidBoard::standard_fen();
  tree.first_ply = tree.own_start ? detail::first_ply_of(game.start_fen) : 0;
  tree.nodes.resize(game.nodes.size());
  std::vector<bool> linked(game.nodes.size());
  const auto link = [&](std::uint32_t parent, const std::vector<std::uint32_t>& children) {
    std::uint32_t& first =
        parent == detail::kNoNode ? tree.first_root : tree.nodes[parent].first_child;
    std::uint32_t& last =
        parent == detail::kNoNode ? tree.last_root : tree.nodes[parent].last_child;
    for (const std::uint32_t c : children) {
      if (c >= tree.nodes.size() || linked[c]) continue;
      linked[c] = true;
      if (first == detail::kNoNode) {
        first = c;
      } else {
        tree.nodes[last].next_sibling = c;
      }
      last = c;
    }
  };
  link(detail::kNoNode, game.roots);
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
  if (tree.own_start && tree.start_fen != ScidBoard::standard_fen()) {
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
