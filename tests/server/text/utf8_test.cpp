// The one strict reading of UTF-8 (JSON texts, names, queries, stored documents) and the looser
// structural one that the tablebase probe keeps, side by side on the inputs where they differ.
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/unicode.hpp"

namespace pellucor::text {
namespace {

struct SequenceCase {
  std::string_view text;
  Utf8Sequence strict;
  Utf8Sequence structural;
};

constexpr char32_t kBad = kReplacementCharacter;

// Both readings on the same starts: valid forms agree; the strict one refuses overlong forms,
// surrogates and values above U+10FFFF and groups a longest valid beginning into one unit; the
// structural one checks only the lead byte and the number of continuation bytes.
const SequenceCase kSequences[] = {
    {"A", {'A', 1, true}, {'A', 1, true}},
    {"\xC3\xA9", {0xE9, 2, true}, {0xE9, 2, true}},
    {"\xE2\x82\xAC", {0x20AC, 3, true}, {0x20AC, 3, true}},
    {"\xF0\x9F\x98\x80", {0x1F600, 4, true}, {0x1F600, 4, true}},
    {"\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true}, {0x10FFFF, 4, true}},
    {"\xEF\xBB\xBF", {0xFEFF, 3, true}, {0xFEFF, 3, true}},
    {"\x80", {kBad, 1, false}, {kBad, 1, false}},                 // a lone continuation byte
    {"\xC0\xA0", {kBad, 1, false}, {0x20, 2, true}},              // overlong space
    {"\xC1\xBF", {kBad, 1, false}, {0x7F, 2, true}},              // overlong DEL
    {"\xE0\x80\xA0", {kBad, 1, false}, {0x20, 3, true}},          // overlong space, 3 bytes
    {"\xED\xA0\x80", {kBad, 1, false}, {0xD800, 3, true}},        // a surrogate
    {"\xF4\x90\x80\x80", {kBad, 1, false}, {0x110000, 4, true}},  // above U+10FFFF
    {"\xF5\x80\x80\x80", {kBad, 1, false}, {0x140000, 4, true}},
    {"\xF8\x80\x80\x80\x80", {kBad, 1, false}, {kBad, 1, false}},
    {"\xE2\x82", {kBad, 2, false}, {kBad, 1, false}},  // cut: strict groups it
    {"\xF0\x9F\x98"
     "A",
     {kBad, 3, false},
     {kBad, 1, false}},
    {"\xC3"
     "A",
     {kBad, 1, false},
     {kBad, 1, false}},
    {"\xFF", {kBad, 1, false}, {kBad, 1, false}},
};

TEST(Utf8Sequence, StrictAndStructuralReadingsSideBySide) {
  for (const SequenceCase& c : kSequences) {
    const auto name = testing::PrintToString(c.text);
    const Utf8Sequence strict = next_utf8_sequence(c.text);
    EXPECT_EQ(strict.code_point, c.strict.code_point) << name;
    EXPECT_EQ(strict.length, c.strict.length) << name;
    EXPECT_EQ(strict.valid, c.strict.valid) << name;
    EXPECT_EQ(is_valid_utf8(c.text), c.strict.valid && c.strict.length == c.text.size()) << name;
    const Utf8Sequence structural = next_structural_utf8_sequence(c.text);
    EXPECT_EQ(structural.code_point, c.structural.code_point) << name;
    EXPECT_EQ(structural.length, c.structural.length) << name;
    EXPECT_EQ(structural.valid, c.structural.valid) << name;
    EXPECT_EQ(is_structurally_utf8(c.text),
              c.structural.valid && c.structural.length == c.text.size())
        << name;
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_structurally_utf8(""));
}

TEST(Utf8Sequence, AnOverlongSpaceSeparatesOnlyUnderTheStructuralReading) {
  // The tablebase probe counts FEN fields this way; the strict reading sees no space there.
  EXPECT_TRUE(is_unicode_space(next_structural_utf8_sequence("\xC0\xA0").code_point));
  EXPECT_FALSE(is_unicode_space(next_utf8_sequence("\xC0\xA0").code_point));
}

TEST(Utf8Repair, EachIllFormedUnitBecomesOneReplacementCharacter) {
  struct Case {
    std::string_view text;
    std::string_view repaired;
  };
  const Case cases[] = {
      {"", ""},
      {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xE2\x82z", "\xEF\xBF\xBDz"},            // one unit for the cut sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // two units for an overlong slash
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_invalid_utf8(c.text), c.repaired) << testing::PrintToString(c.text);
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.text)));
  }
}

TEST(Utf8Encode, EveryLengthAtItsBoundaries) {
  struct Case {
    char32_t code_point;
    std::string_view utf8;
  };
  const Case cases[] = {
      {0x00, std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    append_utf8(out, c.code_point);
    std::string expected = "x";
    expected += c.utf8;
    EXPECT_EQ(out, expected) << static_cast<std::uint32_t>(c.code_point);
    const Utf8Sequence back = next_utf8_sequence(c.utf8);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.code_point, c.code_point);
  }
}

TEST(Utf8FirstCharacters, CountsCharactersNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t count;
    std::string_view first;
  };
  const Case cases[] = {
      {"2024.05.06T10:00:00Z", 10, "2024.05.06"},
      {"short", 10, "short"},
      {"", 3, ""},
      {"abc", 0, ""},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
      {"\xF0\x9F\x98\x80\xE2\x82\xAC!", 2, "\xF0\x9F\x98\x80\xE2\x82\xAC"},
      // Ill-formed units count one each, as their U+FFFD would; the former copies (engine
      // identity, engine label, card date) read only valid text and agree on it.
      {"\xE2\x82"
       "ab",
       2,
       "\xE2\x82"
       "a"},
      {"\x80\x80"
       "a",
       2, "\x80\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_first_characters(c.text, c.count), c.first) << testing::PrintToString(c.text);
  }
  EXPECT_TRUE(is_utf8_continuation('\x80'));
  EXPECT_TRUE(is_utf8_continuation('\xBF'));
  EXPECT_FALSE(is_utf8_continuation('\xC0'));
  EXPECT_FALSE(is_utf8_continuation('a'));
}

}  // namespace
}  // namespace pellucor::text
