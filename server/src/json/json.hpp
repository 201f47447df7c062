// The service's one strict JSON reader and its JSON writers.
//
// Reading: every JSON text that comes from outside (files, request bodies, protocol messages)
// goes through `read_json`, never through nlohmann's own `parse`, which silently keeps the last
// of two equal member names, has no depth limit and throws. `read_json` refuses
//   - a member name given twice in one object (unless the caller names that object as one where
//     the last member wins); the rest of the text is still read, so that a text that is not JSON
//     is refused as such and only well-formed JSON is refused for the repeated member,
//   - nesting of objects and arrays deeper than `kMaxDepth` levels,
//   - a byte-order mark, invalid UTF-8 and any text after the value other than JSON whitespace,
//   - integers that fit neither a signed nor an unsigned 64-bit integer (unless the caller names
//     the place as one where such an integer reads as the nearest double),
// and keeps integers (no fraction, no exponent) apart from other numbers: 16 reads as an integer,
// 16.0 and 1e3 as floating-point values. Errors come back as values; nothing is thrown.
//
// The result is a generic value (`nlohmann::json`, whose objects keep their members in the byte
// order of their keys). `ObjectReader` and the `as_*` functions turn such a value into a typed
// record with error texts that name the offending member ("limits.max_connections").
//
// Writing: `write_json` writes a generic value with its members in key order (event lines,
// rewritten documents); `JsonWriter` writes records in their declared member order. Both share
// one layout (compact, or pretty with two-space indentation and no final line feed), one string
// escaping and one floating-point style (`format_double`: shortest text that reads back to the
// same double, always with a fraction or an exponent: 50.0, 0.0, 33.333333333333336).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.hpp"

namespace pellucor::json {

// Deepest accepted nesting of objects and arrays; the top-level value counts as level 1.
inline constexpr int kMaxDepth = 127;
// UTF-8's byte-order mark, which is not JSON white space: a text that starts with it is refused.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct JsonError {
  std::string message;
  // The text is well-formed JSON, refused only for a member name given twice: a value of a
  // shape that no record takes, which request bodies answer apart from malformed text.
  bool repeated_member = false;
};

struct ReadOptions {
  // Called with the JSON Pointer (RFC 6901, "" for the top level, "/engines/0/options") of an
  // object in which a member name occurs twice. When it returns true the later member replaces
  // the earlier one; otherwise (and when unset) the read fails.
  std::function<bool(std::string_view object_pointer)> last_member_wins;
  // Called with the JSON Pointer of an object or array that would open deeper than `kMaxDepth`
  // levels; returns how many levels beyond `kMaxDepth` are allowed at that place. Unset: none.
  // Lets a value that was itself accepted at the depth limit travel inside an envelope.
  std::function<int(std::string_view container_pointer)> extra_depth;
  // Called with the JSON Pointer of an integer that fits neither a signed nor an unsigned 64-bit
  // integer. When it returns true the integer is kept as the nearest double (one beyond a
  // double's range is still refused); otherwise (and when unset) the read fails. For values the
  // service only carries, written by clients whose numbers are doubles anyway.
  std::function<bool(std::string_view value_pointer)> wide_integer_as_double;
};

// Reads one JSON text strictly (see the file comment).
[[nodiscard]] std::expected<nlohmann::json, JsonError> read_json(std::string_view text,
                                                                 const ReadOptions& options = {});

// ---- Typed views of a generic value. `what` names the value in error texts. ----

[[nodiscard]] std::expected<std::string, JsonError> as_string(const nlohmann::json& value,
                                                              std::string_view what);
[[nodiscard]] std::expected<bool, JsonError> as_bool(const nlohmann::json& value,
                                                     std::string_view what);
// Integers: a JSON number without fraction or exponent within the target's range.
[[nodiscard]] std::expected<std::uint32_t, JsonError> as_u32(const nlohmann::json& value,
                                                             std::string_view what);
[[nodiscard]] std::expected<std::uint64_t, JsonError> as_u64(const nlohmann::json& value,
                                                             std::string_view what);
[[nodiscard]] std::expected<std::int64_t, JsonError> as_i64(const nlohmann::json& value,
                                                            std::string_view what);
// Any JSON number, integer or not.
[[nodiscard]] std::expected<double, JsonError> as_double(const nlohmann::json& value,
                                                         std::string_view what);
