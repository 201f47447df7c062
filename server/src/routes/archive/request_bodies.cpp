// The shapes of the archive request records, the reading of each body through the shaped reader,
// and the games query string.
#include "routes/archive/request_bodies.hpp"

#include <array>
#include <charconv>

#include "frame/json_body.hpp"
#include "json/json.hpp"
#include "routes/archive/body_reader.hpp"

namespace pellucor::archive::routes {

namespace {

using Json = nlohmann::json;

// Leaf shapes from which the records are built. A list shape keeps only the address of its element
// shape, so each element shape must have static storage, as these do.
constexpr Shape kU64{ShapeKind::u64};
constexpr Shape kText{ShapeKind::text};
constexpr Shape kAny{ShapeKind::any};
constexpr Shape kDocument{ShapeKind::document};
constexpr Shape kPair{ShapeKind::pair};
constexpr Shape kTextList{ShapeKind::list, {}, &kText};
constexpr Shape kDocumentList{ShapeKind::list, {}, &kDocument};
constexpr Shape kPairList{ShapeKind::list, {}, &kPair};

// Member order matters: a record may also arrive as a JSON array, and member() then picks each
// field by its index in this table, so documents is 0, pgn 1 and collection 2.
constexpr std::array kImportMembers{
    MemberShape{"documents", &kDocumentList, Presence::optional},
    MemberShape{"pgn", &kText, Presence::optional},
    MemberShape{"collection", &kText, Presence::optional},
};
constexpr std::array kExportMembers{
    MemberShape{"ids", &kTextList, Presence::required},
    MemberShape{"format", &kText, Presence::required},
};
// revision, name and games are defaulted, so when one is absent read_collection_edit leaves the
// struct's default (0 or empty); only action must be given.
constexpr std::array kCollectionEditMembers{
    MemberShape{"revision", &kU64, Presence::defaulted},
    MemberShape{"action", &kText, Presence::required},
    MemberShape{"name", &kText, Presence::defaulted},
    MemberShape{"games", &kTextList, Presence::defaulted},
};
constexpr std::array kUpdateMembers{
    MemberShape{"revision", &kU64, Presence::required},
    MemberShape{"document", &kDocument, Presence::required},
};
// metadata and payload accept any JSON value and are moved out unchanged; expected_revision is the
// only typed member.
constexpr std::array kSaveMembers{
    MemberShape{"expected_revision", &kU64, Presence::required},
    MemberShape{"metadata", &kAny, Presence::required},
    MemberShape{"payload", &kAny, Presence::required},
};
// analysis_runs may be left out. given() treats null like absence, so both leave
// Revision::analysis_runs empty (nullopt).
constexpr std::array kRevisionMembers{
    MemberShape{"revision", &kU64, Presence::required},
    MemberShape{"analysis_runs", &kPairList, Presence::optional_default_none},
};
constexpr std::array kDeleteMembers{
    MemberShape{"runs", &kPairList, Presence::required},
};

constexpr Shape kImport{ShapeKind::record, "Import", nullptr, kImportMembers};
constexpr Shape kExport{ShapeKind::record, "Export", nullptr, kExportMembers};
constexpr Shape kCollectionEdit{ShapeKind::record, "CollectionEdit", nullptr,
                                kCollectionEditMembers};
constexpr Shape kUpdate{ShapeKind::record, "Update", nullptr, kUpdateMembers};
constexpr Shape kSave{ShapeKind::record, "Save", nullptr, kSaveMembers};
constexpr Shape kRevision{ShapeKind::record, "Revision", nullptr, kRevisionMembers};
constexpr Shape kDelete{ShapeKind::record, "Delete", nullptr, kDeleteMembers};

// Every fault other than syntax answers 422: frame::kDeserializePrefix followed by the reader's
// own text.
Refusal data_refusal(std::string text) {
  return Refusal{422, std::string(frame::kDeserializePrefix) + std::move(text)};
}

// Reads the body into a value of the shape, or the answer that refuses it.
std::expected<Json, Refusal> read_body(std::optional<std::string_view> type, std::string_view body,
                                       const Shape& shape, const json::ReadOptions& options = {}) {
  // The media type is checked before the body is parsed, so a wrong or absent Content-Type answers
  // 415 even when the body is also malformed.
  if (!is_json_media_type(type)) {
    return std::unexpected(Refusal{415, std::string(frame::kJsonContentTypeText)});
  }
  auto value = read_shaped_body(body, shape, options);
  if (!value) {
    // Only a malformed body answers 400; any other fault reported by the shaped reader becomes 422
    // through data_refusal.
    if (value.error().fault == BodyFault::malformed) {
      return std::unexpected(
          Refusal{400, std::string(kBodySyntaxPrefix) + ": " + value.error().text});
    }
    return std::unexpected(data_refusal(std::move(value.error().text)));
  }
  return std::move(*value);
}

// The member of a record value in either form; nullptr when absent (or beyond a short array).
const Json* member(const Json& record, std::size_t index, std::string_view name) {
  // In array form members are taken by position. A shorter array leaves its trailing members
  // absent, and that is how members may be left out in that form.
  if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
  auto found = record.find(name);
  return found == record.end() ? nullptr : &*found;
}

const Json* given(const Json& record, std::size_t index, std::string_view name) {
  const Json* value = member(record, index, name);
  // An explicit null counts as absent, so optional members accept null. The readers use plain
  // member() where null cannot pass the shape anyway.
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  // get<std::string> relies on the shaped reader having already checked that each entry is text;
  // nlohmann throws on any other type.
  for (const Json& entry : list) out.push_back(entry.get<std::string>());
  return out;
}

std::vector<RunRevisionPair> pairs(const Json& list) {
  std::vector<RunRevisionPair> out;
  out.reserve(list.size());
  for (const Json& pair : list) {
    // Each pair is read by index as [run id, revision], relying on the pair shape the reader has
    // checked.
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::uint64_t>());
  }
  return out;
}

// The document at a place the shaped reader has already checked.
archive::Document document_at(const Json& value) {
  // The result is dereferenced without a check, so the shaped reader must already have accepted
  // this same value as a document.
  return std::move(*archive::read_document(value));
}

// The pointer of the document that holds `pointer`, for documents that are the elements of the
// array at `list` ("/documents/3/record/x" -> "/documents/3"); empty when it lies elsewhere.
std::string element_document(std::string_view pointer, std::string_view list) {
  // Example: pointer "/documents/3/record/x" with list "/documents" passes, because the character
  // after the prefix is '/'. The next '/' is at 12, so the result is "/documents/3".
  // "/documentsX/…" is rejected, and "/documents/3" with no later '/' returns the whole pointer,
  // since substr with npos keeps the rest.
  if (!pointer.starts_with(list) || pointer.size() <= list.size() || pointer[list.size()] != '/') {
    return {};
  }
  const std::size_t end = pointer.find('/', list.size() + 1);
  return std::string(pointer.substr(0, end));
}

// Inside the documents of an import: `record` and `metadata` keep their last repeated member, a
// `record` or a run's content may nest the full depth of its own below the envelope, and an
// integer beyond 64 bits inside a `record` reads as a double.
json::ReadOptions import_options() {
  json::ReadOptions options;
  options.last_member_wins = [](std::string_view pointer) {
    // Two roots are tried: "/documents" for a body sent as an object, and "/0" for one sent as an
    // array, where documents is member 0.
    for (std::string_view list : {std::string_view("/documents"), std::string_view("/0")}) {
      std::string document = element_document(pointer, list);
      if (!document.empty() && archive::document_member_may_repeat(document, pointer)) return true;
    }
    return false;
  };
  options.extra_depth = [](std::string_view pointer) {
    for (std::string_view list : {std::string_view("/documents"), std::string_view("/0")}) {
      std::string document = element_document(pointer, list);
      // The first root whose element holds the pointer decides the depth, even when that answer is
      // 0; the other root is not consulted.
      if (!document.empty()) return archive::document_extra_depth(document, pointer);
    }
    return 0;
  };
  options.wide_integer_as_double = [](std::string_view pointer) {
    for (std::string_view list : {std::string_view("/documents"), std::string_view("/0")}) {
      std::string document = element_document(pointer, list);
      if (!document.empty() && archive::document_number_may_widen(document, pointer)) return true;
    }
    return false;
  };
  return options;
}

// The update's document repeats and widens like any document; its nesting stays within the
// plain limit.
json::ReadOptions update_options() {
  json::ReadOptions options;
  // The document is member 1 in the array form, hence "/1" beside "/document". No extra_depth is
  // set, so its nesting stays at the reader's default limit.
  options.last_member_wins = [](std::string_view pointer) {
    return archive::document_member_may_repeat("/document", pointer) ||
           archive::document_member_may_repeat("/1", pointer);
  };
  options.wide_integer_as_double = [](std::string_view pointer) {
    return archive::document_number_may_widen("/document", pointer) ||
           archive::document_number_may_widen("/1", pointer);
  };
  return options;
}

}  // namespace

