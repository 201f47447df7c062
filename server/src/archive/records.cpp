// Reading and writing the archive records (see records.hpp).
#include "archive/records.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "json/json.hpp"

namespace pellucor::archive {

namespace {

using Value = nlohmann::json;

// Converts archive records between nlohmann JSON values and the Document, Game, Collection and Run
// structs, and builds the error texts their readers report. Each reader accepts a record either as
// an object, with members by name in any order and unknown names refused, or as an array, with
// members by position and a bounded length. record_slots maps both forms onto the member order of
// the k*Members arrays; the reader then checks each slot's type and prefixes any error with the
// member's path. read_stored_document also gives the JSON reader three pointer callbacks that
// allow repeated members, extra nesting and wide integers only at chosen paths inside a document.
// Writers emit the object form through JsonWriter, and the *_value functions build the same
// records as nlohmann values.
constexpr std::string_view kDocumentName = "Document";
constexpr std::string_view kGameName = "Game";
constexpr std::string_view kCollectionName = "Collection";
constexpr std::string_view kRunName = "Run";
// This order is the array form's order: record sits at position 2 and analysis_runs at position 4,
// and the pointer helpers below rely on those positions.
constexpr std::array<std::string_view, 6> kDocumentMembers{"format", "version",       "record",
                                                           "pgn",    "analysis_runs", "metadata"};
constexpr std::array<std::string_view, 5> kGameMembers{"id", "revision", "created_at", "updated_at",
                                                       "document"};
constexpr std::array<std::string_view, 3> kCollectionMembers{"id", "name", "revision"};
// In the array form, a run's metadata is at position 3 and its payload at position 4.
constexpr std::array<std::string_view, 5> kRunMembers{"id", "revision", "created_at", "metadata",
                                                      "payload"};

std::unexpected<std::string> invalid_type(const Value& value, std::string_view expected) {
  return std::unexpected(invalid_type_text(describe_json_value(value, false), expected));
}

// Nested calls stack prefixes, e.g. "document: analysis_runs[0]: id: invalid type: integer `5`,
// expected a string".
std::unexpected<std::string> at(std::string_view member, const std::string& error) {
  return std::unexpected(std::string(member) + ": " + error);
}

// The members of a record in declared order: an object's by name, an array's by position.
// Checks unknown names and lengths; a slot is nullptr when the member was not given.
template <std::size_t N>
std::expected<std::array<const Value*, N>, std::string> record_slots(
    const Value& value, std::string_view record, const std::array<std::string_view, N>& members,
    std::size_t min_array_length) {
  // Slots start null; a member left out of an object, or beyond an array's length, stays null for
  // the caller's missing-member check.
  std::array<const Value*, N> slots{};
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      bool known = false;
      for (std::size_t i = 0; i < N; ++i) {
        if (members[i] == name) {
          slots[i] = &member;
          known = true;
        }
      }
      // The first unknown name ends the read, and the message lists every expected name.
      if (!known) return std::unexpected(unknown_field_text(name, members));
    }
    return slots;
  }
  if (value.is_array()) {
    const std::size_t size = value.size();
    // Example: a Document array of 3 elements is below its minimum of 4 and gives "invalid length
    // 3, expected struct Document with 6 elements".
    if (size < min_array_length || size > N) {
      return std::unexpected(invalid_record_length_text(size, record, N));
    }
    for (std::size_t i = 0; i < size; ++i) slots[i] = &value[i];
    return slots;
  }
  // Any other type, e.g. a string given for a run, gives "invalid type: string, expected struct
  // Run".
  return invalid_type(value, "struct " + std::string(record));
}

std::unexpected<std::string> missing(std::string_view member) {
  return std::unexpected(missing_field_text(member));
}

std::expected<std::string, std::string> read_text(const Value& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

std::expected<std::uint64_t, std::string> read_unsigned(const Value& value, std::uint64_t max,
                                                        std::string_view width) {
  // Integers of either signedness are accepted when they lie in 0..max. Floats, negatives and
  // larger values are refused with the width name, e.g. a version of 4294967296 gives "expected
  // u32".
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return invalid_type(value, width);
}

std::expected<std::int64_t, std::string> read_signed(const Value& value) {
  // is_number_integer also holds for unsigned values, hence the exclusion here. Unsigned values up
  // to INT64_MAX are converted; larger ones are refused as "i64".
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= INT64_MAX) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return invalid_type(value, "i64");
}

}  // namespace

