// The shaped body reader (see body_reader.hpp): nlohmann's SAX parser drives a value builder
// that keeps, per open container, the shape expected there, and stops at the first fault.
#include "routes/archive/body_reader.hpp"

#include <cmath>
#include <iterator>
#include <new>
#include <nlohmann/json.hpp>
#include <vector>

#include "archive/records.hpp"
#include "json/json.hpp"

namespace pellucor::archive::routes {

namespace {

using Value = nlohmann::json;

// Fixed shapes that next_slot hands out for the two elements of a pair, and for every value inside
// an `any` or `document` container, where no member shapes apply.
constexpr Shape kAnyShape{ShapeKind::any};
constexpr Shape kTextShape{ShapeKind::text};
constexpr Shape kU64Shape{ShapeKind::u64};

// An input iterator over the body that tells how far the parser has read, for the line and
// column of a data error.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  // `furthest` points at the caller's mark of the furthest byte reached. A null pointer, as the
  // end iterator gets, records nothing.
  TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    // The mark is raised only when it is passed, so it stays at the furthest byte read; locate
    // later turns it into a line and column.
    if (furthest_ != nullptr && at_ > *furthest_) *furthest_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  // Equality looks at the position alone, so the running iterator matches the end iterator once it
  // reaches the body's end, whatever marks the two carry.
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_ = nullptr;
  const char** furthest_ = nullptr;
};

// Gives the "expected ..." half of an invalid-type message; `any` and `document` fall through to
// "any value" after the switch. Example: a record shape named "Save" gives "struct Save".
std::string shape_expectation(const Shape& shape) {
  switch (shape.kind) {
    case ShapeKind::u64:
      return "u64";
    case ShapeKind::text:
      return "a string";
    case ShapeKind::list:
      return "a sequence";
    case ShapeKind::pair:
      return "a tuple of size 2";
    case ShapeKind::record:
      return "struct " + std::string(shape.name);
    case ShapeKind::any:
    case ShapeKind::document:
      break;
  }
  return "any value";
}

// One expected value: its shape and how its absence or null is settled.
struct Slot {
  const Shape* shape;
  Presence presence;
};

// Builds the value from SAX events and checks each one against the slot it lands in. Any handler
// that returns false stops the parse, and only the first refusal recorded is reported.
class ShapedBuilder final : public nlohmann::json_sax<Value> {
 public:
  ShapedBuilder(const Shape& root, const json::ReadOptions& options)
      : root_(root), options_(options) {}

  bool null() override { return scalar(Value(nullptr)); }
  bool boolean(bool value) override { return scalar(Value(value)); }
  bool number_integer(number_integer_t value) override { return scalar(Value(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(Value(value)); }
  bool number_float(number_float_t value, const string_t& text) override {
    // nlohmann falls back to a double for integers beyond 64 bits; such a number is an integer
    // out of range, never silently rounded, except where the caller takes that rounding.
    const bool integral = text.find_first_of(".eE") == string_t::npos;
    // Example: "18446744073709551616" has no '.', 'e' or 'E', so it is integral. Under a u64 slot
    // it is a data error; elsewhere it is kept as a double only if wide_integer_as_double accepts
    // its pointer, and otherwise it is malformed. "1e400" is not finite and not integral, so it is
    // always malformed.
    if (integral || !std::isfinite(value)) {
      const Slot slot = next_slot();
      if (slot.shape != nullptr && slot.shape->kind == ShapeKind::u64 && integral) {
        return data_error("invalid value: integer `" + text + "`, expected u64");
      }
      const bool widens = integral && options_.wide_integer_as_double &&
                          options_.wide_integer_as_double(pointer_of_next());
      if (!widens) return malformed("number " + text + " is out of range");
    }
    return scalar(Value(value));
  }
  bool string(string_t& value) override { return scalar(Value(std::move(value))); }
  bool binary(binary_t&) override { return malformed("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // For a record object the name must be a declared member, given once. Its index in declared
  // order is its bit in `seen`, and that member's slot becomes `pending` for the value that
  // follows.
  bool key(string_t& name) override {
    Frame& frame = stack_.back();
    if (frame.shape->kind == ShapeKind::record) {
      const auto members = frame.shape->members;
      std::size_t index = members.size();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].name == name) index = i;
      }
      if (index == members.size()) {
        return data_error(archive::unknown_field_text(name, member_names(members)));
      }
      if ((frame.seen & (1ULL << index)) != 0) {
        return data_error(archive::duplicate_field_text(name));
      }
      frame.seen |= 1ULL << index;
      frame.pending = Slot{members[index].shape, members[index].presence};
    } else if (frame.value->contains(name)) {
      if (!options_.last_member_wins || !options_.last_member_wins(pointer())) {
        return data_error(archive::duplicate_field_text(name));
      }
    }
    // The key is kept so that put knows where the value goes and the path functions can name it.
    frame.key = std::move(name);
    return true;
  }

  // nlohmann's position is not used, because locate works from the tracking iterator's mark and
  // only for data errors; a syntax error carries the parser's own text.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    (void)position;
    return malformed(std::string(json::parse_error_text(ex.what())));
  }

