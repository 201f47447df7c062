// The archive records (`Document`, `Game`, `Collection`, `Run`): their strict JSON readers, the
// declared-order compact writer (stored documents, direct answers) and the key-ordered JSON
// value form (fingerprints, exports, the JSON backup).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.hpp"

namespace pellucor::json {
class JsonWriter;
struct ReadOptions;
}  // namespace pellucor::json

namespace pellucor::archive {

// A JSON value as the record readers' messages name it: "null", "boolean `true`", "integer `5`",
// "sequence", "map"; strings as "string", or with their JSON text when `with_string_text` is set.
[[nodiscard]] std::string describe_json_value(const nlohmann::json& value, bool with_string_text);

// The texts of a value that does not fit its record, the same for stored records, request
// bodies and query strings. The expected names read "`a`", "`a` or `b`" or "one of `a`, `b`, ...".
[[nodiscard]] std::string expected_names_text(std::span<const std::string_view> names);
[[nodiscard]] std::string unknown_field_text(std::string_view name,
                                             std::span<const std::string_view> expected);
[[nodiscard]] std::string missing_field_text(std::string_view name);
[[nodiscard]] std::string duplicate_field_text(std::string_view name);
// `found` as describe_json_value names it; `expected` such as "a string" or "struct Game".
[[nodiscard]] std::string invalid_type_text(std::string_view found, std::string_view expected);
// A record given as a sequence of `length` elements where `size` are expected.
[[nodiscard]] std::string invalid_record_length_text(std::size_t length, std::string_view record,
                                                     std::size_t size);

struct Run {
  std::string id;
  std::uint64_t revision = 0;
  std::int64_t created_at = 0;
  nlohmann::json metadata;
  nlohmann::json payload;
  friend bool operator==(const Run&, const Run&) = default;
};

struct Document {
  std::string format;
  std::uint32_t version = 0;
  std::optional<nlohmann::json> record;  // null and a missing member both mean absent
  std::string pgn;
  std::vector<Run> analysis_runs;
  std::map<std::string, std::string> metadata;
  friend bool operator==(const Document&, const Document&) = default;
};

struct Game {
  std::string id;
  std::uint64_t revision = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  Document document;
  friend bool operator==(const Game&, const Game&) = default;
};

struct Collection {
  std::string id;
  std::string name;
  std::uint64_t revision = 0;
  friend bool operator==(const Collection&, const Collection&) = default;
};

// Readers of an already parsed value. The error is the refusal text ("unknown field `x`,
// expected one of `a`, `b`", "missing field `x`", ...), prefixed with the member's path when the
// fault lies inside.
[[nodiscard]] std::expected<Run, std::string> read_run(const nlohmann::json& value);
[[nodiscard]] std::expected<Document, std::string> read_document(const nlohmann::json& value);
[[nodiscard]] std::expected<Game, std::string> read_game(const nlohmann::json& value);
[[nodiscard]] std::expected<Collection, std::string> read_collection(const nlohmann::json& value);

// Lets the last of two equal member names win inside `record` and `metadata` of a document at
// `document_pointer` (JSON Pointer), as those hold; anywhere else a repeated member is refused.
[[nodiscard]] bool document_member_may_repeat(std::string_view document_pointer,
                                              std::string_view object_pointer);

// Lets an integer beyond 64 bits read as the nearest double (`wide_integer_as_double` of
// `json::ReadOptions`) inside the `record` of a document at `document_pointer`, the record itself
// included, in the object and the array form of the document: the browser application writes
// that record, and its numbers are doubles to begin with. Anywhere else such an integer is
// refused.
[[nodiscard]] bool document_number_may_widen(std::string_view document_pointer,
                                             std::string_view value_pointer);

// The levels beyond the JSON reader's limit (`json::ReadOptions::extra_depth`) that a document at
// `document_pointer` may use at the container `container_pointer`: a `record`, and a run's
// `metadata` or `payload`, may each nest the full limit of its own however deep the document
// lies in its envelope (the levels of the envelope above the value), so that a value accepted at
// the limit through its own route still reads back from a stored document, an import or a
// backup. Object and array forms of the document and its runs are both recognised.
[[nodiscard]] int document_extra_depth(std::string_view document_pointer,
                                       std::string_view container_pointer);

// The stored reader: one stored document text, nothing but white space after it.
[[nodiscard]] std::expected<Document, ArchiveError> read_stored_document(std::string_view text);

// Declared form, compact.
void write_run(json::JsonWriter& out, const Run& run);
void write_document(json::JsonWriter& out, const Document& document);
void write_game(json::JsonWriter& out, const Game& game);
void write_collection(json::JsonWriter& out, const Collection& collection);
[[nodiscard]] std::string document_text(const Document& document);
[[nodiscard]] std::string game_text(const Game& game);
[[nodiscard]] std::string collections_text(const std::vector<Collection>& collections);

// Key-ordered form.
[[nodiscard]] nlohmann::json run_value(const Run& run);
[[nodiscard]] nlohmann::json document_value(const Document& document);
[[nodiscard]] nlohmann::json game_value(const Game& game);
[[nodiscard]] nlohmann::json collection_value(const Collection& collection);

}  // namespace pellucor::archive
