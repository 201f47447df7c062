// The PGN game builder; see the header for the normalised text it writes.
#include "pgn/builder.hpp"

#include <charconv>
#include <utility>

#include "chess/fen.hpp"
#include "chess/san.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace pellucor::pgn {
namespace {

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 bytes are always enough and to_chars cannot run
  // out of room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::optional<chess::CastlingMode> castling_mode_for_variant(const std::string* variant) {
  if (variant == nullptr) return chess::CastlingMode::standard;
  const std::string& v = *variant;
  // The comparisons are exact bytes, case and spacing included. Any other value gives nothing, and
  // on_movetext_start refuses that as an unsupported variant.
  if (v == "Chess" || v == "Standard" || v == "From Position") return chess::CastlingMode::standard;
  if (v == "Chess960" || v == "Fischerandom" || v == "Fischer Random") {
    return chess::CastlingMode::chess960;
  }
  return std::nullopt;
}

std::expected<chess::Position, StartPositionError> start_position_from_fen(
    std::string_view fen, chess::CastlingMode mode) {
  // Counting fields before calling read_fen gives the six-field error its own message. Rejoining
  // with single spaces lets tabs or runs of Unicode space between fields still read.
  std::vector<std::string_view> fields = text::split_unicode_space(fen);
  if (fields.size() != 6) return std::unexpected(StartPositionError::field_count);
  std::string joined;
  for (std::string_view field : fields) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(field);
  }
  auto position = chess::read_fen(joined, mode);
  if (!position) return std::unexpected(StartPositionError::invalid);
  return std::move(*position);
}

GameBuilder::GameBuilder() = default;

void GameBuilder::reset() {
  tags_.clear();
  tokens_.clear();
  variation_stack_.clear();
  moves_.clear();
  main_line_.clear();
  played_.clear();
  position_ = chess::Position();
  previous_ = position_;
  total_moves_ = 0;
  plies_ = 0;
  terminated_ = false;
  error_.reset();
  game_.reset();
}

std::expected<ParsedGame, errors::CodedError> GameBuilder::take_result() {
  // A recorded refusal wins over a finished game. With neither present, on_game_end never built a
  // game, so the missing-termination refusal is given.
  if (error_) return std::unexpected(std::move(*error_));
  if (!game_) return std::unexpected(refusal(kNeedsTermination));
  return std::move(*game_);
}

bool GameBuilder::fail(std::string_view message) {
  // Each call replaces any earlier refusal. Returning false lets each handler end with `return
  // fail(...)`.
  error_ = refusal(message);
  return false;
}

void GameBuilder::append_token(std::string_view token) {
  if (!tokens_.empty()) tokens_.push_back(' ');
  tokens_.append(token);
}

bool GameBuilder::on_tag(std::string_view name, std::string_view raw_value) {
  if (!text::is_valid_utf8(name)) return fail(kInvalidTagEncoding);
  std::string value = decode_tag_value(raw_value);
  // A line break inside a value would not survive the one-line tag pairs of the normalised text.
  if (!text::is_valid_utf8(value) || value.find_first_of("\r\n") != std::string::npos) {
    return fail(kInvalidTagEncoding);
  }
  // The tag count is checked before insert_or_assign. At 64 tags, even a repeated name is refused,
  // although it would only have replaced a value.
  if (name.size() > kMaxTagNameBytes || tags_.size() >= kMaxTags ||
      value.size() > kMaxTagValueBytes) {
    return fail(kTagLimits);
  }
  tags_.insert_or_assign(std::string(name), std::move(value));
  return true;
}

bool GameBuilder::on_movetext_start() {
  auto variant = tags_.find("Variant");
  // Variant and FEN are looked up only here, after all tags, so their order among the tags does
  // not matter.
  auto mode = castling_mode_for_variant(variant == tags_.end() ? nullptr : &variant->second);
  if (!mode) return fail(kUnsupportedVariant);
  auto fen = tags_.find("FEN");
  if (fen != tags_.end()) {
    auto start = start_position_from_fen(fen->second, *mode);
    if (!start) {
      return fail(start.error() == StartPositionError::field_count ? kFenNeedsSixFields
                                                                   : kInvalidStartingPosition);
    }
    position_ = std::move(*start);
  } else {
    position_ = chess::Position();
  }
  // Setting previous_ to the start lets a variation opened before any move start from the starting
  // position.
  previous_ = position_;
  return true;
}

