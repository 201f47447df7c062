// The strict JSON reader: what it refuses that nlohmann's own parse would accept, how integers
// stay apart from other numbers, and the typed views used to read records.
#include <gtest/gtest.h>

#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace pellucor::json {
namespace {

// Builds depth opening brackets followed by depth closing ones, so nested_arrays(3) is "[[[]]]";
// the innermost empty array counts as a level, and 127 gives a nesting depth of exactly 127.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Wraps an empty object in depth-1 layers of {"a": and closes them with depth-1 braces, so
// nested_objects(3) is {"a":{"a":{}}}, which is three levels of objects, the innermost included.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth - 1; ++i) text += "{\"a\":";
  text += "{}";
  text += std::string(depth - 1, '}');
  return text;
}

// One row of the table: accepted says whether read_json must return a value rather than an error.
struct ReadCase {
  const char* name;
  std::string text;
  bool accepted;
  std::string error_part;  // a piece of the error text when refused
};

// Each row pins one strict rule. The 127/128 pairs sit on both sides of the depth limit, and the
// 64-bit pairs sit on both sides of the integer range. A byte-order mark is refused only at the
// very start of the text, not inside a string.
TEST(ReadJson, AcceptsAndRefusesByTheStrictRules) {
  const std::vector<ReadCase> cases = {
      {"plain object", R"({"a":1,"b":[true,null,"x"]})", true, ""},
      {"surrounding JSON whitespace", " \t\r\n{}\n\n  ", true, ""},
      {"duplicate member", R"({"a":1,"a":2})", false, "occurs twice"},
      {"duplicate member in nested object", R"({"x":[{"k":1,"k":1}]})", false, "/x/0"},
      {"equal names in different objects", R"({"a":{"k":1},"b":{"k":2}})", true, ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, "byte-order mark"},
      {"byte-order mark inside a string", "\"\xEF\xBB\xBF\"", true, ""},
      {"second value after the first", "{} {}", false, "Invalid JSON"},
      {"text after the value", "{}x", false, "Invalid JSON"},
      {"empty input", "", false, "Invalid JSON"},
      {"nesting of 127 arrays", nested_arrays(127), true, ""},
      {"nesting of 128 arrays", nested_arrays(128), false, "deeper than 127"},
      {"nesting of 127 objects", nested_objects(127), true, ""},
      {"nesting of 128 objects", nested_objects(128), false, "deeper than 127"},
      {"largest unsigned 64-bit integer", "18446744073709551615", true, ""},
      {"integer beyond 64 bits", "18446744073709551616", false, "out of range"},
      {"smallest signed 64-bit integer", "-9223372036854775808", true, ""},
      {"negative integer beyond 64 bits", "-9223372036854775809", false, "out of range"},
      {"double overflow", "1e400", false, "1e400"},
      {"invalid UTF-8 in a string", "\"\xC3\x28\"", false, "Invalid JSON"},
      {"lone surrogate escape", R"("\ud800")", false, "Invalid JSON"},
      {"raw control character in a string", "\"a\x01\"", false, "Invalid JSON"},
      {"comment", "{} // note", false, "Invalid JSON"},
      {"trailing comma", "[1,]", false, "Invalid JSON"},
  };
  // SCOPED_TRACE adds the row's name to every failure inside the loop, so a broken row can be told
  // apart from the others.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_json(c.text);
    EXPECT_EQ(value.has_value(), c.accepted);
    // The error text is checked only when a refusal was expected and happened. A row that is
    // wrongly accepted or wrongly refused already fails on the has_value check above.
    if (!value && !c.accepted) {
      EXPECT_NE(value.error().message.find(c.error_part), std::string::npos)
          << value.error().message;
    }
  }
}

// 16 must come back as unsigned, and 16.0 and 1e3 as floats even though their values are integral.
// is_number_integer is true for signed and unsigned values alike, so the checks on -3 and 0 do not
// fix which of the two is stored.
TEST(ReadJson, KeepsIntegersApartFromFractionsAndExponents) {
  auto value = read_json(R"({"i":16,"n":-3,"f":16.0,"e":1e3,"z":0})");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_TRUE((*value)["i"].is_number_unsigned());
  EXPECT_TRUE((*value)["n"].is_number_integer());
  EXPECT_TRUE((*value)["z"].is_number_integer());
  EXPECT_TRUE((*value)["f"].is_number_float());
  EXPECT_TRUE((*value)["e"].is_number_float());
}

