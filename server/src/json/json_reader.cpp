// The strict JSON reader: nlohmann's SAX parser drives our own value builder, which enforces the
// rules nlohmann leaves out (duplicate members, nesting depth, byte-order mark, 64-bit integer
// range) and turns every failure into a JsonError instead of an exception. Also the typed views
// that read record members out of a generic value.
#include <cmath>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace pellucor::json {
namespace {

using nlohmann::json;

// Returns the name quoted and escaped as a JSON string, so that a member name holding quotes or
// control characters still reads as one token inside an error text.
std::string as_json_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Builds the generic value from nlohmann's SAX events. `stack_` holds one frame per open
// container, from the outermost to the innermost. `error_` keeps the first fault, which stops the
// parse. `repeated_` is kept apart and lets the parse run on.
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit StrictBuilder(const ReadOptions& options) : options_(options) {}

  // Each scalar event goes through `place`, which always returns true, so only faults stop the
  // parse.
  bool null() override { return place(json(nullptr)); }
  bool boolean(bool value) override { return place(json(value)); }
  bool number_integer(number_integer_t value) override { return place(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return place(json(value)); }
  // Example: "1e3" has an 'e' and passes on to the finiteness check. "18446744073709551616" (one
  // above the unsigned 64-bit range) has none of ".eE" and is refused unless the callback takes it
  // for the place `next_pointer` names. "1e999" reads as infinity and is refused by the second
  // check.
  bool number_float(number_float_t value, const string_t& text) override {
    // nlohmann falls back to a double for integers that overflow 64 bits; such an integer would
    // silently lose digits, so it is refused, like a value that overflows a double, except where
    // the caller takes that rounding.
    if (text.find_first_of(".eE") == string_t::npos &&
        (!options_.wide_integer_as_double || !options_.wide_integer_as_double(next_pointer()))) {
      return fail("Integer " + text + " is out of range");
    }
    if (!std::isfinite(value)) {
      return fail("Number " + text + " is out of range");
    }
    return place(json(value));
  }
  bool string(string_t& value) override { return place(json(std::move(value))); }
  bool binary(binary_t&) override { return fail("Binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  // The check runs only while `repeated_` is empty, so only the first refused repetition is
  // recorded and the callback is not asked again. When the callback accepts, `put` later assigns
  // the new value over the same slot, so the later member wins. `pointer()` here names the object
  // itself, e.g. "/a" for {"a":{"b":1,"b":2}}.
  bool key(string_t& name) override {
    Frame& frame = stack_.back();
    if (frame.value->contains(name) && repeated_.empty()) {
      if (!options_.last_member_wins || !options_.last_member_wins(pointer())) {
        // Reading goes on: a fault of the text further on outranks this one.
        std::string where = pointer();
        repeated_ = "Member " + as_json_text(name) + " occurs twice in the object at " +
                    (where.empty() ? std::string("the top level") : as_json_text(where));
      }
    }
    // The key is kept so that `put` and the pointer functions know which member the next value
    // belongs to.
    frame.key = std::move(name);
    return true;
  }

  // Keeps only the first message, so a message already stored by `fail` is not overwritten.
  // Returning false ends `sax_parse`.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    const std::string_view what = parse_error_text(ex.what());
    if (error_.empty()) {
      error_ = "Invalid JSON at byte " + std::to_string(position) + ": " + std::string(what);
    }
    return false;
  }

  // These return non-const references so that `read_json` can move the texts and the value out.
  [[nodiscard]] std::string& error() { return error_; }
  // The first member name given twice where that is refused, or empty.
  [[nodiscard]] std::string& repeated() { return repeated_; }
  [[nodiscard]] json& result() { return result_; }

 private:
  // `value` points into the tree being built. The parent gets no other entry while this child is
  // open, so an array element's address does not move while its frame is on the stack.
  struct Frame {
    json* value;
    std::string key;  // the member being read when `value` is an object
  };

  // The first fault wins. Returning false makes nlohmann stop and `sax_parse` return false.
  bool fail(std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
    }
    return false;
  }

  // The pointer of the innermost open container.
  std::string pointer() const {
    // Every frame but the innermost adds a segment: its current key, or the index of its last
    // entry, which is the open child. Example: inside {"engines":[{"options":{ the result is
    // "/engines/0/options".
    std::string out;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& frame = stack_[i];
      if (frame.value->is_object()) {
        append_pointer_segment(out, frame.key);
      } else {
        append_pointer_segment(out, std::to_string(frame.value->size() - 1));
      }
    }
    return out;
  }