  [[nodiscard]] const BodyRefusal& refusal() const { return refusal_; }
  [[nodiscard]] bool refused() const { return refused_; }
  [[nodiscard]] Value& result() { return result_; }
  // Where a data error stands in the text; set by the caller after the parse.
  void locate(std::string_view body, const char* furthest) {
    // Malformed refusals are left as they are; only data errors get a location.
    if (!refused_ || refusal_.fault != BodyFault::data) return;
    std::size_t offset = furthest == nullptr ? 0 : static_cast<std::size_t>(furthest - body.data());
    if (offset > body.size()) offset = body.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (body[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    refusal_.text +=
        " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
  }

 private:
  // Describes one open container on the stack. `value` points into the tree being built and stays
  // valid, because a container receives no new element while a child of it is still open.
  struct Frame {
    Value* value;
    const Shape* shape;                         // the shape of this container
    int level;                                  // 1 for the top-level value
    std::string key;                            // the member being read (objects)
    Slot pending{nullptr, Presence::required};  // the member being read (record objects)
    std::uint64_t seen = 0;                     // members given (record objects)
    std::size_t count = 0;                      // elements read (arrays)
  };

  // Both refusal helpers record only the first fault and return false, so a SAX handler can pass
  // that value straight back and end the parse.
  bool malformed(std::string text) {
    if (!refused_) {
      refused_ = true;
      refusal_ = BodyRefusal{BodyFault::malformed, std::move(text)};
    }
    return false;
  }

  bool data_error(std::string message) { return data_error_at(display_path(), std::move(message)); }

  // An empty path, which means a fault of the top-level value, leaves the message bare; otherwise
  // the path and ": " go in front of it.
  bool data_error_at(const std::string& path, std::string message) {
    if (!refused_) {
      refused_ = true;
      refusal_ = BodyRefusal{BodyFault::data,
                             path.empty() ? std::move(message) : path + ": " + std::move(message)};
    }
    return false;
  }

  // The path of the innermost open container in the messages' form: `documents[0].metadata`.
  std::string display_path() const {
    std::string out;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& frame = stack_[i];
      if (frame.value->is_object()) {
        if (!out.empty()) out += '.';
        out += frame.key;
      } else {
        out += '[';
        out += std::to_string(frame.count - 1);
        out += ']';
      }
    }
    return out;
  }

  // The JSON Pointer of the innermost open container.
  std::string pointer() const {
    // Walks the frames as display_path does, but passes each segment through
    // json::append_pointer_segment. This is the pointer handed to last_member_wins.
    std::string out;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& frame = stack_[i];
      if (frame.value->is_object()) {
        json::append_pointer_segment(out, frame.key);
      } else {
        json::append_pointer_segment(out, std::to_string(frame.count - 1));
      }
    }
    return out;
  }

  // The JSON Pointer of a value about to be placed in the innermost container.
  std::string pointer_of_next() const {
    // Unlike pointer, the innermost frame also adds its key, or its count rather than count - 1,
    // because the next value is not yet placed. wide_integer_as_double and extra_depth are asked
    // with this pointer.
    std::string out = pointer();
    if (!stack_.empty()) {
      const Frame& frame = stack_.back();
      if (frame.value->is_object()) {
        json::append_pointer_segment(out, frame.key);
      } else {
        json::append_pointer_segment(out, std::to_string(frame.count));
      }
    }
    return out;
  }

