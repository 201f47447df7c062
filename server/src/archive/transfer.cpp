// Checks of game transfer documents and documents made from parsed PGN games.
#include "archive/transfer.hpp"

#include "archive/records.hpp"
#include "json/json.hpp"
#include "pgn/reader.hpp"
#include "text/unicode.hpp"

namespace pellucor::archive {
namespace {

// The builder refuses a comment it cannot keep whole in the words of this module's document
// limit; such a comment alone is over the size of a stored game's PGN.
static_assert(pgn::kMaxCommentBytes > kMaxDocumentPgnBytes);

// Copies the message into the error's own string, since every refusal text here is a string_view
// constant.
ArchiveError refusal(errors::Code code, std::string_view message) {
  return ArchiveError{code, std::string(message)};
}

}  // namespace

// The checks run in a fixed order and the first failure is returned: format and version, then PGN
// and tag limits, then the optional browser record.
std::expected<void, ArchiveError> validate_transfer_document(const Document& document) {
  if (document.format != kGameFormat || document.version != kGameFormatVersion) {
    return std::unexpected(refusal(kCodeUnsupportedVersion, kUnsupportedTransferVersion));
  }
  // A blank PGN is refused like an oversized one: one of exactly 2 MiB (2,097,152 bytes) passes,
  // and 2,097,153 bytes is refused.
  if (document.pgn.size() > kMaxDocumentPgnBytes || text::is_blank(document.pgn) ||
      document.metadata.size() > kMaxDocumentTags) {
    return std::unexpected(refusal(kCodeInvalidRequest, kDocumentLimits));
  }
  for (const auto& [name, value] : document.metadata) {
    if (name.size() > kMaxDocumentTagNameBytes || value.size() > kMaxDocumentTagValueBytes) {
      return std::unexpected(refusal(kCodeInvalidRequest, kDocumentLimits));
    }
  }
  // A document without a record is valid on its format, PGN and tags alone.
  if (!document.record) return {};
  const nlohmann::json& record = *document.record;
  if (!record.is_object())
    return std::unexpected(refusal(kCodeInvalidRequest, kInvalidBrowserRecord));
  auto id = record.find("id");
  if (id == record.end() || !id->is_string()) {
    return std::unexpected(refusal(kCodeInvalidRequest, kInvalidBrowserRecord));
  }
  auto text = record.find("json");
  if (text == record.end() || !text->is_string()) {
    return std::unexpected(refusal(kCodeInvalidRequest, kMissingBrowserJson));
  }
  // The saved game is JSON held as text; its length is checked before parsing, so text over 4 MiB
  // is never read.
  const std::string& saved_text = text->get_ref<const std::string&>();
  if (saved_text.size() > kMaxBrowserRecordJsonBytes) {
    return std::unexpected(refusal(kCodeInvalidRequest, kBrowserRecordTooLarge));
  }
  auto saved = json::read_json(saved_text);
  // A parse failure keeps the JSON reader's own error, mapped through invalid_archive_json, rather
  // than one of this module's texts.
  if (!saved) return std::unexpected(invalid_archive_json(saved.error()));
  if (!saved->is_object()) {
    return std::unexpected(refusal(kCodeInvalidRequest, kUnsupportedBrowserRecord));
  }
  auto board = saved->find("board");
  auto history = saved->find("history");
  if (board == saved->end() || !board->is_string() || history == saved->end() ||
      !history->is_array()) {
    return std::unexpected(refusal(kCodeInvalidRequest, kUnsupportedBrowserRecord));
  }
  // schema_version may be absent; when present it must be the integer 1, so 1.0, "1" or 2 is
  // refused as an unsupported version, not an invalid request.
  auto schema = saved->find("schema_version");
  if (schema != saved->end() &&
      !(schema->is_number_integer() && schema->get<std::int64_t>() == 1 &&
        !(schema->is_number_unsigned() && schema->get<std::uint64_t>() != 1))) {
    return std::unexpected(refusal(kCodeUnsupportedVersion, kUnsupportedBrowserSchema));
  }
  return {};
}

// Validation runs first, so a PGN over the limit never reaches the parser.
std::expected<pgn::ParsedGame, ArchiveError> parse_document_game(const Document& document) {
  if (auto valid = validate_transfer_document(document); !valid) {
    return std::unexpected(valid.error());
  }
  auto games = pgn::parse_pgn_games(document.pgn);
  if (!games) return std::unexpected(games.error());
  // Zero games (a PGN of only tags) or two games in one text are both refused here.
  if (games->size() != 1) return std::unexpected(refusal(kCodeInvalidRequest, kExactlyOneGame));
  return std::move(games->front());
}

std::vector<std::pair<Document, pgn::ParsedGame>> document_from_parsed_game(
    std::vector<pgn::ParsedGame> games) {
  std::vector<std::pair<Document, pgn::ParsedGame>> pairs;
  // One pair per game, in the order the games came.
  pairs.reserve(games.size());
  for (pgn::ParsedGame& game : games) {
    Document document;
    document.format = std::string(kGameFormat);
    document.version = kGameFormatVersion;
    // The PGN and tags are copied before the game itself is moved into the pair below. The record
    // stays empty, so these documents skip the record checks.
    document.pgn = game.pgn;
    document.metadata = game.tags;
    pairs.emplace_back(std::move(document), std::move(game));
  }
  return pairs;
}

}  // namespace pellucor::archive