  // The pointer of the value about to be placed.
  std::string next_pointer() const {
    // Adds the place the next value will take: the member's key, or `size()` as the next array
    // index. Example: an array at "/x" with two entries gives "/x/2".
    std::string where = pointer();
    if (!stack_.empty()) {
      const Frame& frame = stack_.back();
      if (frame.value->is_object()) {
        append_pointer_segment(where, frame.key);
      } else {
        append_pointer_segment(where, std::to_string(frame.value->size()));
      }
    }
    return where;
  }

  // The levels beyond the limit that the caller allows for a container opening now.
  std::size_t extra_depth_here() const {
    // A negative answer from the callback counts as zero extra levels.
    if (!options_.extra_depth) return 0;
    int extra = options_.extra_depth(next_pointer());
    return extra > 0 ? static_cast<std::size_t>(extra) : 0;
  }

  // Puts a finished value where it belongs; returns its place for containers.
  json* put(json&& value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      return &result_;
    }
    Frame& frame = stack_.back();
    if (frame.value->is_object()) {
      json& slot = (*frame.value)[frame.key];
      slot = std::move(value);
      return &slot;
    }
    frame.value->push_back(std::move(value));
    return &frame.value->back();
  }

  bool place(json&& value) {
    put(std::move(value));
    return true;
  }

  bool open(json&& container) {
    // `stack_.size()` is the number of open containers, so the new one would sit at level size+1.
    // Example: with 127 levels open, a 128th fails unless the callback allows at least 1 more. The
    // first test short-circuits, so the callback is only asked beyond the limit.
    if (stack_.size() + 1 > static_cast<std::size_t>(kMaxDepth) &&
        stack_.size() + 1 > static_cast<std::size_t>(kMaxDepth) + extra_depth_here()) {
      return fail("JSON nesting is deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    // The container is placed in its parent first, and its frame is pushed only after, so that
    // values read next land inside it.
    json* slot = put(std::move(container));
    stack_.push_back(Frame{slot, {}});
    return true;
  }

  // Strict parsing rejects unbalanced brackets before this event, so `stack_` is never empty here.
  bool close() {
    stack_.pop_back();
    return true;
  }

  const ReadOptions& options_;
  json result_;
  std::vector<Frame> stack_;
  std::string error_;
  std::string repeated_;
};

// Builds a JsonError with `repeated_member` left false.
std::unexpected<JsonError> error(std::string message) {
  return std::unexpected(JsonError{std::move(message)});
}

template <typename Unsigned>
std::expected<Unsigned, JsonError> as_unsigned(const json& value, std::string_view what,
                                               std::string_view kind) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number <= std::numeric_limits<Unsigned>::max()) {
      return static_cast<Unsigned>(number);
    }
  } else if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number >= 0 && static_cast<std::uint64_t>(number) <= std::numeric_limits<Unsigned>::max()) {
      return static_cast<Unsigned>(number);
    }
  }
  return error(std::string(what) + " must be " + std::string(kind));
}

}  // namespace

// Example: the segment "a/b~c" appends "/a~1b~0c".
void append_pointer_segment(std::string& pointer, std::string_view segment) {
  pointer += '/';
  for (char c : segment) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

// Drops everything up to and including the first "] ". Text without that mark comes back whole.
// The view points into `what`, so it is only valid while `what` is.
std::string_view parse_error_text(const char* what) {
  std::string_view text = what;
  if (auto bracket = text.find("] "); bracket != std::string_view::npos) {
    text.remove_prefix(bracket + 2);
  }
  return text;
}

// A parse fault outranks a repeated member. The repeated member is reported only after the whole
// text has read well. With strict=true, any text after the value fails the parse, and comments are
// refused.
std::expected<nlohmann::json, JsonError> read_json(std::string_view text,
                                                   const ReadOptions& options) {
  // nlohmann skips a byte-order mark by itself; it is not JSON whitespace, so it is refused here.
  if (text.starts_with(kByteOrderMark)) {
    return error("JSON text must not start with a byte-order mark");
  }
  try {
    StrictBuilder builder(options);
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
      std::string message = std::move(builder.error());
      // This covers a false result without any stored message.
      return error(message.empty() ? std::string("Invalid JSON") : std::move(message));
    }
    if (!builder.repeated().empty()) {
      return std::unexpected(JsonError{std::move(builder.repeated()), /*repeated_member=*/true});
    }
    return std::move(builder.result());
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the text: it fails the work around the reading.
    throw;
  } catch (const std::exception& ex) {
    // Any other exception thrown while parsing becomes an error value that carries its text.
    return error(std::string("Cannot read JSON: ") + ex.what());
  }
}

std::expected<std::string, JsonError> as_string(const json& value, std::string_view what) {
  if (!value.is_string()) {
    return error(std::string(what) + " must be a string");
  }
  // Returns a copy of the held string.
  return value.get_ref<const std::string&>();
}

std::expected<bool, JsonError> as_bool(const json& value, std::string_view what) {
  if (!value.is_boolean()) {
    return error(std::string(what) + " must be true or false");
  }
  return value.get<bool>();
}

