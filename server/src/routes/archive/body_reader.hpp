// The strict reader of the archive routes' JSON request bodies: one pass over the body text that
// builds the JSON value and checks it against the shape of the route's record as it goes, so the
// first fault met in reading order decides the answer.
//
// Two kinds of refusal:
//   - malformed (400): not JSON, an empty or truncated text, bytes after the value, nesting
//     deeper than the reader allows, an element beyond the last member of a positional record or
//     of a pair;
//   - data error (422): well-formed JSON of the wrong shape (a missing, unknown or repeated
//     member, a value of the wrong type or out of its range, a refused `Document`).
// A data error's text carries the member path ("runs[0]", "document.metadata"), the reader's
// message ("missing field `runs`", "invalid type: map, expected a tuple of size 2") and the line
// and column where the reader stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::json {
struct ReadOptions;
}

namespace pellucor::archive::routes {

enum class ShapeKind {
  u64,       // a JSON integer from 0 to 2^64-1
  text,      // a JSON string
  list,      // a JSON array whose elements have `element`'s shape
  pair,      // a JSON array of exactly a string and a u64
  any,       // any JSON value, kept as read
  document,  // a game document, checked by the archive's document reader when it ends
  record,    // one of the request records: object form or positional form
};

// How an absent member is settled (object form) and whether a positional array may stop before
// it.
enum class Presence {
  required,               // absent: "missing field"; positional: the element must be there
  defaulted,              // absent: the record's default; null is refused
  optional,               // absent or null: none; positional: the element must be there
  optional_default_none,  // as optional, and a positional array may stop before it
};

struct Shape;

struct MemberShape {
  std::string_view name;
  const Shape* shape;
  Presence presence;
};

struct Shape {
  ShapeKind kind;
  std::string_view name = {};                 // records: "Import", "Save", ...
  const Shape* element = nullptr;             // lists
  std::span<const MemberShape> members = {};  // records, in declared order
};

enum class BodyFault { malformed, data };

struct BodyRefusal {
  BodyFault fault;
  std::string text;  // for a data error, the text after the 422 answer's fixed beginning
};

// Reads `body` as one JSON value of `shape`. `options` supplies where inside arbitrary JSON
// values a repeated member keeps its last value, where nesting may exceed the limit (a
// document's `record`, a run's `payload`, placed deep inside an envelope) and where an integer
// beyond 64 bits reads as a double (a document's `record`); everywhere else a repeated member is
// a data error, nesting is limited to `json::kMaxDepth` levels and such an integer is malformed.
[[nodiscard]] std::expected<nlohmann::json, BodyRefusal> read_shaped_body(
    std::string_view body, const Shape& shape, const json::ReadOptions& options);

// The names of a record's members in declared order, as an unknown-field message lists them.
[[nodiscard]] std::vector<std::string_view> member_names(std::span<const MemberShape> members);

}  // namespace pellucor::archive::routes