std::string expected_names_text(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) {
    std::string out(1, '`');
    out.append(name);
    out += '`';
    return out;
  };
  // Examples: one name gives "`a`", two give "`a` or `b`", and three or more give "one of `a`,
  // `b`, `c`"; an empty list gives "one of ".
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string unknown_field_text(std::string_view name, std::span<const std::string_view> expected) {
  return "unknown field `" + std::string(name) + "`, expected " + expected_names_text(expected);
}

std::string missing_field_text(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field_text(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_record_length_text(std::size_t length, std::string_view record,
                                       std::size_t size) {
  return "invalid length " + std::to_string(length) + ", expected struct " + std::string(record) +
         " with " + std::to_string(size) + " elements";
}

// Names the value's JSON type in the wording these error texts use; a string's own text is
// appended by append_json_string only when with_string_text is true.
std::string describe_json_value(const nlohmann::json& value, bool with_string_text) {
  using Value = nlohmann::json;
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::string: {
      std::string out = "string";
      if (with_string_text) {
        out += ' ';
        json::append_json_string(out, value.get_ref<const std::string&>());
      }
      return out;
    }
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + json::format_double(value.get<double>()) + "`";
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::expected<Run, std::string> read_run(const Value& value) {
  // Passing the member count as the minimum length requires all five members in both forms.
  auto slots = record_slots(value, kRunName, kRunMembers, kRunMembers.size());
  if (!slots) return std::unexpected(slots.error());
  for (std::size_t i = 0; i < kRunMembers.size(); ++i) {
    if ((*slots)[i] == nullptr) return missing(kRunMembers[i]);
  }
  Run run;
  auto id = read_text(*(*slots)[0]);
  if (!id) return at("id", id.error());
  auto revision = read_unsigned(*(*slots)[1], UINT64_MAX, "u64");
  if (!revision) return at("revision", revision.error());
  auto created = read_signed(*(*slots)[2]);
  if (!created) return at("created_at", created.error());
  run.id = std::move(*id);
  run.revision = *revision;
  run.created_at = *created;
  // metadata and payload are kept as given, with no type check.
  run.metadata = *(*slots)[3];
  run.payload = *(*slots)[4];
  return run;
}

std::expected<Document, std::string> read_document(const Value& value) {
  // An array may stop after `pgn` or after `analysis_runs`.
  auto slots = record_slots(value, kDocumentName, kDocumentMembers, 4);
  if (!slots) return std::unexpected(slots.error());
  // format, version and pgn are required in both forms. In object form, record, analysis_runs and
  // metadata may be left out; in an array, the record slot is always present but may be null.
  for (std::size_t i : {0u, 1u, 3u}) {
    if ((*slots)[i] == nullptr) return missing(kDocumentMembers[i]);
  }
  Document document;
  auto format = read_text(*(*slots)[0]);
  if (!format) return at("format", format.error());
  document.format = std::move(*format);
  auto version = read_unsigned(*(*slots)[1], UINT32_MAX, "u32");
  if (!version) return at("version", version.error());
  // read_unsigned has bounded the value to UINT32_MAX, so the cast keeps it unchanged.
  document.version = static_cast<std::uint32_t>(*version);
  // A null record and a missing record both leave document.record empty.
  if (const Value* record = (*slots)[2]; record != nullptr && !record->is_null()) {
    document.record = *record;
  }
  auto pgn = read_text(*(*slots)[3]);
  if (!pgn) return at("pgn", pgn.error());
  document.pgn = std::move(*pgn);
  if (const Value* runs = (*slots)[4]; runs != nullptr) {
    // The type error's text is taken out of its unexpected, so it can be prefixed with the member
    // name.
    if (!runs->is_array()) return at("analysis_runs", invalid_type(*runs, "a sequence").error());
    for (std::size_t i = 0; i < runs->size(); ++i) {
      auto run = read_run((*runs)[i]);
      if (!run) return at("analysis_runs[" + std::to_string(i) + "]", run.error());
      document.analysis_runs.push_back(std::move(*run));
    }
  }
  if (const Value* metadata = (*slots)[5]; metadata != nullptr) {
    if (!metadata->is_object()) return at("metadata", invalid_type(*metadata, "a map").error());
    for (const auto& [tag, tag_value] : metadata->items()) {
      auto text = read_text(tag_value);
      // Each tag value must be a string; an error names its tag, e.g. "metadata.Event: ...".
      if (!text) return at("metadata." + tag, text.error());
      document.metadata[tag] = std::move(*text);
    }
  }
  return document;
}

std::expected<Game, std::string> read_game(const Value& value) {
  auto slots = record_slots(value, kGameName, kGameMembers, kGameMembers.size());
  if (!slots) return std::unexpected(slots.error());
  for (std::size_t i = 0; i < kGameMembers.size(); ++i) {
    if ((*slots)[i] == nullptr) return missing(kGameMembers[i]);
  }
  Game game;
  auto id = read_text(*(*slots)[0]);
  if (!id) return at("id", id.error());
  auto revision = read_unsigned(*(*slots)[1], UINT64_MAX, "u64");
  if (!revision) return at("revision", revision.error());
  auto created = read_signed(*(*slots)[2]);
  if (!created) return at("created_at", created.error());
  auto updated = read_signed(*(*slots)[3]);
  if (!updated) return at("updated_at", updated.error());
  // Every member is read before any field of game is set, so a failure returns no partly filled
  // game.
  auto document = read_document(*(*slots)[4]);
  if (!document) return at("document", document.error());
  game.id = std::move(*id);
  game.revision = *revision;
  game.created_at = *created;
  game.updated_at = *updated;
  game.document = std::move(*document);
  return game;
}

std::expected<Collection, std::string> read_collection(const Value& value) {
  auto slots = record_slots(value, kCollectionName, kCollectionMembers, kCollectionMembers.size());
  if (!slots) return std::unexpected(slots.error());
  for (std::size_t i = 0; i < kCollectionMembers.size(); ++i) {
    if ((*slots)[i] == nullptr) return missing(kCollectionMembers[i]);
  }
  auto id = read_text(*(*slots)[0]);
  if (!id) return at("id", id.error());
  auto name = read_text(*(*slots)[1]);
  if (!name) return at("name", name.error());
  auto revision = read_unsigned(*(*slots)[2], UINT64_MAX, "u64");
  if (!revision) return at("revision", revision.error());
  return Collection{std::move(*id), std::move(*name), *revision};
}

// True when object_pointer is the document's record or metadata object, or lies inside one of
// them; there the JSON reader keeps the last of repeated members. E.g. with document pointer "/d",
// "/d/metadata" and "/d/record/x" qualify, but "/d/metadataX" does not.
bool document_member_may_repeat(std::string_view document_pointer,
                                std::string_view object_pointer) {
  if (!object_pointer.starts_with(document_pointer)) return false;
  std::string_view inner = object_pointer.substr(document_pointer.size());
  for (std::string_view member : {std::string_view("/record"), std::string_view("/metadata")}) {
    if (inner == member || inner.starts_with(std::string(member) + "/")) return true;
  }
  return false;
}

bool document_number_may_widen(std::string_view document_pointer, std::string_view value_pointer) {
  if (!value_pointer.starts_with(document_pointer)) return false;
  std::string_view inner = value_pointer.substr(document_pointer.size());
  // "/2": the record's position in the array form [format, version, record, ...].
  for (std::string_view member : {std::string_view("/record"), std::string_view("/2")}) {
    // The index is read only when inner starts with member and differs from it, so inner is longer
    // and the position exists. Only the record may widen, under its name or at array position 2.
    if (inner == member || (inner.starts_with(member) && inner[member.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Returns how many extra levels of nesting the JSON reader allows for the container at
// container_pointer. That is the number of slashes in document_pointer plus 1 for the record, or
// plus 3 for a run's metadata or payload, and 0 otherwise.
int document_extra_depth(std::string_view document_pointer, std::string_view container_pointer) {
  if (!container_pointer.starts_with(document_pointer)) return 0;
  std::string_view inner = container_pointer.substr(document_pointer.size());
  if (!inner.starts_with('/')) return 0;  // the document itself, or "/games/10" for "/games/1"
  std::vector<std::string_view> segments;
  // Splits inner at its slashes, e.g. "/analysis_runs/0/payload" into analysis_runs, 0 and
  // payload.
  for (std::size_t start = 1;;) {
    std::size_t end = inner.find('/', start);
    segments.push_back(inner.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Examples with document pointer "": "/record" gives 1 and "/4/0/4" gives 3. With
  // "/games/1/document", the same containers give 4 and 6.
  int above = static_cast<int>(std::count(document_pointer.begin(), document_pointer.end(), '/'));
  // Object members, or positions in the array forms ([format, version, record, pgn, runs, ...]
  // and [id, revision, created_at, metadata, payload]).
  if (segments[0] == "record" || segments[0] == "2") return above + 1;
  // segments[1] is the run's position in analysis_runs and is not checked.
  if (segments.size() >= 3 && (segments[0] == "analysis_runs" || segments[0] == "4") &&
      (segments[2] == "metadata" || segments[2] == "payload" || segments[2] == "3" ||
       segments[2] == "4")) {
    return above + 3;
  }
  return 0;
}

std::expected<Document, ArchiveError> read_stored_document(std::string_view text) {
  json::ReadOptions options;
  // The empty document pointer makes each callback judge paths from the root, where the stored
  // text's document sits.
  options.last_member_wins = [](std::string_view pointer) {
    return document_member_may_repeat("", pointer);
  };
  options.extra_depth = [](std::string_view pointer) { return document_extra_depth("", pointer); };
  options.wide_integer_as_double = [](std::string_view pointer) {
    return document_number_may_widen("", pointer);
  };
  auto value = json::read_json(text, options);
  // A JSON syntax error and a record error are both reported as invalid_archive_json.
  if (!value) return std::unexpected(invalid_archive_json(value.error()));
  auto document = read_document(*value);
  if (!document) return std::unexpected(invalid_archive_json(document.error()));
  return std::move(*document);
}

void write_run(json::JsonWriter& out, const Run& run) {
  out.begin_object();
  out.key("id").string(run.id);
  out.key("revision").unsigned_integer(run.revision);
  out.key("created_at").integer(run.created_at);
  out.key("metadata").value(run.metadata);
  out.key("payload").value(run.payload);
  out.end_object();
}

void write_document(json::JsonWriter& out, const Document& document) {
  out.begin_object();
  out.key("format").string(document.format);
  out.key("version").unsigned_integer(document.version);
  out.key("record");
  // An empty record is written as null, and read_document reads null back as empty.
  document.record ? out.value(*document.record) : out.null();
  out.key("pgn").string(document.pgn);
  // Runs are omitted when there are none; read_document treats the missing member as an empty
  // list.
  if (!document.analysis_runs.empty()) {
    out.key("analysis_runs").begin_array();
    for (const Run& run : document.analysis_runs) write_run(out, run);
    out.end_array();
  }
  // metadata is always written, as an object of string values, even when it is empty.
  out.key("metadata").begin_object();
  for (const auto& [tag, value] : document.metadata) out.key(tag).string(value);
  out.end_object();
  out.end_object();
}

void write_game(json::JsonWriter& out, const Game& game) {
  out.begin_object();
  out.key("id").string(game.id);
  out.key("revision").unsigned_integer(game.revision);
  out.key("created_at").integer(game.created_at);
  out.key("updated_at").integer(game.updated_at);
  out.key("document");
  write_document(out, game.document);
  out.end_object();
}

void write_collection(json::JsonWriter& out, const Collection& collection) {
  out.begin_object();
  out.key("id").string(collection.id);
  out.key("name").string(collection.name);
  out.key("revision").unsigned_integer(collection.revision);
  out.end_object();
}

std::string document_text(const Document& document) {
  json::JsonWriter out;
  write_document(out, document);
  return out.take();
}

std::string game_text(const Game& game) {
  json::JsonWriter out;
  write_game(out, game);
  return out.take();
}

// Writes the collections as one JSON array of object-form records.
std::string collections_text(const std::vector<Collection>& collections) {
  json::JsonWriter out;
  out.begin_array();
  for (const Collection& collection : collections) write_collection(out, collection);
  out.end_array();
  return out.take();
}

Value run_value(const Run& run) {
  Value value = Value::object();
  value["created_at"] = run.created_at;
  value["id"] = run.id;
  value["metadata"] = run.metadata;
  value["payload"] = run.payload;
  value["revision"] = run.revision;
  return value;
}

Value document_value(const Document& document) {
  Value value = Value::object();
  // As in write_document, analysis_runs appears only when there are runs.
  if (!document.analysis_runs.empty()) {
    Value runs = Value::array();
    for (const Run& run : document.analysis_runs) runs.push_back(run_value(run));
    value["analysis_runs"] = std::move(runs);
  }
  value["format"] = document.format;
  Value metadata = Value::object();
  for (const auto& [tag, text] : document.metadata) metadata[tag] = text;
  value["metadata"] = std::move(metadata);
  value["pgn"] = document.pgn;
  value["record"] = document.record ? *document.record : Value(nullptr);
  // Widened to u64, so the value holds an unsigned number.
  value["version"] = static_cast<std::uint64_t>(document.version);
  return value;
}

Value game_value(const Game& game) {
  Value value = Value::object();
  value["created_at"] = game.created_at;
  value["document"] = document_value(game.document);
  value["id"] = game.id;
  value["revision"] = game.revision;
  value["updated_at"] = game.updated_at;
  return value;
}

Value collection_value(const Collection& collection) {
  Value value = Value::object();
  value["id"] = collection.id;
  value["name"] = collection.name;
  value["revision"] = collection.revision;
  return value;
}

}  // namespace pellucor::archive