// An array whose entries are all strings.
[[nodiscard]] std::expected<std::vector<std::string>, JsonError> as_string_array(
    const nlohmann::json& value, std::string_view what);

// Reads the members of one JSON object that holds a record. `open` refuses anything but an object
// and any member name outside `declared` (compared exactly, case included). The typed getters
// fail on a value of the wrong type (null included) and, when no fallback is given, on an
// absent member; `find` gives the raw member or nullptr.
class ObjectReader {
 public:
  [[nodiscard]] static std::expected<ObjectReader, JsonError> open(
      const nlohmann::json& value, std::string what,
      std::initializer_list<std::string_view> declared);

  [[nodiscard]] const nlohmann::json* find(std::string_view key) const;
  [[nodiscard]] std::expected<std::reference_wrapper<const nlohmann::json>, JsonError> required(
      std::string_view key) const;

  [[nodiscard]] std::expected<std::string, JsonError> text(
      std::string_view key, std::optional<std::string_view> fallback = std::nullopt) const;
  [[nodiscard]] std::expected<bool, JsonError> boolean(
      std::string_view key, std::optional<bool> fallback = std::nullopt) const;
  [[nodiscard]] std::expected<std::uint32_t, JsonError> u32(
      std::string_view key, std::optional<std::uint32_t> fallback = std::nullopt) const;
  [[nodiscard]] std::expected<std::uint64_t, JsonError> u64(
      std::string_view key, std::optional<std::uint64_t> fallback = std::nullopt) const;
  [[nodiscard]] std::expected<std::int64_t, JsonError> i64(
      std::string_view key, std::optional<std::int64_t> fallback = std::nullopt) const;
  // An absent member gives the empty list.
  [[nodiscard]] std::expected<std::vector<std::string>, JsonError> string_array(
      std::string_view key) const;

  // "what.key", the name of a member in error texts.
  [[nodiscard]] std::string member_name(std::string_view key) const;

 private:
  ObjectReader(const nlohmann::json& object, std::string what)
      : object_(&object), what_(std::move(what)) {}
  const nlohmann::json* object_;
  std::string what_;
};

// ---- Writers ----

enum class Layout {
  compact,  // no whitespace between tokens
  pretty,   // members and entries on lines of their own, two spaces per level, no final LF
};

// Writes a generic value; object members come out in ascending byte order of their keys.
// Strings that are not valid UTF-8 are written with U+FFFD in place of each bad sequence.
[[nodiscard]] std::string write_json(const nlohmann::json& value, Layout layout = Layout::compact);

// The one floating-point style. Non-finite values, which JSON cannot hold, are written as null.
[[nodiscard]] std::string format_double(double value);

// Appends `text` as a JSON string: `"` and `\` escaped, U+0000..U+001F as \b \t \n \f \r or
// \u00xx (lower-case hex), everything else (slash and non-ASCII included) unchanged; invalid
// UTF-8 is replaced as `replace_invalid_utf8` does.
void append_json_string(std::string& out, std::string_view text);

// Appends one JSON Pointer segment (RFC 6901): "/" and the segment with '~' and '/' escaped.
void append_pointer_segment(std::string& pointer, std::string_view segment);

// nlohmann's parse error text without its "[json.exception.parse_error.101] " prefix, which
// says nothing to a user.
[[nodiscard]] std::string_view parse_error_text(const char* what);

// The JSON texts' reading of UTF-8 is the service's one reading; it lives with the other text
// helpers and is named here too, where most callers already look for it.
using text::is_valid_utf8;
using text::replace_invalid_utf8;

// Writes a record member by member in the order the caller gives them, in the same layout and
// styles as `write_json`. Misuse (a value without a key inside an object, unbalanced ends) is a
// programmer error and is checked by assertions only.
class JsonWriter {
 public:
  explicit JsonWriter(Layout layout = Layout::compact) : layout_(layout) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& integer(std::int64_t value);
  JsonWriter& unsigned_integer(std::uint64_t value);
  JsonWriter& floating(double value);
  // A generic value, written as `write_json` would at this position.
  JsonWriter& value(const nlohmann::json& value);

  // The text written so far; call once every container is closed.
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool object;
    std::size_t count;
  };
  void before_value();
  JsonWriter& open(char bracket, bool object);
  JsonWriter& close(char bracket);

  Layout layout_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace pellucor::json