bool GameBuilder::on_move(const chess::SanMove& san) {
  // The limit counts moves in variations too. Any move after the result marker is refused.
  if (terminated_ || total_moves_ >= kMaxGameMoves) return fail(kTerminationOrMoveLimit);
  auto move = chess::resolve_san(position_, san);
  if (!move) return fail(kIllegalMove);
  // The position before this move is kept so that a following "(" replays an alternative to it.
  previous_ = position_;
  if (!tokens_.empty()) tokens_.push_back(' ');
  // The number and side are read before play. White's twelfth move writes "12. " and Black's
  // writes "12... ".
  append_number(tokens_, position_.fullmove_number());
  tokens_.append(position_.side_to_move() == chess::Color::white ? ". " : "... ");
  const std::size_t token = tokens_.size();
  chess::append_san_as_read(san, tokens_);
  position_.play(*move);
  ++total_moves_;
  played_.push_back(*move);
  if (variation_stack_.empty()) {
    ++plies_;
    // Only the SAN after the move number, suffix included, is copied into moves_, and only at
    // variation depth zero.
    moves_.emplace_back(std::string_view(tokens_).substr(token));
    main_line_.push_back(*move);
  }
  return true;
}

bool GameBuilder::on_malformed_move() {
  if (terminated_ || total_moves_ >= kMaxGameMoves) return fail(kTerminationOrMoveLimit);
  return fail(kIllegalMove);
}

bool GameBuilder::on_nag(unsigned glyph) {
  if (!tokens_.empty()) tokens_.push_back(' ');
  tokens_.push_back('$');
  append_number(tokens_, glyph);
  return true;
}

bool GameBuilder::on_comment(std::string_view text) {
  if (!text::is_valid_utf8(text)) return fail(kInvalidCommentEncoding);
  if (!tokens_.empty()) tokens_.push_back(' ');
  tokens_.push_back('{');
  tokens_.append(text);
  tokens_.push_back('}');
  return true;
}

bool GameBuilder::on_oversized_comment() { return fail(kDocumentLimits); }

bool GameBuilder::on_variation_start() {
  if (variation_stack_.size() >= kMaxOpenVariations) return fail(kVariationNesting);
  // The frame saves where the line stood. The variation then starts from previous_: after 1.e4 e5,
  // "(" returns to the position after 1.e4, so Black's alternatives follow.
  variation_stack_.push_back(Frame{position_, previous_});
  position_ = previous_;
  append_token("(");
  return true;
}

bool GameBuilder::on_variation_end() {
  if (variation_stack_.empty()) return fail(kUnmatchedVariation);
  // Restoring both positions lets the outer line continue after ")" as if the variation were
  // absent. A second "(" is then another alternative to the same move.
  position_ = std::move(variation_stack_.back().position);
  previous_ = std::move(variation_stack_.back().previous);
  variation_stack_.pop_back();
  append_token(")");
  return true;
}

bool GameBuilder::on_result(PgnOutcome outcome) {
  if (!variation_stack_.empty()) return fail(kUnclosedVariation);
  std::string_view marker = outcome_text(outcome);
  auto result = tags_.find("Result");
  // An existing Result tag must equal the marker byte for byte. A missing one is added, so a
  // finished game always carries the tag.
  if (result != tags_.end() && result->second != marker) return fail(kResultDisagrees);
  if (result == tags_.end()) tags_.emplace("Result", std::string(marker));
  append_token(marker);
  terminated_ = true;
  return true;
}

void GameBuilder::on_game_end() {
  if (!terminated_ || !variation_stack_.empty()) {
    fail(kNeedsTermination);
    return;
  }
  ParsedGame game;
  game.pgn = write_tag_pairs(tags_);
  // The three extra bytes are the "\n\n" separator and the final "\n".
  game.pgn.reserve(game.pgn.size() + tokens_.size() + 3);
  game.pgn.append("\n\n");
  game.pgn.append(tokens_);
  game.pgn.push_back('\n');
  game.final_fen = chess::write_fen(position_);
  game.plies = plies_;
  // The collected moves are moved into the game, so reset must run before the builder takes
  // another game.
  game.moves = std::move(moves_);
  game.main_line = std::move(main_line_);
  game.played = std::move(played_);
  game.tags = std::move(tags_);
  game_ = std::move(game);
}

}  // namespace pellucor::pgn
