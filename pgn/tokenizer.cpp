// The PGN tokenizer; see the header for the game boundaries and the bounds on tokens.
#include "pgn/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace pellucor::pgn {
namespace {

// Bytes asked of a streamed source at a time; a single token may still need more (a comment of
// up to kMaxCommentBytes), in which case the buffer grows to hold it.
constexpr std::size_t kReadChunk = 64 * 1024;
// Enough lookahead for any SAN move, its suffix and the character after it.
constexpr std::size_t kSanLookahead = 16;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Characters that may directly follow a move token.
bool may_follow_move(int c) {
  if (c < 0 || is_space(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '(':
    case ')':
    case '*':
    case '.':
    case ';':
    case '?':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// Characters that end a token that is skipped.
bool ends_token(int c) {
  if (c < 0 || is_space(c)) return true;
  switch (c) {
    case '(':
    case ')':
    case '{':
    case '}':
    case ';':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

struct ResultForm {
  std::string_view text;
  PgnOutcome outcome;
};

// The standard forms first; the others are written forms seen in the wild (en dash, one-half).
constexpr std::array<ResultForm, 8> kResultForms{{
    {"1-0", PgnOutcome::white_wins},
    {"0-1", PgnOutcome::black_wins},
    {"1/2-1/2", PgnOutcome::draw},
    {"*", PgnOutcome::undecided},
    {"1\xE2\x80\x93"
     "0",
     PgnOutcome::white_wins},
    {"0\xE2\x80\x93"
     "1",
     PgnOutcome::black_wins},
    {"\xC2\xBD-\xC2\xBD", PgnOutcome::draw},
    {"1/2\xE2\x80\x93"
     "1/2",
     PgnOutcome::draw},
}};

class FileSource final : public PgnByteSource {
 public:
  explicit FileSource(std::FILE* file) : file_(file) {}
  ~FileSource() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::expected<std::size_t, std::string> read(std::span<char> out) override {
    std::size_t n = std::fread(out.data(), 1, out.size(), file_);
    if (n == 0 && std::ferror(file_)) return std::unexpected(std::string(std::strerror(errno)));
    return n;
  }

 private:
  std::FILE* file_;
};

}  // namespace

std::string_view outcome_text(PgnOutcome outcome) {
  switch (outcome) {
    case PgnOutcome::white_wins:
      return "1-0";
    case PgnOutcome::black_wins:
      return "0-1";
    case PgnOutcome::draw:
      return "1/2-1/2";
    case PgnOutcome::undecided:
      break;
  }
  return "*";
}

PgnReader PgnReader::borrowing(std::string_view text) {
  PgnReader reader;
  reader.data_ = text;
  return reader;
}

PgnReader PgnReader::owning(std::string text) {
  PgnReader reader;
  reader.owned_ = std::make_unique<std::string>(std::move(text));
  reader.data_ = *reader.owned_;
  return reader;
}

PgnReader PgnReader::streaming(std::unique_ptr<PgnByteSource> source) {
  PgnReader reader;
  reader.owned_ = std::make_unique<std::string>();
  reader.source_ = std::move(source);
  reader.eof_ = false;
  return reader;
}

std::expected<PgnReader, std::string> PgnReader::open_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  return streaming(std::make_unique<FileSource>(file));
}

bool PgnReader::fill(std::size_t wanted) {
  while (data_.size() - pos_ < wanted) {
    if (eof_) return false;
    std::string& buffer = *owned_;
    // One byte of history stays so that a line start can still be recognised.
    std::size_t drop = pos_ > 0 ? pos_ - 1 : 0;
    if (drop > 0) {
      buffer.erase(0, drop);
      pos_ -= drop;
    }
    std::size_t old_size = buffer.size();
    std::size_t grow = std::max(kReadChunk, wanted - (old_size - pos_));
    buffer.resize(old_size + grow);
    auto got = source_->read(std::span<char>(buffer.data() + old_size, grow));
    if (!got) {
      failed_ = true;
      eof_ = true;
      buffer.resize(old_size);
    } else {
      buffer.resize(old_size + *got);
      if (*got == 0) eof_ = true;
    }
    data_ = buffer;
  }
  return true;
}

int PgnReader::peek(std::size_t ahead) {
  std::size_t i = pos_ + ahead;
  if (i < data_.size()) return static_cast<unsigned char>(data_[i]);
  if (eof_ || !fill(ahead + 1)) return -1;
  return static_cast<unsigned char>(data_[pos_ + ahead]);
}

bool PgnReader::at_line_start() const { return pos_ == 0 || data_[pos_ - 1] == '\n'; }

void PgnReader::skip_line() {
  // Consumes up to, not including, the next line feed, without growing the buffer.
  for (;;) {
    const char* begin = data_.data() + pos_;
    const void* lf = std::memchr(begin, '\n', data_.size() - pos_);
    if (lf != nullptr) {
      pos_ += static_cast<const char*>(lf) - begin;
      return;
    }
    pos_ = data_.size();
    if (!fill(1)) return;
  }
}

std::expected<std::size_t, bool> PgnReader::find_byte(char c, std::size_t from, std::size_t limit) {
  std::size_t searched = from;
  for (;;) {
    std::size_t available = std::min(data_.size() - pos_, limit);
    if (searched < available) {
      const char* begin = data_.data() + pos_ + searched;
      const void* hit = std::memchr(begin, c, available - searched);
      if (hit != nullptr) return searched + (static_cast<const char*>(hit) - begin);
      searched = available;
    }
    if (searched >= limit) return std::unexpected(true);
    // Double the lookahead each time so that a long token costs linear time.
    if (!fill(std::min(limit, std::max<std::size_t>(2 * searched, kReadChunk)))) {
      if (data_.size() - pos_ <= searched) return std::unexpected(false);
    }
  }
}

bool PgnReader::at_byte_order_mark() {
  return peek() == 0xEF && peek(1) == 0xBB && peek(2) == 0xBF;
}

// Looked at only where a line feed was just passed (or the source begins), so the bytes of a
// line cost nothing more; a line that begins with none of the bytes that could open an escape
// line costs a few comparisons. The indent is consumed whether or not "%" follows: every caller
// passes over blanks there anyway.
inline void PgnReader::pass_line_start(bool byte_order_mark) {
  const int c = peek();
  if (c == ' ' || c == '\t' || c == '%' || (byte_order_mark && c == 0xEF)) {
    pass_indent_and_escape_line(byte_order_mark);
  }
}

// Apart from the check above, so that the check stays small enough to be inlined where lines
// start.
void PgnReader::pass_indent_and_escape_line(bool byte_order_mark) {
  if (byte_order_mark && at_byte_order_mark()) pos_ += 3;
  int c = peek();
  while (c == ' ' || c == '\t') {
    ++pos_;
    c = peek();
  }
  if (c == '%') skip_line();
}

inline int PgnReader::skip_gap(bool byte_order_marks) {
  for (;;) {
    int c = peek();
    if (is_space(c)) {
      ++pos_;
      if (c == '\n') pass_line_start(byte_order_marks);
    } else if (byte_order_marks && c == 0xEF && at_byte_order_mark()) {
      pos_ += 3;
    } else {
      return c;
    }
  }
}

PgnReader::TagStep PgnReader::read_tag_pair(PgnVisitor& visitor) {
  // pos_ stands on "[". The name runs to the first double quote.
  std::size_t i = 1;
  for (;; ++i) {
    if (i >= kMaxTagPairBytes) return TagStep::failure;
    int c = peek(i);
    if (c < 0) return TagStep::failure;
    if (c == '"') break;
    if (c == ']' || c == '\n') {
      // A line without a quoted value yields no tag. Its line feed stays, as after every tag, for
      // the line start after it to be looked at.
      pos_ += c == '\n' ? i : i + 1;
      return TagStep::ok;
    }
  }
  std::size_t name_end = i;
  if (name_end > 1 && data_[pos_ + name_end - 1] == ' ') --name_end;
  std::size_t value_begin = i + 1;
  for (i = value_begin;; ++i) {
    if (i >= kMaxTagPairBytes) return TagStep::failure;
    int c = peek(i);
    if (c < 0) return TagStep::failure;
    if (c == '\\') {
      ++i;
      if (i >= kMaxTagPairBytes || peek(i) < 0) return TagStep::failure;
      continue;
    }
    if (c == '"' || c == '\n') break;
  }
  bool ended_by_line_feed = data_[pos_ + i] == '\n';
  bool go = visitor.on_tag(data_.substr(pos_ + 1, name_end - 1),
                           data_.substr(pos_ + value_begin, i - value_begin));
  pos_ += ended_by_line_feed ? i : i + 1;
  if (!ended_by_line_feed) {
    for (int c = peek(); c == ' ' || c == '\t'; c = peek()) ++pos_;
    if (peek() == ']') ++pos_;
  }
  return go ? TagStep::ok : TagStep::stopped;
}

bool PgnReader::movetext_boundary_after_lf() {
  int c = peek();
  return c == '\n' || c == '[' || (c == '\r' && peek(1) == '\n');
}

PgnReadStatus PgnReader::read_game(PgnVisitor& visitor) {
  if (skip_tags_ || skip_movetext_) {
    bool tags = skip_tags_;
    skip_tags_ = skip_movetext_ = false;
    if (tags) {
      while (skip_gap(false) == '[') skip_line();
    }
    if (!skip_movetext()) return PgnReadStatus::reading_failure;
  }
  if (at_line_start()) pass_line_start(true);
  if (skip_gap(true) < 0) {
    return failed_ ? PgnReadStatus::reading_failure : PgnReadStatus::end_of_source;
  }
  while (peek() == '[') {
    switch (read_tag_pair(visitor)) {
      case TagStep::failure:
        return PgnReadStatus::reading_failure;
      case TagStep::stopped:
        return PgnReadStatus::stopped_in_tags;
      case TagStep::ok:
        break;
    }
    skip_gap(false);
  }
  if (failed_) return PgnReadStatus::reading_failure;
  if (!visitor.on_movetext_start()) return PgnReadStatus::stopped_in_movetext;
  return read_movetext(visitor);
}

void PgnReader::skip_rest_of_game(bool tags) {
  skip_tags_ = tags;
  skip_movetext_ = true;
}

// Consumed chunk by chunk, so a long comment never grows the buffer.
bool PgnReader::skip_to_comment_end() {
  for (;;) {
    const char* begin = data_.data() + pos_;
    const void* close = std::memchr(begin, '}', data_.size() - pos_);
    if (close != nullptr) {
      pos_ += static_cast<const char*>(close) - begin + 1;
      return true;
    }
    pos_ = data_.size();
    if (!fill(1)) return false;
  }
}

// Skips movetext up to the game boundary, comments whole; false on a reading failure.
bool PgnReader::skip_movetext() {
  for (;;) {
    int c = peek();
    if (c < 0) return !failed_;
    if (c == '\n') {
      ++pos_;
      if (movetext_boundary_after_lf()) return true;
      pass_line_start(false);
    } else if (c == ';') {
      skip_line();
    } else if (c == '{') {
      ++pos_;
      if (!skip_to_comment_end()) return false;
    } else {
      ++pos_;
    }
  }
}

PgnReadStatus PgnReader::read_movetext(PgnVisitor& visitor) {
  const auto stopped = PgnReadStatus::stopped_in_movetext;
  for (;;) {
    int c = peek();
    if (c < 0) break;
    switch (c) {
      case '\n':
        ++pos_;
        if (movetext_boundary_after_lf()) goto end_of_movetext;
        pass_line_start(false);
        continue;
      case ' ':
      case '\t':
      case '\r':
      case '\f':
      case '.':
        ++pos_;
        continue;
      case ';':
        skip_line();
        continue;
      case '{': {
        auto close = find_byte('}', 1, kMaxCommentBytes + 2);
        if (!close && close.error()) {
          // Too long to hold: passed over in step, so that the games after it still read, and
          // left to the visitor to judge.
          pos_ += kMaxCommentBytes + 2;
          if (!skip_to_comment_end()) return PgnReadStatus::reading_failure;
          if (!visitor.on_oversized_comment()) return stopped;
          continue;
        }
        if (!close) return PgnReadStatus::reading_failure;
        bool go = visitor.on_comment(data_.substr(pos_ + 1, *close - 1));
        pos_ += *close + 1;
        if (!go) return stopped;
        continue;
      }
      case '(':
        ++pos_;
        if (!visitor.on_variation_start()) return stopped;
        continue;
      case ')':
        ++pos_;
        if (!visitor.on_variation_end()) return stopped;
        continue;
      case '$': {
        std::size_t i = 1;
        unsigned value = 0;
        int d = peek(i);
        while (d >= '0' && d <= '9' && value <= 255) {
          value = value * 10 + static_cast<unsigned>(d - '0');
          d = peek(++i);
        }
        if (i > 1 && value <= 255 && !(d >= '0' && d <= '9')) {
          pos_ += i;
          if (!visitor.on_nag(value)) return stopped;
          continue;
        }
        break;  // not a glyph: skipped as an unknown token below
      }
      case '!':
      case '?': {
        int d = peek(1);
        unsigned glyph = c == '!' ? 1 : 2;
        std::size_t length = 1;
        if (d == '!' || d == '?') {
          length = 2;
          glyph = c == '!' ? (d == '!' ? 3 : 5) : (d == '?' ? 4 : 6);
        }
        pos_ += length;
        if (!visitor.on_nag(glyph)) return stopped;
        continue;
      }
      default:
        break;
    }

    // A result, a move, a move number or an unknown token.
    fill(kSanLookahead);
    std::string_view ahead = data_.substr(pos_, std::min(kSanLookahead, data_.size() - pos_));
    bool handled = false;
    // Every result form begins with one of these, which no move and no move number begins with.
    const int second = ahead.size() > 1 ? static_cast<unsigned char>(ahead[1]) : -1;
    const bool may_be_result =
        c == '*' || c == 0xC2 ||
        ((c == '0' || c == '1') && (second == '-' || second == '/' || second == 0xE2));
    for (std::size_t i = 0; may_be_result && !handled && i < kResultForms.size(); ++i) {
      const ResultForm& form = kResultForms[i];
      if (ahead.starts_with(form.text) &&
          (form.text.size() == ahead.size() || ends_token(ahead[form.text.size()]) ||
           form.outcome == PgnOutcome::undecided)) {
        pos_ += form.text.size();
        if (!visitor.on_result(form.outcome)) return stopped;
        handled = true;
      }
    }
    if (handled) continue;
    if (c >= '0' && c <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
      continue;
    }
    if (auto san = chess::parse_san(ahead)) {
      std::size_t length = san->total_length();
      int next = length < ahead.size() ? static_cast<unsigned char>(ahead[length]) : -1;
      if (!may_follow_move(next)) {
        // Passed over whole, stray characters and all, as an unknown token is: a visitor that
        // only looks for game ends (counting, skipping) must find the same ones that the game
        // builder's stop and skip find.
        pos_ += length;
        while (!ends_token(peek())) ++pos_;
        if (!visitor.on_malformed_move()) return stopped;
        continue;
      }
      pos_ += length;
      if (!visitor.on_move(*san)) return stopped;
      continue;
    }
    // Unknown token: skipped up to white space or a structural character.
    ++pos_;
    while (!ends_token(peek())) ++pos_;
  }
end_of_movetext:
  if (failed_) return PgnReadStatus::reading_failure;
  visitor.on_game_end();
  return PgnReadStatus::game_ended;
}

}  // namespace pellucor::pgn
