// Golden tests of the JSON writers: the floating-point style, the string escaping and the two
// layouts. Stored fingerprints and config.json depend on these bytes; a change here is a format
// change.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "json/json.hpp"

namespace pellucor::json {
namespace {

// Non-finite values become "null". Every finite value gets the shortest digits that read back as
// the same double, and ".0" is added when those digits have neither a point nor an exponent, so 50
// becomes "50.0". 100/3 needs 17 significant digits.
TEST(FormatDouble, ShortestRoundTripAlwaysMarkedAsFloatingPoint) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {50.0, "50.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0 / 3.0, "33.333333333333336"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e100, "1e+100"},
      {1e-7, "1e-07"},  // to_chars picks the shorter of the fixed and the scientific form; the
                        // fixed form prints
      // the double's exact integral digits.
      {123456789012345680000.0, "123456789012345683968.0"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_double(c.value), c.text);
    // Only finite values are read back, since "null" is not a double. == treats -0.0 and 0.0 as
    // equal, so the sign of zero is checked only through the text.
    if (std::isfinite(c.value)) {
      // What is written reads back as the same double, and as a floating-point value.
      auto back = read_json(format_double(c.value));
      ASSERT_TRUE(back);
      EXPECT_TRUE(back->is_number_float());
      EXPECT_EQ(back->get<double>(), c.value);
    }
  }
}

TEST(JsonStrings, EscapesQuotesBackslashesAndControlCharactersOnly) {
  std::string out;
  append_json_string(out, "q\" b\\ s/ \b\f\n\r\t \x01\x1f\x7f \xC3\xA9 " + std::string(1, '\0'));
  EXPECT_EQ(out, "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xC3\xA9 \\u0000\"");

  // The literal is split so that "b" is not read as a further hex digit of \xFF. Each invalid byte
  // comes out as the same three bytes that r holds below.
  out.clear();
  append_json_string(out,
                     "a\xFF"
                     "b\xC3");
  EXPECT_EQ(out,
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
}

// The whole string must be well-formed; the empty string counts as valid.
TEST(Utf8, RefusesOverlongSurrogatesAndTruncatedSequences) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong '/'
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate U+D800
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\x80"));              // stray continuation
}

// replace_invalid_utf8 and append_json_string must agree row by row, so quoted text follows the
// same replacement rule. A valid but incomplete prefix counts as one unit, while the bytes of an
// overlong or surrogate sequence are replaced one by one. In the last row, the truncated pair
// becomes one replacement and the complete sequence after it is kept.
TEST(Utf8, EachIllFormedSequenceBecomesOneReplacementCharacter) {
  struct Case {
    std::string bytes;
    std::string replaced;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFFz", "a" + r + "z"},
      {"\xE2\x82", r},  // a truncated sequence is one unit
      {"\xE2\x82z", r + "z"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},          // overlong: two stray bytes
      {"\xED\xA0\x80", r + r + r},  // surrogate: the lead stands alone
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.replaced);
    std::string quoted;
    append_json_string(quoted, c.bytes);
    EXPECT_EQ(quoted, "\"" + c.replaced + "\"");
  }
}

// Keys are sorted by byte value, so "Mid" comes before "alpha". 2.0 keeps its ".0" in both
// layouts. The pretty layout indents by two spaces, puts ": " after keys, and leaves empty
// containers as "{}" and "[]".
TEST(WriteJson, GenericValuesComeOutWithSortedKeys) {
  nlohmann::json value = {{"zeta", 1}, {"alpha", {{"b", 2.0}, {"a", nullptr}}}, {"Mid", {1, -2}}};
  EXPECT_EQ(write_json(value), R"({"Mid":[1,-2],"alpha":{"a":null,"b":2.0},"zeta":1})");
  EXPECT_EQ(write_json(value, Layout::pretty),
            "{\n"
            "  \"Mid\": [\n"
            "    1,\n"
            "    -2\n"
            "  ],\n"
            "  \"alpha\": {\n"
            "    \"a\": null,\n"
            "    \"b\": 2.0\n"
            "  },\n"
            "  \"zeta\": 1\n"
            "}");
  EXPECT_EQ(write_json(nlohmann::json::object(), Layout::pretty), "{}");
  EXPECT_EQ(write_json(nlohmann::json{{"e", nlohmann::json::array()}}, Layout::pretty),
            "{\n  \"e\": []\n}");
}

// The keys are already sorted and each number keeps its kind (float, unsigned, signed, the largest
// unsigned), so writing reproduces the input byte for byte.
TEST(WriteJson, ReadThenWriteKeepsEveryNumberKind) {
  const std::string text = R"({"f":16.0,"i":16,"n":-16,"u":18446744073709551615})";
  auto value = read_json(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(write_json(*value), text);
}

// The writer emits members in call order, not sorted. A value passed through value() is written
// like write_json, so {"b","a"} comes out with "a" first. take() returns the text once every begin
// has its matching end.
TEST(JsonWriter, KeepsTheDeclaredOrderInBothLayouts) {
  auto build = [](Layout layout) {
    JsonWriter writer(layout);
    writer.begin_object()
        .key("type")
        .string("info")
        .key("depth")
        .unsigned_integer(12)
        .key("score")
        .integer(-35)
        .key("ratio")
        .floating(50.0)
        .key("pv")
        .begin_array()
        .string("e2e4")
        .string("e7e5")
        .end_array()
        .key("extra")
        .value(nlohmann::json{{"b", true}, {"a", false}})
        .key("none")
        .null()
        .key("empty")
        .begin_object()
        .end_object()
        .end_object();
    return writer.take();
  };
  EXPECT_EQ(build(Layout::compact),
            R"({"type":"info","depth":12,"score":-35,"ratio":50.0,"pv":["e2e4","e7e5"],)"
            R"("extra":{"a":false,"b":true},"none":null,"empty":{}})");
  EXPECT_EQ(build(Layout::pretty),
            "{\n"
            "  \"type\": \"info\",\n"
            "  \"depth\": 12,\n"
            "  \"score\": -35,\n"
            "  \"ratio\": 50.0,\n"
            "  \"pv\": [\n"
            "    \"e2e4\",\n"
            "    \"e7e5\"\n"
            "  ],\n"
            "  \"extra\": {\n"
            "    \"a\": false,\n"
            "    \"b\": true\n"
            "  },\n"
            "  \"none\": null,\n"
            "  \"empty\": {}\n"
            "}");
}

}  // namespace
}  // namespace pellucor::json
