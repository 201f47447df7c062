// The game transfer document: the checks a `Document` passes before it enters the archive, the
// reading of its PGN into exactly one game, and new documents made from parsed PGN games.
#pragma once

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/errors.hpp"
#include "pgn/builder.hpp"

namespace pellucor::archive {

struct Document;

inline constexpr std::string_view kGameFormat = "pellucor-ostrabine-game";
inline constexpr std::uint32_t kGameFormatVersion = 1;
inline constexpr std::size_t kMaxDocumentPgnBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxDocumentTags = 64;
inline constexpr std::size_t kMaxDocumentTagNameBytes = 128;
inline constexpr std::size_t kMaxDocumentTagValueBytes = 4096;
inline constexpr std::size_t kMaxBrowserRecordJsonBytes = 4 * 1024 * 1024;

inline constexpr std::string_view kUnsupportedTransferVersion = "Unsupported game transfer version";
// One text for a document over the limits above and for a PGN comment too long to keep.
using pgn::kDocumentLimits;
inline constexpr std::string_view kInvalidBrowserRecord = "Invalid browser record";
inline constexpr std::string_view kMissingBrowserJson = "Missing browser game JSON";
inline constexpr std::string_view kBrowserRecordTooLarge = "Game record exceeds 4 MiB";
inline constexpr std::string_view kUnsupportedBrowserRecord = "Unsupported browser game record";
inline constexpr std::string_view kUnsupportedBrowserSchema = "Unsupported browser game schema";
inline constexpr std::string_view kExactlyOneGame = "A document must contain exactly one PGN game";

[[nodiscard]] std::expected<void, ArchiveError> validate_transfer_document(
    const Document& document);

// Validates the document and reads its PGN into exactly one game.
[[nodiscard]] std::expected<pgn::ParsedGame, ArchiveError> parse_document_game(
    const Document& document);

// A new document per parsed game (format, version 1, no record, no runs, the normalised PGN and
// the tags as metadata), each kept next to its game.
[[nodiscard]] std::vector<std::pair<Document, pgn::ParsedGame>> document_from_parsed_game(
    std::vector<pgn::ParsedGame> games);

}  // namespace pellucor::archive
