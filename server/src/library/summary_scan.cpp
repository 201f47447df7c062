// The card expressions of the facets read from a summary text (see summary_scan.hpp).
//
// The reader is a strict RFC 8259 scanner: every JSON text it accepts is one SQLite's JSON
// functions accept too, and for those texts `json_extract(summary,'$.key')` of a top-level
// string member without escapes is exactly the bytes between its quotes, and NULL for a missing
// or null member. SQLite's `trim(x)` strips only spaces, `upper(x)` maps only ASCII letters, and
// `replace` and `IN` compare bytes; the helpers below do the same.
#include "library/summary_scan.hpp"

#include <array>
#include <optional>

#include "text/ascii.hpp"
#include "text/form_data.hpp"

namespace pellucor::library {

namespace {

// Deeper values are left to SQLite (its own limit is far higher).
constexpr int kMaxDepth = 64;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that may stand for themselves inside a JSON string.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void blanks() {
    while (p_ != end_ && is_blank(*p_)) ++p_;
  }
  [[nodiscard]] bool at_end() const { return p_ == end_; }
  [[nodiscard]] bool peek(char c) const { return p_ != end_ && *p_ == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }

  // A string at the cursor: its raw bytes between the quotes, and whether it holds escapes.
  bool string(std::string_view& raw, bool& escaped) {
    if (!take('"')) return false;
    const char* start = p_;
    escaped = false;
    while (p_ != end_) {
      // Most of a summary is plain string bytes; they are skipped by table.
      while (p_ != end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      ++p_;
      if (c != '\\') continue;
      escaped = true;
      if (p_ == end_) return false;
      const char e = *p_++;
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (p_ == end_ || !text::is_hex_digit(*p_)) return false;
          ++p_;
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                 e != 'r' && e != 't') {
        return false;
      }
    }
    return false;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view raw;
        bool escaped = false;
        return string(raw, escaped);
      }
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool word(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() ||
        std::string_view(p_, text.size()) != text) {
      return false;
    }
    p_ += text.size();
    return true;
  }

 private:
  bool digits() {
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }
  bool number() {
    take('-');
    if (take('0')) {
      if (peek('0') || (p_ != end_ && is_digit(*p_))) return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool object(int depth) {
    if (depth > kMaxDepth || !take('{')) return false;
    blanks();
    if (take('}')) return true;
    while (true) {
      std::string_view key;
      bool escaped = false;
      blanks();
      if (!string(key, escaped)) return false;
      blanks();
      if (!take(':')) return false;
      blanks();
      if (!value(depth)) return false;
      blanks();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }
  bool array(int depth) {
    if (depth > kMaxDepth || !take('[')) return false;
    blanks();
    if (take(']')) return true;
    while (true) {
      blanks();
      if (!value(depth)) return false;
      blanks();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  const char* p_;
  const char* end_;
};

// The members the expressions read, in this order.
constexpr std::array<std::string_view, 4> kMembers{"source", "venue", "playedAt", "eco"};

// SQLite's trim(x) in the card expressions strips spaces only; this scan must give its results.
constexpr std::string_view kSqliteTrimSet = " ";

// The texts that the source and date expressions treat as no value.
bool is_placeholder(std::string_view text) {
  return text == "?" || text == "-" || text == "?\??\?.?\?.?\?" || text == "?\??\?-?\?-?\?";
}

}  // namespace

bool read_summary_facets(std::string_view summary, SummaryFacetValues& out) {
  // nullopt: absent or null, which the expressions read as the empty text.
  std::array<std::optional<std::string_view>, kMembers.size()> found;
  std::array<bool, kMembers.size()> seen{};
  Scanner scanner(summary);
  scanner.blanks();
  if (!scanner.take('{')) return false;
  scanner.blanks();
  if (!scanner.take('}')) {
    while (true) {
      std::string_view key;
      bool escaped = false;
      scanner.blanks();
      if (!scanner.string(key, escaped) || escaped) return false;
      scanner.blanks();
      if (!scanner.take(':')) return false;
      scanner.blanks();
      std::size_t member = kMembers.size();
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (key == kMembers[i]) member = i;
      }
      if (member == kMembers.size()) {
        if (!scanner.value(1)) return false;
      } else {
        // A repeated member would need SQLite's rule for which one counts.
        if (seen[member]) return false;
        seen[member] = true;
        if (scanner.peek('"')) {
          std::string_view raw;
          if (!scanner.string(raw, escaped) || escaped) return false;
          found[member] = raw;
        } else if (!scanner.word("null")) {
          return false;  // numbers, booleans and containers: SQLite's conversions apply
        }
      }
      scanner.blanks();
      if (scanner.take('}')) break;
      if (!scanner.take(',')) return false;
    }
  }
  scanner.blanks();
  if (!scanner.at_end()) return false;

  auto text = [&found](std::size_t i) {
    return text::trim_chars(found[i].value_or(""), kSqliteTrimSet);
  };
  std::string_view source = text(0);
  if (is_placeholder(source)) source = {};
  if (source.empty()) {
    source = text(1);
    if (is_placeholder(source)) source = {};
  }
  out.source.assign(source);

  const std::string_view date = text(2);
  out.date.assign(is_placeholder(date) ? std::string_view() : date);
  for (char& c : out.date) {
    if (c == '.') c = '-';
  }

  out.code.assign(text(3));
  for (char& c : out.code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return true;
}

}  // namespace pellucor::library
