// The request records of the archive routes and their readers: the JSON bodies (`Import`,
// `Export`, `CollectionEdit`, `Update`, `Save`, `Revision`, `Delete`, the `Backup` of a restore)
// and the games search's query string (`GamesQuery`, declared by the archive's search).
//
// The readers check shape only (keys, JSON types, presence); limits and allowed words are the
// consumers'. A refusal carries the HTTP status and plain text of the answer:
//   415 "Expected request with `Content-Type: application/json`"  no JSON media type
//   400 "Failed to parse the request body as JSON: …"              malformed body
//   422 "Failed to deserialize the JSON body into the target type: …"  well-formed, wrong shape
//   400 "Failed to deserialize query string: …"                     refused query string
//   400 "Invalid URL: …"                                             path parameter not UTF-8
// The request guard turns the plain-text 400s into 400 invalid_request "Malformed request".
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/json_backup.hpp"
#include "archive/records.hpp"
#include "archive/search.hpp"
#include "text/form_data.hpp"

namespace pellucor::archive::routes {

inline constexpr std::string_view kBodySyntaxPrefix = "Failed to parse the request body as JSON";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string";
inline constexpr std::string_view kPathPrefix = "Invalid URL";

// A refused request: the status and the plain-text body of the answer.
struct Refusal {
  unsigned status;
  std::string text;
};

// The 400 refusal of a query string: `kQueryPrefix`, ": " and the pieces of the detail.
[[nodiscard]] Refusal query_refusal(std::initializer_list<std::string_view> detail);

// (run id, run revision).
using RunRevisionPair = std::pair<std::string, std::uint64_t>;

struct Import {
  std::optional<std::vector<archive::Document>> documents;
  std::optional<std::string> pgn;
  std::optional<std::string> collection;
};

struct Export {
  std::vector<std::string> ids;
  std::string format;
};

struct CollectionEdit {
  std::uint64_t revision = 0;
  std::string action;
  std::string name;
  std::vector<std::string> games;
};

struct Update {
  std::uint64_t revision = 0;
  archive::Document document;
};

struct Save {
  std::uint64_t expected_revision = 0;
  nlohmann::json metadata;
  nlohmann::json payload;
};

struct Revision {
  std::uint64_t revision = 0;
  std::optional<std::vector<RunRevisionPair>> analysis_runs;
};

struct Delete {
  std::vector<RunRevisionPair> runs;
};

// Whether a Content-Type value names JSON: `application/json` or `application/<x>+json`, letter
// case ignored, parameters allowed. Absent (nullopt) does not.
[[nodiscard]] bool is_json_media_type(std::optional<std::string_view> content_type);

// Each takes the request's Content-Type (nullopt when absent) and its collected body.
[[nodiscard]] std::expected<Import, Refusal> read_import(std::optional<std::string_view> type,
                                                         std::string_view body);
[[nodiscard]] std::expected<Export, Refusal> read_export(std::optional<std::string_view> type,
                                                         std::string_view body);
[[nodiscard]] std::expected<CollectionEdit, Refusal> read_collection_edit(
    std::optional<std::string_view> type, std::string_view body);
[[nodiscard]] std::expected<Update, Refusal> read_update(std::optional<std::string_view> type,
                                                         std::string_view body);
[[nodiscard]] std::expected<Save, Refusal> read_save(std::optional<std::string_view> type,
                                                     std::string_view body);
[[nodiscard]] std::expected<Revision, Refusal> read_revision(std::optional<std::string_view> type,
                                                             std::string_view body);
[[nodiscard]] std::expected<Delete, Refusal> read_delete(std::optional<std::string_view> type,
                                                         std::string_view body);
[[nodiscard]] std::expected<archive::Backup, Refusal> read_backup_body(
    std::optional<std::string_view> type, std::string_view body);

// The games search's query string: the request target's text after the first "?" (empty when
// there is none), form-decoded; unknown or repeated keys and a `limit` that is not an unsigned
// 32-bit decimal refuse it.
[[nodiscard]] std::expected<archive::GamesQuery, Refusal> read_games_query(std::string_view target);

// Form decoding of one query key or value ("+" is a space, "%XX" a byte, a "%" without two
// hexadecimal digits stays, invalid UTF-8 becomes U+FFFD) and of a path segment ("+" stays;
// nothing when not UTF-8): the service's one query decoding, named here for the routes.
using text::decode_path_segment;
using text::form_decode;

}  // namespace pellucor::archive::routes