// The hook receives the JSON Pointer of the object that holds a repeated member, with "/" in the
// key "a/b" escaped as "~1". It is consulted only where a repeat occurs, so asked holds one entry.
// Returning true keeps the later value, "2".
TEST(ReadJson, LastMemberWinsOnlyWhereTheCallerSaysSo) {
  std::vector<std::string> asked;
  ReadOptions options;
  options.last_member_wins = [&](std::string_view pointer) {
    asked.emplace_back(pointer);
    return pointer == "/a~1b/0/opts";
  };
  auto value = read_json(R"({"a/b":[{"opts":{"H":"1","H":"2"}}]})", options);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ((*value)["a/b"][0]["opts"]["H"], "2");
  EXPECT_EQ(asked, std::vector<std::string>{"/a~1b/0/opts"});

  // Here the repeats sit in objects whose pointers are not "/a~1b/0/opts", so the hook answers
  // false and the reads are refused.
  EXPECT_FALSE(read_json(R"({"a/b":[{"x":1,"x":2}]})", options));
  EXPECT_FALSE(read_json(R"({"k":1,"k":2})", options));
}

// An integer beyond 64 bits becomes the nearest double only at the places the caller names; the
// caller is asked about no other number, and a double's own range still holds.
TEST(ReadJson, WideIntegersReadAsDoublesOnlyWhereTheCallerSaysSo) {
  // A 1 followed by 400 zeros is far above the largest finite double, so it cannot become one.
  const std::string beyond_double = "1" + std::string(400, '0');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> asked;  // the pointers the caller is asked about
    std::optional<double> value;     // of "/w/0"; none: refused
    std::string error_part;
  };
  // In the first row, only the element that does not fit 64 bits is asked about; 1, -1 and 2.5 in
  // the same array are not. In the "beyond a double" row, the hook is never asked and the read is
  // still refused. In the "elsewhere" row, "/x" is asked about, the hook answers false, and the
  // usual out-of-range error follows.
  const std::vector<Case> cases = {
      {"just beyond unsigned 64 bits",
       R"({"w":[18446744073709551616,1,-1,2.5]})",
       {"/w/0"},
       18446744073709551616.0,
       ""},
      {"just beyond signed 64 bits",
       R"({"w":[-9223372036854775809]})",
       {"/w/0"},
       -9223372036854775809.0,
       ""},
      {"far beyond 64 bits",
       R"({"w":[123456789012345678901234567890]})",
       {"/w/0"},
       123456789012345678901234567890.0,
       ""},
      {"beyond a double", R"({"w":[)" + beyond_double + "]}", {}, std::nullopt, "overflow"},
      {"elsewhere",
       R"({"w":[1],"x":18446744073709551616})",
       {"/x"},
       std::nullopt,
       "Integer 18446744073709551616 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    ReadOptions options;
    // The hook records every pointer it is asked about and accepts only those under "/w/".
    options.wide_integer_as_double = [&](std::string_view pointer) {
      asked.emplace_back(pointer);
      return pointer.starts_with("/w/");
    };
    auto value = read_json(c.text, options);
    // asked is compared before the outcome, so an extra or a missing question fails even when the
    // value itself comes out right.
    EXPECT_EQ(asked, c.asked);
    ASSERT_EQ(value.has_value(), c.value.has_value())
        << (value ? value->dump() : value.error().message);
    if (value) {
      EXPECT_TRUE((*value)["w"][0].is_number_float());
      // The comparison is exact. The expected literal is the nearest double chosen by the
      // compiler, so the reader must round the same way.
      EXPECT_EQ((*value)["w"][0].get<double>(), *c.value);
    } else {
      EXPECT_NE(value.error().message.find(c.error_part), std::string::npos)
          << value.error().message;
    }
  }
}

// A repeated member is reported as such only when the whole text is JSON; any fault of the text
// itself, before or after it, is reported instead.
TEST(ReadJson, ARepeatedMemberIsToldApartFromTextThatIsNotJson) {
  // repeated_member says whether the error must be flagged as a repeated member rather than as a
  // fault of the text.
  struct Case {
    const char* name;
    std::string text;
    bool repeated_member;
    std::string error_part;
  };
  // "The first of two is named" expects "b" because it repeats before "a". In the nesting row, the
  // enclosing object adds one level to the 127 arrays, which makes 128. In every false row, a
  // fault of the text outranks the repeat found before it.
  const std::vector<Case> cases = {
      {"at the top level", R"({"a":1,"a":2})", true,
       R"(Member "a" occurs twice in the object at the top level)"},
      {"nested", R"({"x":[{"k":1,"k":1}]})", true, R"(object at "/x/0")"},
      {"the first of two is named", R"({"b":1,"b":2,"a":1,"a":2})", true, R"("b")"},
      {"then the text ends early", R"({"a":1,"a":2)", false, "Invalid JSON"},
      {"then text after the value", R"({"a":1,"a":2} x)", false, "Invalid JSON"},
      {"then nesting too deep", R"({"a":1,"a":2,"b":)" + nested_arrays(127) + "}", false,
       "deeper than 127"},
      {"then an integer out of range", R"({"a":1,"a":2,"b":18446744073709551616})", false,
       "out of range"},
      {"after text that is not JSON", R"({"a":tru,"a":2})", false, "Invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_json(c.text);
    // Every row is a refusal; the rows differ only in which kind of error wins.
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().repeated_member, c.repeated_member);
    EXPECT_NE(value.error().message.find(c.error_part), std::string::npos) << value.error().message;
  }
}

