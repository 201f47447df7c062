// The tokenizer's handling of a move glued to a stray character: the visitor's answer decides
// whether the game goes on, and either way the game ends where it would without the token.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pgn/tokenizer.hpp"

namespace pellucor::pgn {
namespace {

// Writes each event as a short word ("e4", "malformed", "(", "1-0", "end"), moves as their SAN
// letters; stops at a malformed move when asked to.
class EventLog final : public PgnVisitor {
 public:
  explicit EventLog(bool stop_at_malformed) : stop_at_malformed_(stop_at_malformed) {}

  std::vector<std::string> events;

  bool on_tag(std::string_view name, std::string_view value) override {
    events.push_back(std::string(name) + "=" + std::string(value));
    return true;
  }
  bool on_movetext_start() override { return true; }
  bool on_move(const chess::SanMove& san) override {
    events.push_back(san_word(san));
    return true;
  }
  bool on_malformed_move() override {
    events.emplace_back("malformed");
    return !stop_at_malformed_;
  }
  bool on_nag(unsigned glyph) override {
    events.push_back("$" + std::to_string(glyph));
    return true;
  }
  bool on_comment(std::string_view text) override {
    events.push_back("{" + std::string(text) + "}");
    return true;
  }
  bool on_variation_start() override {
    events.emplace_back("(");
    return true;
  }
  bool on_variation_end() override {
    events.emplace_back(")");
    return true;
  }
  bool on_result(PgnOutcome outcome) override {
    events.emplace_back(outcome_text(outcome));
    return true;
  }
  void on_game_end() override { events.emplace_back("end"); }

 private:
  static std::string san_word(const chess::SanMove& san) {
    std::string word;
    chess::append_san_as_read(san, word);
    return word;
  }

  bool stop_at_malformed_;
};

// Hands out one byte per read, so that every token straddles the reader's refills.
class ByteAtATime final : public PgnByteSource {
 public:
  explicit ByteAtATime(std::string text) : text_(std::move(text)) {}
  std::expected<std::size_t, std::string> read(std::span<char> out) override {
    if (at_ == text_.size() || out.empty()) return 0;
    out[0] = text_[at_++];
    return 1;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

struct MalformedCase {
  const char* what;
  std::string movetext;
  // The events of a visitor that goes on, up to the end of the game.
  std::vector<std::string> events;
};

const std::vector<MalformedCase> kMalformedCases = {
    {"comma", "1. e4, e5 *", {"malformed", "e5", "*", "end"}},
    {"colon", "1. Nf3: d5 *", {"malformed", "d5", "*", "end"}},
    {"castling with a comma", "1. O-O-O, O-O 1-0", {"malformed", "O-O", "1-0", "end"}},
    {"promotion with a comma", "1. e8=Q, Kh7 0-1", {"malformed", "Kh7", "0-1", "end"}},
    {"check sign and a dash", "1. Qxf7+- Ke7 *", {"malformed", "Ke7", "*", "end"}},
    {"UCI move", "1. e2e4 e5 *", {"malformed", "e5", "*", "end"}},
    {"long algebraic move",
     "1. e2-e4 e7-e5 2. Nf3 *",
     {"malformed", "malformed", "Nf3", "*", "end"}},
    {"stray characters past the lookahead",
     "1. e4,,,,,,,,,,,,,,,,,,,,,,,,,,,,,, e5 *",
     {"malformed", "e5", "*", "end"}},
    {"comment glued after", "1. e4,{note} e5 *", {"malformed", "{note}", "e5", "*", "end"}},
    {"bracket glued after", "1. e4[x] e5 *", {"malformed", "e5", "*", "end"}},
    {"inside a variation",
     "1. e4 (1. d4, d5) e5 *",
     {"e4", "(", "malformed", "d5", ")", "e5", "*", "end"}},
    {"after the result", "1. e4 * Nf3,", {"e4", "*", "malformed", "end"}},
    {"at the end of the source", "1. d4 Nf6,", {"d4", "malformed", "end"}},
    {"before an empty line", "1. c4,\n", {"malformed", "end"}},
};

// The game after the one under test, read the same by both visitors.
const std::string kNextGame = "\n\n[Event \"next\"]\n1. d4 *\n";
const std::vector<std::string> kNextGameEvents = {"Event=next", "d4", "*", "end"};

std::vector<PgnReader> readers_of(const std::string& text) {
  std::vector<PgnReader> readers;
  readers.push_back(PgnReader::borrowing(text));
  readers.push_back(PgnReader::streaming(std::make_unique<ByteAtATime>(text)));
  return readers;
}

TEST(PgnTokenizer, MalformedMoveGoesOnWhenTheVisitorDoes) {
  for (const MalformedCase& c : kMalformedCases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.movetext + kNextGame;
    for (PgnReader& reader : readers_of(text)) {
      EventLog log(false);
      EXPECT_EQ(reader.read_game(log), PgnReadStatus::game_ended);
      EXPECT_EQ(log.events, c.events);
      EventLog next(false);
      EXPECT_EQ(reader.read_game(next), PgnReadStatus::game_ended);
      EXPECT_EQ(next.events, kNextGameEvents);
      EventLog none(false);
      EXPECT_EQ(reader.read_game(none), PgnReadStatus::end_of_source);
    }
  }
}

TEST(PgnTokenizer, MalformedMoveStopsTheGameWhenTheVisitorDoes) {
  for (const MalformedCase& c : kMalformedCases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.movetext + kNextGame;
    // Nothing of the game is reported after the stop.
    const auto malformed = std::find(c.events.begin(), c.events.end(), "malformed");
    const std::vector<std::string> until_stop(c.events.begin(), malformed + 1);
    for (PgnReader& reader : readers_of(text)) {
      EventLog log(true);
      EXPECT_EQ(reader.read_game(log), PgnReadStatus::stopped_in_movetext);
      EXPECT_EQ(log.events, until_stop);
      reader.skip_rest_of_game(false);
      EventLog next(true);
      EXPECT_EQ(reader.read_game(next), PgnReadStatus::game_ended);
      EXPECT_EQ(next.events, kNextGameEvents);
    }
  }
}

}  // namespace
}  // namespace pellucor::pgn
