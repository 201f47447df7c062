// ASCII trims with named sets and ASCII case rules. The sets differ on purpose: configuration
// and manifest texts drop C-locale white space, HTTP header values only spaces and tabs (a
// received header line also its line break), and the library card scan only spaces, as SQLite's
// trim() does in the card expressions.
#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace pellucor::text {
namespace {

TEST(AsciiTrim, EachNamedSetTrimsItsOwnCharacters) {
  struct Case {
    std::string_view text;
    std::string_view set;
    std::string_view trimmed;
  };
  const std::string_view all = " \t\n\v\f\r";
  const Case cases[] = {
      {" \t\r\n\v\f1.2.3\f\v\n\r\t ", kAsciiSpace, "1.2.3"},
      {"\xC2\xA0x\xC2\xA0", kAsciiSpace, "\xC2\xA0x\xC2\xA0"},  // no Unicode space
      {all, kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {" \tUpgrade\t ", kHttpOptionalSpace, "Upgrade"},
      {"\r\nkeep-alive\r\n", kHttpOptionalSpace, "\r\nkeep-alive\r\n"},
      {"  text  ", " ", "text"},
      {"\ttext\t", " ", "\ttext\t"},  // SQLite's trim() set: spaces only
      {" \t ", " ", "\t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_chars(c.text, c.set), c.trimmed) << testing::PrintToString(c.text);
  }
  // A received header line: white space before, white space and the line break after.
  const std::string_view line = " \tvalue \t\r\n";
  EXPECT_EQ(trim_right(trim_left(line, kHttpOptionalSpace), kHttpLineEnd), "value");
  EXPECT_EQ(trim_left("\r\n value", kHttpOptionalSpace), "\r\n value");
  EXPECT_EQ(trim_right("x \t\r\n", kHttpOptionalSpace), "x \t\r\n");
  EXPECT_EQ(trim_right(" \r\n", kHttpLineEnd), "");
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("Application/JSON; Charset=UTF-8"), "application/json; charset=utf-8");
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89 @[`{"), "\xC3\x89t\xC3\x89 @[`{");
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('\xC9'), '\xC9');
  EXPECT_TRUE(iequals_ascii("SyzygyPath", "syzygypath"));
  EXPECT_TRUE(iequals_ascii("ABCDEF0123", "abcdef0123"));
  EXPECT_TRUE(iequals_ascii("", ""));
  EXPECT_FALSE(iequals_ascii("abc", "abcd"));
  EXPECT_FALSE(iequals_ascii("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
  EXPECT_FALSE(iequals_ascii("@", "`"));
}

}  // namespace
}  // namespace pellucor::text
