// Unicode text over UTF-8: the White_Space set, trimming and splitting on it, and the two case
// mappings. Names, search keys and trimmed labels are stored, so these outputs are data.
#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pellucor::text {
namespace {

TEST(UnicodeSpace, TheWhiteSpacePropertyAndNothingElse) {
  struct Case {
    std::string_view text;
    std::size_t length;
  };
  const Case cases[] = {
      {"\t", 1},
      {"\n", 1},
      {"\v", 1},
      {"\f", 1},
      {"\r", 1},
      {" ", 1},
      {"\xC2\x85", 2},      // NEL
      {"\xC2\xA0", 2},      // no-break space
      {"\xE1\x9A\x80", 3},  // Ogham space mark
      {"\xE2\x80\x80", 3},
      {"\xE2\x80\x8A", 3},  // U+2000..U+200A
      {"\xE2\x80\xA8", 3},
      {"\xE2\x80\xA9", 3},  // line and paragraph separators
      {"\xE2\x80\xAF", 3},
      {"\xE2\x81\x9F", 3},  // narrow no-break, medium mathematical
      {"\xE3\x80\x80", 3},  // ideographic space
      {"\xE2\x80\x8B", 0},  // zero width space: not White_Space
      {"\x1C", 0},
      {"\x1F", 0},
      {"\x08", 0},
      {"a", 0},
      {"\xC2", 0},      // a cut
                        // sequence
      {"\xC0\xA0", 0},  // an overlong space is no space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_space_length(c.text, 0), c.length) << testing::PrintToString(c.text);
    std::string behind = "x";
    behind += c.text;
    EXPECT_EQ(unicode_space_length_before(behind, behind.size()), c.length)
        << testing::PrintToString(c.text);
  }
  EXPECT_EQ(unicode_space_length("a b", 1), 1u);
  EXPECT_EQ(unicode_space_length("ab", 5), 0u);
  EXPECT_EQ(unicode_space_length_before("ab", 0), 0u);
}

TEST(UnicodeSpace, TrimSplitAndBlank) {
  EXPECT_EQ(trim_unicode_space("\xC2\xA0 \tName\xE3\x80\x80 x\r\n\xE2\x80\xA9"),
            "Name\xE3\x80\x80 x");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");
  EXPECT_EQ(trim_unicode_space(""), "");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \xC2\x85\xE2\x80\x80"));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_FALSE(is_blank("\xC2"));
  EXPECT_EQ(split_unicode_space("  a\xC2\xA0"
                                "bc\t\td \xE3\x80\x80"),
            (std::vector<std::string_view>{"a", "bc", "d"}));
  EXPECT_TRUE(split_unicode_space(" \n ").empty());
}

TEST(UnicodeCase, UpperIsTheSimpleMappingAndKeepsBadBytes) {
  EXPECT_EQ(unicode_upper("b12 sicilian"), "B12 SICILIAN");
  EXPECT_EQ(unicode_upper("\xC3\xA9t\xC3\xA9 \xCF\x83\xCF\x82"),
            "\xC3\x89T\xC3\x89 \xCE\xA3\xCE\xA3");
  EXPECT_EQ(unicode_upper("stra\xC3\x9F"
                          "e"),
            "STRA\xC3\x9F"
            "E");  // ß has no simple upper case
  EXPECT_EQ(unicode_upper("a\xFF"
                          "b\xC0\x80"),
            "A\xFF"
            "B\xC0\x80");
}

TEST(UnicodeCase, LowerIsTheFullMappingWithFinalSigma) {
  struct Case {
    std::string_view text;
    std::string_view lower;
  };
  const Case cases[] = {
      {"Magnus CARLSEN", "magnus carlsen"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ → οδος
      {"\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91",                              // ΣΑΣ ΣΑ
       "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83\xCE\xB1"},
      {"\xCE\xA3", "\xCF\x83"},      // alone: not final
      {"A\xCE\xA3'", "a\xCF\x82'"},  // an apostrophe is looked through
      {"\xC4\xB0", "i\xCC\x87"},     // İ → i and a combining dot above
      {"\xC3\x85SA", "\xC3\xA5sa"},
      {"A\xFF\xCE\xA3", "a\xFF\xCF\x83"},  // a bad byte is kept and stops the look-behind
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
  EXPECT_TRUE(iequals_unicode("INSTALL", "install"));
  EXPECT_TRUE(iequals_unicode("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));
  EXPECT_FALSE(iequals_unicode("Check", "Checks"));
}

}  // namespace
}  // namespace pellucor::text