std::expected<std::uint32_t, JsonError> as_u32(const json& value, std::string_view what) {
  return as_unsigned<std::uint32_t>(value, what, "an unsigned 32-bit integer");
}

std::expected<std::uint64_t, JsonError> as_u64(const json& value, std::string_view what) {
  return as_unsigned<std::uint64_t>(value, what, "an unsigned 64-bit integer");
}

// An unsigned value above the signed maximum is refused, e.g. 9223372036854775808.
std::expected<std::int64_t, JsonError> as_i64(const json& value, std::string_view what) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return error(std::string(what) + " must be a signed 64-bit integer");
}

// Integers are converted to double, so a large 64-bit integer may round.
std::expected<double, JsonError> as_double(const json& value, std::string_view what) {
  if (!value.is_number()) {
    return error(std::string(what) + " must be a number");
  }
  return value.get<double>();
}

// A single non-string entry fails the whole array, with the same message as a non-array.
std::expected<std::vector<std::string>, JsonError> as_string_array(const json& value,
                                                                   std::string_view what) {
  if (!value.is_array()) {
    return error(std::string(what) + " must be an array of strings");
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& entry : value) {
    if (!entry.is_string()) {
      return error(std::string(what) + " must be an array of strings");
    }
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// Each member name is compared with every declared name. The first unknown member in the object's
// key order is the one reported. The reader keeps a pointer to `value`, so `value` must outlive
// the reader.
std::expected<ObjectReader, JsonError> ObjectReader::open(
    const json& value, std::string what, std::initializer_list<std::string_view> declared) {
  // The top-level record has no name of its own.
  const std::string shown = what.empty() ? std::string("The JSON value") : what;
  if (!value.is_object()) {
    return error(shown + " must be an object");
  }
  for (const auto& [name, member] : value.items()) {
    bool known = false;
    for (std::string_view key : declared) {
      if (key == name) {
        known = true;
        break;
      }
    }
    if (!known) {
      return error(shown + " has an unknown member " + as_json_text(name));
    }
  }
  return ObjectReader(value, std::move(what));
}

const json* ObjectReader::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

std::expected<std::reference_wrapper<const json>, JsonError> ObjectReader::required(
    std::string_view key) const {
  if (const json* member = find(key)) {
    return std::cref(*member);
  }
  return error(member_name(key) + " is required");
}

// Example: what "limits" and key "max_connections" give "limits.max_connections". An empty `what`
// gives the bare key.
std::string ObjectReader::member_name(std::string_view key) const {
  return what_.empty() ? std::string(key) : what_ + "." + std::string(key);
}

namespace {

// Absent members take the fallback, or fail when there is none; present ones must convert.
template <typename T, typename Fallback, typename Convert>
std::expected<T, JsonError> member_or(const ObjectReader& reader, std::string_view key,
                                      const std::optional<Fallback>& fallback, Convert convert) {
  // Only an absent member takes the fallback. A member present as null goes to `convert`, which
  // refuses it.
  const json* member = reader.find(key);
  if (member == nullptr) {
    if (fallback) {
      return T(*fallback);
    }
    return error(reader.member_name(key) + " is required");
  }
  return convert(*member, reader.member_name(key));
}

}  // namespace

std::expected<std::string, JsonError> ObjectReader::text(
    std::string_view key, std::optional<std::string_view> fallback) const {
  // A string_view fallback is copied into a std::string by `T(*fallback)`.
  return member_or<std::string>(*this, key, fallback, as_string);
}

std::expected<bool, JsonError> ObjectReader::boolean(std::string_view key,
                                                     std::optional<bool> fallback) const {
  return member_or<bool>(*this, key, fallback, as_bool);
}

std::expected<std::uint32_t, JsonError> ObjectReader::u32(
    std::string_view key, std::optional<std::uint32_t> fallback) const {
  return member_or<std::uint32_t>(*this, key, fallback, as_u32);
}

std::expected<std::uint64_t, JsonError> ObjectReader::u64(
    std::string_view key, std::optional<std::uint64_t> fallback) const {
  return member_or<std::uint64_t>(*this, key, fallback, as_u64);
}

std::expected<std::int64_t, JsonError> ObjectReader::i64(
    std::string_view key, std::optional<std::int64_t> fallback) const {
  return member_or<std::int64_t>(*this, key, fallback, as_i64);
}

// Unlike the other getters, this one takes no fallback: an absent member is an empty list, and a
// present one must be an array of strings.
std::expected<std::vector<std::string>, JsonError> ObjectReader::string_array(
    std::string_view key) const {
  const json* member = find(key);
  if (member == nullptr) {
    return std::vector<std::string>{};
  }
  return as_string_array(*member, member_name(key));
}

}  // namespace pellucor::json