// Appended piece by piece: g++ 12 at -O3 warns falsely on chained string temporaries.
Refusal query_refusal(std::initializer_list<std::string_view> detail) {
  std::string text(kQueryPrefix);
  text.append(": ");
  for (std::string_view part : detail) text.append(part);
  return Refusal{400, std::move(text)};
}

bool is_json_media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Example: "Application/Vnd.X+JSON ; charset=utf-8" is cut at ';', trimmed and lowercased to
  // "application/vnd.x+json". Its subtype "vnd.x+json" is longer than 5 and ends in "+json", so it
  // is accepted.
  std::string_view media = content_type->substr(0, content_type->find(';'));
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  media = trim(media);
  std::string lower(media);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto slash = lower.find('/');
  // A missing slash refuses. Spaces around the slash are not trimmed, so "application /json" is
  // refused.
  if (slash == std::string::npos || lower.substr(0, slash) != "application") return false;
  const std::string_view subtype = std::string_view(lower).substr(slash + 1);
  // The size test needs something before "+json": "application/+json" has subtype length 5 and is
  // refused.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::expected<Import, Refusal> read_import(std::optional<std::string_view> type,
                                           std::string_view body) {
  auto value = read_body(type, body, kImport, import_options());
  if (!value) return std::unexpected(std::move(value.error()));
  Import out;
  if (const Json* documents = given(*value, 0, "documents")) {
    // documents given as a list, even an empty one, yields an engaged optional, so an empty list
    // stays distinct from an absent or null one.
    out.documents.emplace();
    out.documents->reserve(documents->size());
    for (const Json& document : *documents) out.documents->push_back(document_at(document));
  }
  if (const Json* pgn = given(*value, 1, "pgn")) out.pgn = pgn->get<std::string>();
  if (const Json* collection = given(*value, 2, "collection")) {
    out.collection = collection->get<std::string>();
  }
  return out;
}

