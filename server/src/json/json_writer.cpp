// The JSON writers: one layout, one string escaping and one floating-point style for every JSON
// text the service writes. Stored fingerprints and the byte-exact config.json depend on these
// bytes, so they are frozen by golden tests; do not route output through nlohmann's `dump`.
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "json/json.hpp"
#include "text/utf8.hpp"

namespace pellucor::json {
namespace {

using nlohmann::json;

using text::next_utf8_sequence;
using text::Utf8Sequence;

// Two spaces per enclosing container; the object, array and JsonWriter paths all indent through
// here, so every layout indents the same way.
void append_indent(std::string& out, std::size_t depth) { out.append(2 * depth, ' '); }

// 24 bytes hold the longest 64-bit value, since UINT64_MAX has 20 digits.
void append_unsigned(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// INT64_MIN is 19 digits plus the minus sign, so 24 bytes are enough here as well.
void append_signed(std::string& out, std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// `depth`: the number of containers that enclose `value`.
void append_value(std::string& out, const json& value, Layout layout, std::size_t depth) {
  // Compact and pretty output differ only in the newlines, the indents and the blank after a key's
  // colon; the commas and brackets are the same in both.
  const bool pretty = layout == Layout::pretty;
  switch (value.type()) {
    case json::value_t::object: {
      // An empty container is written as "{}" with no newline or indent even in pretty layout, and
      // JsonWriter::close does the same when its count is zero, so both writers produce identical
      // bytes.
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // Members come out in the order the object iterates; for nlohmann::json that is its
      // std::map, which means ascending key order. For example, {"a":[1]} at depth 0 in pretty
      // layout becomes "{\n  \"a\": [\n    1\n  ]\n}".
      for (const auto& [name, member] : value.items()) {
        if (!first) {
          out += ',';
        }
        first = false;
        if (pretty) {
          out += '\n';
          append_indent(out, depth + 1);
        }
        append_json_string(out, name);
        out += pretty ? ": " : ":";
        // A member is enclosed by one more container than its object, so the closing bracket of a
        // nested container lines up with this member's key.
        append_value(out, member, layout, depth + 1);
      }
      if (pretty) {
        out += '\n';
        append_indent(out, depth);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const json& entry : value) {
        if (!first) {
          out += ',';
        }
        first = false;
        if (pretty) {
          out += '\n';
          append_indent(out, depth + 1);
        }
        append_value(out, entry, layout, depth + 1);
      }
      if (pretty) {
        out += '\n';
        append_indent(out, depth);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    // nlohmann keeps negative integers as number_integer and non-negative ones as number_unsigned.
    // Each gets its own printer, so both full 64-bit ranges print exactly.
    case json::value_t::number_integer:
      append_signed(out, value.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      append_unsigned(out, value.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      out += format_double(value.get<double>());
      return;
    // Each of these types is written as the literal null.
    case json::value_t::null:
    case json::value_t::binary:     // never produced by the reader; JSON has no form for it
    case json::value_t::discarded:  // likewise
      out += "null";
      return;
  }
}

}  // namespace

namespace {

// Bytes written into a JSON string as they stand.
constexpr std::array<bool, 256> kPlainJsonByte = [] {
  std::array<bool, 256> plain{};
  // Bytes 0x20 through 0x7F are plain except the quote and the backslash. Control bytes below 0x20
  // and every byte from 0x80 up take the escape or UTF-8 paths.
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

}  // namespace

// A view that is empty still yields the two quotes "" and nothing between them.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    // Printable ASCII other than the quote and the backslash goes out as it stands, a run at a
    // time: most text (a game's PGN, its tags) is nothing else.
    std::size_t plain = 0;
    while (plain < text.size() && kPlainJsonByte[static_cast<unsigned char>(text[plain])]) ++plain;
    if (plain != 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    auto c = static_cast<unsigned char>(text.front());
    if (c >= 0x80) {
      const Utf8Sequence sequence = next_utf8_sequence(text);
      if (sequence.valid) {
        out.append(text.substr(0, sequence.length));
      } else {
        out += text::kReplacementCharacterUtf8;
      }
      // The input advances by the sequence length in both cases, so a bad sequence is replaced
      // once in total, not once for each of its bytes.
      text.remove_prefix(sequence.length);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
}

std::string format_double(double value) {
  // JSON has no form for NaN or infinity, so non-finite values are written as null.
  if (!std::isfinite(value)) {
    return "null";
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string out(buffer, end);
  // Plain to_chars writes 50.0 as "50"; a written double always shows it is one.
  if (out.find_first_of(".e") == std::string::npos) {
    // For example, 50.0 prints as "50" and becomes "50.0", and -0.0 becomes "-0.0". Shortest
    // output such as "1e+20" already contains an 'e' and is left as it is.
    out += ".0";
  }
  return out;
}

std::string write_json(const json& value, Layout layout) {
  std::string out;
  append_value(out, value, layout, 0);
  return out;
}

// At the top level nothing is written before a value. A value that follows key() also gets nothing
// here, because key() has already written its comma, newline and indent.
void JsonWriter::before_value() {
  if (levels_.empty()) {
    return;
  }
  if (after_key_) {
    after_key_ = false;
    return;
  }
  Level& level = levels_.back();
  assert(!level.object && "a member of an object needs a key first");
  // The post-increment writes a comma before every entry except the first. The indent depth is the
  // number of open containers.
  if (level.count++ > 0) {
    out_ += ',';
  }
  if (layout_ == Layout::pretty) {
    out_ += '\n';
    append_indent(out_, levels_.size());
  }
}

JsonWriter& JsonWriter::open(char bracket, bool object) {
  before_value();
  out_ += bracket;
  // The new level starts with count 0, so its first entry gets no comma and close() can tell that
  // the container is empty.
  levels_.push_back(Level{object, 0});
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  assert(!levels_.empty() && !after_key_);
  // The level is popped before the indent is written, so the closing bracket aligns with the line
  // that opened the container.
  std::size_t count = levels_.back().count;
  levels_.pop_back();
  if (count > 0 && layout_ == Layout::pretty) {
    out_ += '\n';
    append_indent(out_, levels_.size());
  }
  out_ += bracket;
  return *this;
}

JsonWriter& JsonWriter::begin_object() { return open('{', true); }
JsonWriter& JsonWriter::end_object() { return close('}'); }
JsonWriter& JsonWriter::begin_array() { return open('[', false); }
JsonWriter& JsonWriter::end_array() { return close(']'); }

JsonWriter& JsonWriter::key(std::string_view name) {
  assert(!levels_.empty() && levels_.back().object && !after_key_);
  Level& level = levels_.back();
  // The key does the counting and writes the comma for its member; the value that follows is
  // passed through by after_key_.
  if (level.count++ > 0) {
    out_ += ',';
  }
  if (layout_ == Layout::pretty) {
    out_ += '\n';
    append_indent(out_, levels_.size());
  }
  append_json_string(out_, name);
  out_ += layout_ == Layout::pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  before_value();
  append_signed(out_, value);
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  append_unsigned(out_, value);
  return *this;
}

JsonWriter& JsonWriter::floating(double value) {
  before_value();
  out_ += format_double(value);
  return *this;
}

JsonWriter& JsonWriter::value(const json& value) {
  before_value();
  // The stack size is the number of open containers, so a subtree written here indents exactly as
  // if it had been built through this writer's own calls.
  append_value(out_, value, layout_, levels_.size());
  return *this;
}

}  // namespace pellucor::json
