// Opening normalisation and the game fingerprint.
//
// A stored game keeps only its ECO code: `normalize_opening` takes the opening name out of the
// PGN's leading tag pairs, the metadata and the browser record (also inside the record's embedded
// `json` text), so every game of one code later shows the same name. The fingerprint is the
// SHA-256 of the canonical JSON of the normalised document (members sorted by key, compact),
// without the analysis runs and without the record's `id` and `updatedAt`.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "archive/errors.hpp"

namespace pellucor::archive {

struct Document;

// Takes the opening name out of a document and sets its `ECO` metadata to `eco_code` (an empty
// code leaves `ECO` as it is). Cannot fail.
void normalize_opening(Document& document, std::string_view eco_code);

// 64 lower-case hexadecimal characters identifying the document's content.
[[nodiscard]] std::expected<std::string, ArchiveError> game_fingerprint(const Document& document);

// `game_fingerprint` of a document that `normalize_opening` has just normalised. Normalising is
// idempotent (nothing it removes can come back, and the ECO it sets is the one it reads), so the
// normalised copy that `game_fingerprint` makes would equal the document; this spares the copy.
[[nodiscard]] std::expected<std::string, ArchiveError> normalized_game_fingerprint(
    const Document& document);

// Drops `Opening` tag pairs (and the line break after each) from the tag pairs at the head of a
// text; everything from the first character that does not begin a tag pair is kept as it is.
[[nodiscard]] std::string strip_opening_tag_pairs(std::string_view text);

// Removes `Opening` and `opening` members at every depth, descending into `json` strings that
// hold JSON (rewritten, sorted and compact, only when something was removed) and cleaning
// `review_pgn` strings with `strip_opening_tag_pairs`.
void strip_opening_keys(nlohmann::json& value);

// The fingerprint of a document already converted to its key-ordered JSON value (and already
// normalised): the runs and the record's `id` and `updatedAt` are left out of the hash.
[[nodiscard]] std::expected<std::string, ArchiveError> fingerprint_of_document_value(
    nlohmann::json value);

}  // namespace pellucor::archive