  // The shape of the next value. A null shape means "no place for it" (an element beyond the
  // last member of a positional record or a pair).
  Slot next_slot() const {
    // With nothing open, the value is the top-level body and takes the root shape.
    if (stack_.empty()) return Slot{&root_, Presence::required};
    const Frame& frame = stack_.back();
    switch (frame.shape->kind) {
      case ShapeKind::record:
        // In object form the slot was chosen by key. In positional (array) form, the element's
        // index picks the member in declared order.
        if (frame.value->is_object()) return frame.pending;
        if (frame.count < frame.shape->members.size()) {
          const MemberShape& member = frame.shape->members[frame.count];
          return Slot{member.shape, member.presence};
        }
        // A null shape here makes scalar and open refuse the element as malformed rather than as a
        // data error.
        return Slot{nullptr, Presence::required};
      case ShapeKind::list:
        return Slot{frame.shape->element, Presence::required};
      case ShapeKind::pair:
        if (frame.count == 0) return Slot{&kTextShape, Presence::required};
        if (frame.count == 1) return Slot{&kU64Shape, Presence::required};
        return Slot{nullptr, Presence::required};
      default:
        // `any` and `document` containers take values of every kind; a document is judged as a
        // whole when it closes.
        return Slot{&kAnyShape, Presence::required};
    }
  }

  // Whether a value of this JSON type fits the slot; on a misfit the data error is raised.
  bool fits(const Slot& slot, const Value& found) {
    const Shape& shape = *slot.shape;
    // A null passes for optional members before the kind is looked at. A `defaulted` or `required`
    // slot refuses null like any other misfit.
    if (found.is_null() &&
        (slot.presence == Presence::optional || slot.presence == Presence::optional_default_none)) {
      return true;
    }
    switch (shape.kind) {
      case ShapeKind::any:
      case ShapeKind::document:
        return true;
      case ShapeKind::u64:
        // nlohmann reports non-negative integers as unsigned, so a signed integer here is negative
        // and gets the "invalid value" wording. Floats and other types fall through to the
        // invalid-type message.
        if (found.is_number_unsigned()) return true;
        if (found.is_number_integer()) {
          return data_error_here("invalid value: " + archive::describe_json_value(found, true) +
                                 ", expected u64");
        }
        break;
      case ShapeKind::text:
        if (found.is_string()) return true;
        break;
      case ShapeKind::list:
      case ShapeKind::pair:
        if (found.is_array()) return true;
        break;
      case ShapeKind::record:
        // A record may arrive as an object with named members or as an array with members by
        // position.
        if (found.is_array() || found.is_object()) return true;
        break;
    }
    return data_error_here(archive::invalid_type_text(archive::describe_json_value(found, true),
                                                      shape_expectation(shape)));
  }

  // A fault of the value about to be placed, located at that value.
  bool data_error_here(std::string message) {
    // Works like display_path but ends at the value about to be placed, so an array index is count
    // rather than count - 1. Example: a bad third element of the top-level member "runs" gives
    // "runs[2]".
    std::string path = display_path();
    if (!stack_.empty()) {
      const Frame& frame = stack_.back();
      if (frame.value->is_object()) {
        if (!path.empty()) path += '.';
        path += frame.key;
      } else {
        path += '[';
        path += std::to_string(frame.count);
        path += ']';
      }
    }
    return data_error_at(path, std::move(message));
  }

  // Counts the element before placing it, which the path functions rely on. In objects, operator[]
  // overwrites an existing key, so an accepted repeated member keeps its last value.
  Value* put(Value&& value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      return &result_;
    }
    Frame& frame = stack_.back();
    ++frame.count;
    if (frame.value->is_object()) {
      Value& slot = (*frame.value)[frame.key];
      slot = std::move(value);
      return &slot;
    }
    frame.value->push_back(std::move(value));
    return &frame.value->back();
  }

  bool scalar(Value&& value) {
    const Slot slot = next_slot();
    if (slot.shape == nullptr) return malformed("trailing element after the last member");
    if (!fits(slot, value)) return false;
    // A scalar under a document slot goes to the document reader at once, because no close event
    // will come for it.
    if (slot.shape->kind == ShapeKind::document) {
      // A document given as a scalar is refused in the document reader's own words.
      if (auto document = archive::read_document(value); !document) {
        return data_error_here(document.error());
      }
    }
    put(std::move(value));
    return true;
  }

