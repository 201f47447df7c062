// Opening normalisation and the SHA-256 game fingerprint.
#include "archive/fingerprint.hpp"

#include <nlohmann/json.hpp>

#include "archive/records.hpp"
#include "json/json.hpp"
#include "text/sha256.hpp"
#include "text/unicode.hpp"

namespace pellucor::archive {

// Copies the text while walking the tag pairs at its head. Whitespace between pairs is kept. Each
// pair runs from `[` to the first `]` outside a double-quoted string, so `[Event "a]b"]` is one
// pair. A pair whose name is `Opening` is dropped; any other pair is copied. The walk stops at the
// first character that is not `[`, or at a pair with no closing bracket, and copies the rest
// unchanged.
std::string strip_opening_tag_pairs(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::string_view rest = text;
  for (;;) {
    std::size_t n;
    // Leading space is copied rather than skipped, so the pairs that are kept keep their original
    // layout.
    while ((n = text::unicode_space_length(rest, 0)) > 0) {
      result.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    if (rest.empty()) return result;
    if (rest.front() != '[') {
      result.append(rest);
      return result;
    }
    bool in_string = false;
    bool escaped = false;
    std::size_t close = std::string_view::npos;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      if (escaped) {
        escaped = false;
      } else if (in_string && c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = !in_string;
      } else if (c == ']' && !in_string) {
        close = i;
        break;
      }
    }
    // An unclosed `[` ends the walk, and everything from it on is copied as it is.
    if (close == std::string_view::npos) {
      result.append(rest);
      return result;
    }
    std::string_view inner = rest.substr(1, close - 1);
    while ((n = text::unicode_space_length(inner, 0)) > 0) inner.remove_prefix(n);
    // "Opening" is 7 bytes long, so byte 7 must begin a Unicode space. `[Opening "x"]` is dropped,
    // while `[OpeningVariation "x"]` and `[Opening]` are kept.
    bool opening = inner.starts_with("Opening") && text::unicode_space_length(inner, 7) > 0;
    std::string_view pair = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (opening) {
      // Only one line break (CRLF or LF) after a dropped pair is consumed; any further space is
      // copied by the next round of the loop.
      if (rest.starts_with("\r\n")) {
        rest.remove_prefix(2);
      } else if (rest.starts_with("\n")) {
        rest.remove_prefix(1);
      }
    } else {
      result.append(pair);
    }
  }
}

// Recurses through arrays and objects; scalars are left untouched.
void strip_opening_keys(nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& element : value) strip_opening_keys(element);
    return;
  }
  if (!value.is_object()) return;
  value.erase("Opening");
  value.erase("opening");
  for (auto& [key, member] : value.items()) {
    if (key == "json") {
      // A `json` member that is not a string, or whose text does not parse, is left unchanged.
      if (!member.is_string()) continue;
      auto parsed = json::read_json(member.get_ref<const std::string&>());
      if (!parsed) continue;
      nlohmann::json cleaned = *parsed;
      strip_opening_keys(cleaned);
      // The text is rewritten only when cleaning removed something, so untouched embedded JSON
      // keeps its exact text and therefore its effect on the fingerprint.
      if (cleaned != *parsed) member = json::write_json(cleaned);
    } else if (key == "review_pgn") {
      if (member.is_string())
        member = strip_opening_tag_pairs(member.get_ref<const std::string&>());
    } else {
      strip_opening_keys(member);
    }
  }
}

// A value that is not an object is rejected. The runs, and the record's `id` and `updatedAt`, are
// removed first, so these members cannot change the hash.
std::expected<std::string, ArchiveError> fingerprint_of_document_value(nlohmann::json value) {
  if (!value.is_object()) return std::unexpected(invalid_archive_json(0));
  value.erase("analysis_runs");
  auto record = value.find("record");
  // A `record` that is not an object is hashed as it is.
  if (record != value.end() && record->is_object()) {
    record->erase("id");
    record->erase("updatedAt");
  }
  // The hash is taken over the text `write_json` produces, so two values give the same fingerprint
  // exactly when they serialise to the same text.
  return text::sha256_hex(json::write_json(value));
}

void normalize_opening(Document& document, std::string_view eco_code) {
  document.metadata.erase("Opening");
  // An empty code leaves any existing `ECO` entry in place; `Opening` is removed in either case.
  if (!eco_code.empty()) document.metadata.insert_or_assign("ECO", std::string(eco_code));
  document.pgn = strip_opening_tag_pairs(document.pgn);
  if (document.record) strip_opening_keys(*document.record);
}

std::expected<std::string, ArchiveError> game_fingerprint(const Document& document) {
  // The caller's document is left unchanged; only the copy is normalised.
  Document copy = document;
  auto eco = copy.metadata.find("ECO");
  // The document's own `ECO` is passed back in, so the value stays the same. A missing `ECO`
  // becomes an empty code, and no `ECO` entry is added.
  normalize_opening(copy, eco == copy.metadata.end() ? std::string() : eco->second);
  return normalized_game_fingerprint(copy);
}

std::expected<std::string, ArchiveError> normalized_game_fingerprint(const Document& document) {
  return fingerprint_of_document_value(document_value(document));
}

}  // namespace pellucor::archive
