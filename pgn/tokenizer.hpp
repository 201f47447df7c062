// The PGN tokenizer: reads games from a byte source and reports each game's tags, moves,
// annotations, comments, variations and termination markers to a visitor, one game per call.
//
// Game boundaries: a game starts after white space, byte-order marks and escape lines; its tag
// section is the run of "[...]" lines; its movetext ends at the end of the source, at an empty
// line (LF LF or LF CR LF) or at a line feed followed by "[". Comments are read whole, so an
// empty line inside a comment does not end a game.
//
// An escape line is one whose first byte other than spaces and tabs is "%", also behind a
// byte-order mark where a game may start (the first line of an exported file). It is passed over
// wherever a line starts, before a game, between tags and in the movetext, alike for every
// visitor: counting and skipping games must find the boundaries that reading finds. A "%" inside
// a line, a comment or a tag value is the text's own.
//
// Tokens are read whole, within bounds that keep the memory of a streamed reader constant: a tag
// pair longer than `kMaxTagPairBytes` is a reading failure, like a comment or tag pair that the
// source ends inside. A comment longer than `kMaxCommentBytes` is passed over to its closing
// brace, so the reader stays at the game's boundaries, and its game is the visitor's to judge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "chess/san.hpp"

namespace pellucor::pgn {

inline constexpr std::size_t kMaxTagPairBytes = 8 * 1024;
inline constexpr std::size_t kMaxCommentBytes = 8 * 1024 * 1024;

enum class PgnOutcome : std::uint8_t { white_wins, black_wins, draw, undecided };

// The four written forms that the builder stores.
[[nodiscard]] std::string_view outcome_text(PgnOutcome outcome);

// Receives the events of one game. Every handler but `on_game_end` answers true to go on and
// false to stop the game; after a stop nothing more of that game is reported.
class PgnVisitor {
 public:
  virtual ~PgnVisitor() = default;
  virtual bool on_tag(std::string_view name, std::string_view raw_value) = 0;
  virtual bool on_movetext_start() = 0;
  virtual bool on_move(const chess::SanMove& san) = 0;
  // A SAN move glued to a character that no move may be followed by ("Nf3,"). Dropping it
  // silently would store a game that differs from what the player wrote. The whole token is
  // already passed over, so a visitor that goes on reads on from the token after it.
  virtual bool on_malformed_move() = 0;
  virtual bool on_nag(unsigned glyph) = 0;
  virtual bool on_comment(std::string_view text) = 0;
  // A comment longer than `kMaxCommentBytes`, already passed over. Visitors that ignore
  // comments go on; one that keeps them cannot keep this one whole.
  virtual bool on_oversized_comment() { return true; }
  virtual bool on_variation_start() = 0;
  virtual bool on_variation_end() = 0;
  virtual bool on_result(PgnOutcome outcome) = 0;
  virtual void on_game_end() = 0;
};

// Accepts every event and keeps nothing: for reading past games or only finding their ends.
class DiscardingPgnVisitor final : public PgnVisitor {
 public:
  bool on_tag(std::string_view, std::string_view) override { return true; }
  bool on_movetext_start() override { return true; }
  bool on_move(const chess::SanMove&) override { return true; }
  bool on_malformed_move() override { return true; }
  bool on_nag(unsigned) override { return true; }
  bool on_comment(std::string_view) override { return true; }
  bool on_variation_start() override { return true; }
  bool on_variation_end() override { return true; }
  bool on_result(PgnOutcome) override { return true; }
  void on_game_end() override {}
};

// Where a byte source's bytes come from when they are not all in memory.
class PgnByteSource {
 public:
  virtual ~PgnByteSource() = default;
  // Reads up to `out.size()` bytes; 0 is the end of the source; an error is a text.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<char> out) = 0;
};

enum class PgnReadStatus : std::uint8_t {
  game_ended,           // on_game_end was called
  stopped_in_tags,      // a handler stopped the game while its tags were read
  stopped_in_movetext,  // a handler stopped the game at or after the start of its movetext
  end_of_source,        // no further game
  reading_failure,      // tag pair or comment not ended, token too long, or a source error
};

class PgnReader {
 public:
  // Reads a text that the caller keeps alive while the reader is used.
  [[nodiscard]] static PgnReader borrowing(std::string_view text);
  // Reads a text that the reader owns.
  [[nodiscard]] static PgnReader owning(std::string text);
  // Reads through a bounded buffer from a source that the reader owns.
  [[nodiscard]] static PgnReader streaming(std::unique_ptr<PgnByteSource> source);
  // Opens a file and streams it.
  [[nodiscard]] static std::expected<PgnReader, std::string> open_file(
      const std::filesystem::path& path);

  PgnReader(PgnReader&&) noexcept = default;
  PgnReader& operator=(PgnReader&&) noexcept = default;

  // Reads the next game, first skipping what is left of a game stopped in the previous call
  // (see `skip_rest_of_game`).
  [[nodiscard]] PgnReadStatus read_game(PgnVisitor& visitor);

  // Marks the rest of a stopped game to be skipped before the next game is read: with
  // `tags`, the remaining tag lines too; always the movetext up to the game boundary.
  void skip_rest_of_game(bool tags);

  // For a reader of a text in memory: how many of its bytes have been read. After a game that
  // ended, this is the end of the text or the byte after a line feed.
  [[nodiscard]] std::size_t text_offset() const { return pos_; }

 private:
  PgnReader() = default;

  int peek(std::size_t ahead = 0);
  bool fill(std::size_t wanted);
  bool at_line_start() const;
  bool at_byte_order_mark();
  void skip_line();
  // The one home of the escape-line rule: a line whose first byte other than spaces and tabs is
  // "%" is passed over up to its line feed, which stays. Called at a line start; passes over the
  // indent, and with `byte_order_mark` a mark before it, where one may stand (before a game).
  // Inline, as it runs at every line start (defined in tokenizer.cpp, its only user); the rare
  // indent or escape line is passed over out of line.
  inline void pass_line_start(bool byte_order_mark);
  void pass_indent_and_escape_line(bool byte_order_mark);
  // White space and escape lines before a game (with byte-order marks) or between its tags;
  // answers the byte after them, or -1 at the end of the source. A line that starts right at the
  // reading position is the caller's to pass first. Inline, as it runs after every tag.
  inline int skip_gap(bool byte_order_marks);
  // Finds `c` at or after pos_ + from within `limit` bytes; returns its offset from pos_.
  std::expected<std::size_t, bool> find_byte(char c, std::size_t from, std::size_t limit);
  enum class TagStep : std::uint8_t { ok, stopped, failure };
  TagStep read_tag_pair(PgnVisitor& visitor);
  PgnReadStatus read_movetext(PgnVisitor& visitor);
  bool skip_movetext();
  // From inside a comment to just after its closing brace; false when the source ends first.
  bool skip_to_comment_end();
  bool movetext_boundary_after_lf();

  std::string_view data_;
  std::size_t pos_ = 0;
  bool eof_ = true;
  bool failed_ = false;
  // Heap-held so that `data_` stays valid when the reader is moved.
  std::unique_ptr<std::string> owned_;
  std::unique_ptr<PgnByteSource> source_;
  bool skip_tags_ = false;
  bool skip_movetext_ = false;
};

}  // namespace pellucor::pgn