  bool open(bool object) {
    const Slot slot = next_slot();
    if (slot.shape == nullptr) return malformed("trailing element after the last member");
    // An empty value of the container's JSON type lets fits check the kind before anything is
    // placed.
    const Value probe = object ? Value::object() : Value::array();
    if (!fits(slot, probe)) return false;
    const int level = stack_.empty() ? 1 : stack_.back().level + 1;
    // Beyond kMaxDepth, extra_depth may grant more levels at this position; a negative grant
    // counts as zero.
    if (level > json::kMaxDepth) {
      int extra = 0;
      if (options_.extra_depth) extra = std::max(0, options_.extra_depth(pointer_of_next()));
      if (level > json::kMaxDepth + extra) {
        return malformed("nesting is deeper than " + std::to_string(json::kMaxDepth) + " levels");
      }
    }
    Value* placed = put(object ? Value::object() : Value::array());
    // The new frame keeps the slot's shape, which next_slot, key and close then read this
    // container by.
    stack_.push_back(Frame{placed, slot.shape, level, {}});
    return true;
  }

  // All checks run before the pop, so data_error's path still names the container being closed.
  bool close() {
    Frame& frame = stack_.back();
    const Shape& shape = *frame.shape;
    if (shape.kind == ShapeKind::record) {
      const auto members = shape.members;
      if (frame.value->is_object()) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if ((frame.seen & (1ULL << i)) == 0 && members[i].presence == Presence::required) {
            return data_error(archive::missing_field_text(members[i].name));
          }
        }
      } else {
        // In positional form, the members after the last given element may be left out only if
        // they are `defaulted` or `optional_default_none`. The message reports the index of the
        // first member that may not be left out.
        for (std::size_t i = frame.count; i < members.size(); ++i) {
          const Presence presence = members[i].presence;
          if (presence == Presence::required || presence == Presence::optional) {
            return data_error(archive::invalid_record_length_text(i, shape.name, members.size()));
          }
        }
      }
    } else if (shape.kind == ShapeKind::pair && frame.count < 2) {
      return data_error("invalid length " + std::to_string(frame.count) +
                        ", expected a tuple of size 2");
    } else if (shape.kind == ShapeKind::document) {
      // A document container is checked as a whole by the archive's document reader once all of it
      // has been read.
      if (auto document = archive::read_document(*frame.value); !document) {
        return data_error(document.error());
      }
    }
    stack_.pop_back();
    return true;
  }

  // These are references, so the shape and the options must outlive the builder, as they do inside
  // read_shaped_body.
  const Shape& root_;
  const json::ReadOptions& options_;
  Value result_;
  std::vector<Frame> stack_;
  bool refused_ = false;
  BodyRefusal refusal_{BodyFault::malformed, {}};
};

}  // namespace

// Keeps declared order, so an unknown-field message lists the members as the record declares them.
std::vector<std::string_view> member_names(std::span<const MemberShape> members) {
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const MemberShape& member : members) names.push_back(member.name);
  return names;
}

std::expected<nlohmann::json, BodyRefusal> read_shaped_body(std::string_view body,
                                                            const Shape& shape,
                                                            const json::ReadOptions& options) {
  // A byte-order mark is not JSON white space; nlohmann would skip it.
  if (body.starts_with(json::kByteOrderMark)) {
    // The check runs before any parsing, so a body that starts with a byte-order mark never
    // reaches the builder.
    return std::unexpected(BodyRefusal{BodyFault::malformed, "byte-order mark before the value"});
  }
  try {
    ShapedBuilder builder(shape, options);
    const char* furthest = body.data();
    TrackingIterator first(body.data(), &furthest);
    TrackingIterator last(body.data() + body.size(), nullptr);
    // Strict parsing refuses any bytes after the value, and comments are not skipped.
    const bool ok = Value::sax_parse(first, last, &builder, Value::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || builder.refused()) {
      // locate runs first and adds a location only to data errors. A failed parse with no recorded
      // refusal is reported as plain invalid JSON.
      builder.locate(body, furthest);
      if (!builder.refused())
        return std::unexpected(BodyRefusal{BodyFault::malformed, "invalid JSON"});
      return std::unexpected(builder.refusal());
    }
    return std::move(builder.result());
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the body: it fails the request, not as malformed.
    throw;
  } catch (const std::exception& ex) {
    // Any other exception raised during the parse becomes a malformed refusal carrying its own
    // text.
    return std::unexpected(BodyRefusal{BodyFault::malformed, ex.what()});
  }
}

}  // namespace pellucor::archive::routes