// Memory that runs out mid-read says nothing about the text: the failure reaches the caller as
// it is, while any other fault of the reading is still a reading error. The failure is injected
// through the reader's own hook.
TEST(ReadJson, AnAllocationFailureIsNotAReadingError) {
  // The text must contain a repeat, or the hook would never run. A bad_alloc thrown from the hook
  // leaves read_json as an exception instead of becoming an error value.
  ReadOptions options;
  options.last_member_wins = [](std::string_view) -> bool { throw std::bad_alloc(); };
  EXPECT_THROW((void)read_json(R"({"k":1,"k":2})", options), std::bad_alloc);

  // Any other exception is caught and turned into an error whose message is "Cannot read JSON: "
  // followed by what().
  options.last_member_wins = [](std::string_view) -> bool { throw std::runtime_error("odd"); };
  auto refused = read_json(R"({"k":1,"k":2})", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Cannot read JSON: odd");
}

// Each text is read as a whole document and viewed under the name "n". 4294967296 is 2^32, one
// past the unsigned 32-bit range. 9223372036854775808 is 2^63, which fits unsigned 64 bits but not
// signed. Integral floats, strings, null and booleans are refused by every view.
TEST(TypedViews, IntegersMustFitTheirWidthAndSign) {
  struct Case {
    const char* text;
    bool u32, u64, i64;
  };
  const Case cases[] = {
      {"0", true, true, true},
      {"4294967295", true, true, true},
      {"4294967296", false, true, true},
      {"-1", false, false, true},
      {"9223372036854775807", false, true, true},
      {"9223372036854775808", false, true, false},
      {"-9223372036854775808", false, false, true},
      {"16.0", false, false, false},
      {"1e3", false, false, false},
      {"\"16\"", false, false, false},
      {"null", false, false, false},
      {"true", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = read_json(c.text);
    ASSERT_TRUE(value);
    EXPECT_EQ(as_u32(*value, "n").has_value(), c.u32);
    EXPECT_EQ(as_u64(*value, "n").has_value(), c.u64);
    EXPECT_EQ(as_i64(*value, "n").has_value(), c.i64);
  }
  // The name passed to the view is the one that appears in the error message.
  EXPECT_EQ(as_u32(*read_json("-1"), "limits.max_connections").error().message,
            "limits.max_connections must be an unsigned 32-bit integer");
  EXPECT_EQ(*as_i64(*read_json("-5"), "n"), -5);
  EXPECT_EQ(*as_u64(*read_json("18446744073709551615"), "n"), 18446744073709551615u);
  // as_double also accepts a JSON integer, here 3.
  EXPECT_DOUBLE_EQ(*as_double(*read_json("3"), "n"), 3.0);
}

// open takes the object, the name used as the prefix of its messages, and the members it may
// contain. Any other member refuses the whole object. A declared member may still be absent, as
// "absent" is.
TEST(ObjectReader, ReadsDeclaredMembersWithDefaultsAndNamesTheFaultyOne) {
  auto value = read_json(R"({"count":5,"name":"x","flag":null})");
  ASSERT_TRUE(value);

  auto refused = ObjectReader::open(*value, "limits", {"count", "name"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, R"(limits has an unknown member "flag")");

  auto reader = ObjectReader::open(*value, "limits", {"count", "name", "flag", "absent"});
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader->u32("count"), 5u);
  // With a default, an absent member yields the default; without one, the same member is an error.
  EXPECT_EQ(*reader->u64("absent", 7), 7u);
  EXPECT_EQ(reader->u64("absent").error().message, "limits.absent is required");
  EXPECT_EQ(*reader->text("name"), "x");
  EXPECT_EQ(reader->text("count").error().message, "limits.count must be a string");
  // null is a value of the wrong type, not an absent member.
  EXPECT_EQ(reader->boolean("flag", true).error().message, "limits.flag must be true or false");
  // An absent string array reads as empty, and find returns nullptr for a member that is not
  // there.
  EXPECT_TRUE(reader->string_array("absent")->empty());
  EXPECT_EQ(reader->find("absent"), nullptr);

  // A value that is not an object is refused even when no members are declared.
  EXPECT_EQ(ObjectReader::open(*read_json("[]"), "engine", {}).error().message,
            "engine must be an object");
}

}  // namespace
}  // namespace pellucor::json