std::expected<Export, Refusal> read_export(std::optional<std::string_view> type,
                                           std::string_view body) {
  auto value = read_body(type, body, kExport);
  if (!value) return std::unexpected(std::move(value.error()));
  // ids and format are required, so member() is dereferenced unchecked, relying on the reader
  // having refused their absence.
  return Export{strings(*member(*value, 0, "ids")),
                member(*value, 1, "format")->get<std::string>()};
}

std::expected<CollectionEdit, Refusal> read_collection_edit(std::optional<std::string_view> type,
                                                            std::string_view body) {
  auto value = read_body(type, body, kCollectionEdit);
  if (!value) return std::unexpected(std::move(value.error()));
  CollectionEdit out;
  // revision is defaulted, so it is read only when present, and an absent one keeps 0.
  if (const Json* revision = member(*value, 0, "revision")) {
    out.revision = revision->get<std::uint64_t>();
  }
  out.action = member(*value, 1, "action")->get<std::string>();
  if (const Json* name = member(*value, 2, "name")) out.name = name->get<std::string>();
  if (const Json* games = member(*value, 3, "games")) out.games = strings(*games);
  return out;
}

std::expected<Update, Refusal> read_update(std::optional<std::string_view> type,
                                           std::string_view body) {
  auto value = read_body(type, body, kUpdate, update_options());
  if (!value) return std::unexpected(std::move(value.error()));
  return Update{member(*value, 0, "revision")->get<std::uint64_t>(),
                document_at(*member(*value, 1, "document"))};
}

