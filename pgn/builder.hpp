// The PGN game builder: turns the tokenizer's events for one game into a `ParsedGame` (tags, main
// line, final position and the normalised PGN text that the archive stores), enforcing the
// archive's limits and playing every move of every line, so an illegal move anywhere refuses the
// game.
//
// The normalised text is frozen: fingerprints and stored games depend on it byte for byte. It is
// the tag lines in byte order of their names, an empty line, and every movetext token on one line
// separated by single spaces: a number before every move ("1." for White, "1..." for Black), the
// SAN as it was written (parts and check/mate sign as read, in standard order), "$n" for
// annotation glyphs, "{...}" comments as read, "(" and ")" and the four result forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chess/position.hpp"
#include "errors/codes.hpp"
#include "pgn/tags.hpp"
#include "pgn/tokenizer.hpp"

namespace pellucor::pgn {

inline constexpr std::size_t kMaxTagNameBytes = 128;
inline constexpr std::size_t kMaxTagValueBytes = 4096;
inline constexpr std::size_t kMaxTags = 64;
inline constexpr std::uint64_t kMaxGameMoves = 10000;
inline constexpr std::size_t kMaxOpenVariations = 32;

inline constexpr std::string_view kInvalidTagEncoding = "Invalid PGN tag encoding";
inline constexpr std::string_view kTagLimits = "PGN tags exceed supported limits";
inline constexpr std::string_view kUnsupportedVariant = "Unsupported PGN variant";
inline constexpr std::string_view kFenNeedsSixFields = "PGN FEN requires all six fields";
inline constexpr std::string_view kInvalidStartingPosition = "Invalid PGN starting position";
inline constexpr std::string_view kTerminationOrMoveLimit = "Invalid PGN termination or move limit";
inline constexpr std::string_view kIllegalMove = "Illegal PGN move";
inline constexpr std::string_view kInvalidCommentEncoding = "Invalid PGN comment encoding";
inline constexpr std::string_view kVariationNesting = "PGN variations exceed nesting limit";
inline constexpr std::string_view kUnmatchedVariation = "Unmatched PGN variation";
inline constexpr std::string_view kUnclosedVariation = "Unclosed PGN variation";
inline constexpr std::string_view kResultDisagrees = "PGN result tag and termination disagree";
inline constexpr std::string_view kNeedsTermination =
    "PGN requires a termination marker and balanced variations";
// A comment too long to keep whole (tokenizer.hpp): such a game is refused in the words the archive
// uses for every game over its limits, since the comment alone is over a stored game's PGN size.
inline constexpr std::string_view kDocumentLimits = "Game metadata or PGN exceeds supported limits";

struct ParsedGame {
  std::vector<std::string> moves;  // main-line move tokens as written in `pgn`
  std::string final_fen;
  std::string pgn;  // the normalised text
  std::uint64_t plies = 0;
  TagMap tags;
  // The builder's replay, kept so that preparing the game for storage need not read the SAN
  // again: the main-line moves (one per entry of `moves`) and every move of the text, variations
  // included, in the order the text has them.
  std::vector<chess::Move> main_line;
  std::vector<chess::Move> played;
};

// The castling mode that a `Variant` tag value stands for; nothing for variants the archive does
// not accept. An absent tag is standard chess.
[[nodiscard]] std::optional<chess::CastlingMode> castling_mode_for_variant(
    const std::string* variant);

enum class StartPositionError : std::uint8_t { field_count, invalid };

// The position a `FEN` tag value sets up: six fields separated by any Unicode white space, read
// and validated under `mode`. Shared by the builder and the binary game record so that both
// accept exactly the same starting positions.
[[nodiscard]] std::expected<chess::Position, StartPositionError> start_position_from_fen(
    std::string_view fen, chess::CastlingMode mode);

// Builds one game at a time from the tokenizer's events. After `PgnReader::read_game` returns,
// `take_result` gives the game or the refusal; `reset` prepares the builder for the next game.
class GameBuilder final : public PgnVisitor {
 public:
  GameBuilder();

  void reset();
  [[nodiscard]] std::expected<ParsedGame, errors::CodedError> take_result();

  bool on_tag(std::string_view name, std::string_view raw_value) override;
  bool on_movetext_start() override;
  bool on_move(const chess::SanMove& san) override;
  bool on_malformed_move() override;
  bool on_nag(unsigned glyph) override;
  bool on_comment(std::string_view text) override;
  bool on_oversized_comment() override;
  bool on_variation_start() override;
  bool on_variation_end() override;
  bool on_result(PgnOutcome outcome) override;
  void on_game_end() override;

 private:
  struct Frame {
    chess::Position position;
    chess::Position previous;
  };

  bool fail(std::string_view message);
  void append_token(std::string_view token);

  TagMap tags_;
  std::string tokens_;  // the movetext tokens, already joined by single spaces
  std::vector<Frame> variation_stack_;
  std::vector<std::string> moves_;
  std::vector<chess::Move> main_line_;
  std::vector<chess::Move> played_;
  chess::Position position_;
  chess::Position previous_;
  std::uint64_t total_moves_ = 0;
  std::uint64_t plies_ = 0;
  bool terminated_ = false;
  std::optional<errors::CodedError> error_;
  std::optional<ParsedGame> game_;
};

}  // namespace pellucor::pgn