std::expected<Save, Refusal> read_save(std::optional<std::string_view> type,
                                       std::string_view body) {
  auto value = read_body(type, body, kSave);
  if (!value) return std::unexpected(std::move(value.error()));
  Save out;
  out.expected_revision = member(*value, 0, "expected_revision")->get<std::uint64_t>();
  // The values are moved out of the parsed tree, which is discarded on return. operator[] on a
  // non-const json would insert a missing key, so this relies on both members being required.
  out.metadata = std::move(value->is_array() ? (*value)[1] : (*value)["metadata"]);
  out.payload = std::move(value->is_array() ? (*value)[2] : (*value)["payload"]);
  return out;
}

std::expected<Revision, Refusal> read_revision(std::optional<std::string_view> type,
                                               std::string_view body) {
  auto value = read_body(type, body, kRevision);
  if (!value) return std::unexpected(std::move(value.error()));
  Revision out;
  out.revision = member(*value, 0, "revision")->get<std::uint64_t>();
  // A null or absent analysis_runs leaves the optional empty, unlike an empty list, which yields
  // an engaged empty vector.
  if (const Json* runs = given(*value, 1, "analysis_runs")) out.analysis_runs = pairs(*runs);
  return out;
}

std::expected<Delete, Refusal> read_delete(std::optional<std::string_view> type,
                                           std::string_view body) {
  auto value = read_body(type, body, kDelete);
  if (!value) return std::unexpected(std::move(value.error()));
  return Delete{pairs(*member(*value, 0, "runs"))};
}

std::expected<archive::Backup, Refusal> read_backup_body(std::optional<std::string_view> type,
                                                         std::string_view body) {
  // kAny lets any well-formed JSON pass the shape step, leaving all checking to
  // archive::read_backup, whose failures answer 422 like shape faults.
  auto value = read_body(type, body, kAny, archive::backup_read_options());
  if (!value) return std::unexpected(std::move(value.error()));
  auto backup = archive::read_backup(*value);
  if (!backup) return std::unexpected(data_refusal(std::move(backup.error())));
  return std::move(*backup);
}

// The games query's keys in the order a refusal lists them.
constexpr std::array<std::string_view, 10> kGamesQueryKeys{
    "after",   "limit",  "white",      "black",   "date_from",
    "date_to", "result", "collection", "opening", "profile"};

std::expected<archive::GamesQuery, Refusal> read_games_query(std::string_view target) {
  archive::GamesQuery query;
  // limit is handled apart from these, so the nine text keys use seen slots 0 to 8 and limit uses
  // slot 9.
  std::array<std::pair<std::string_view, std::string*>, 9> texts{{
      {"after", &query.after},
      {"white", &query.white},
      {"black", &query.black},
      {"date_from", &query.date_from},
      {"date_to", &query.date_to},
      {"result", &query.result},
      {"collection", &query.collection},
      {"opening", &query.opening},
      {"profile", &query.profile},
  }};
  std::array<bool, 10> seen{};
  for (const auto& [key, value] : text::read_query_fields(target)) {
    if (key == "limit") {
      // A second limit is refused before its value is parsed.
      if (seen[9]) return std::unexpected(query_refusal({archive::duplicate_field_text(key)}));
      seen[9] = true;
      auto limit = text::parse_form_unsigned<std::uint32_t>(value);
      // Every unreadable limit gets this one fixed text whatever made the parse fail, for example
      // `limit=-1`.
      if (!limit) return std::unexpected(query_refusal({"limit: invalid digit found in string"}));
      query.limit = *limit;
      continue;
    }
    bool known = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].first != key) continue;
      if (seen[i]) return std::unexpected(query_refusal({archive::duplicate_field_text(key)}));
      seen[i] = true;
      *texts[i].second = value;
      known = true;
    }
    if (!known) {
      // The refusal lists the allowed keys in kGamesQueryKeys order, which includes limit
      // alongside the nine text keys.
      return std::unexpected(query_refusal({archive::unknown_field_text(key, kGamesQueryKeys)}));
    }
  }
  return query;
}

}  // namespace pellucor::archive::routes
