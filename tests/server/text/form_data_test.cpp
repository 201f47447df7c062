// Query fields and form numbers as the archive, library and explorer routes read them. The
// byte-for-byte table over the three route readers is in tests/server/routes/archive.
#include "text/form_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pellucor::text {
namespace {

std::vector<std::pair<std::string, std::string>> pairs(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& field : read_query_fields(target)) out.emplace_back(field.key, field.value);
  return out;
}

TEST(QueryFields, SplitSkipDecodeAndStopAtTheFragment) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(pairs("/x"), Pairs{});
  EXPECT_EQ(pairs("/x?"), Pairs{});
  EXPECT_EQ(pairs("/x?&&"), Pairs{});
  // Empty segments are skipped, "b" with no '=' gets an empty value, "=d" gets an empty key, and
  // duplicate keys are kept in order.
  EXPECT_EQ(pairs("/x?a=1&&b&c=&=d&a=2"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"", "d"}, {"a", "2"}}));
  // Only the first '=' splits, a '?' inside the value is kept, and '#' ends the query, so "f=g&h"
  // is never read.
  EXPECT_EQ(pairs("/x?k=a=b?c#f=g&h"), (Pairs{{"k", "a=b?c"}}));
  // '+' becomes a space, %41 decodes, malformed "%zz" and a trailing '%' stay literal, and the
  // lone %FF and the cut %E2%82 both decode to the same three bytes.
  EXPECT_EQ(pairs("/x?a+b=%41+%zz%&%FF=%E2%82"),
            (Pairs{{"a b", "A %zz%"}, {"\xEF\xBF\xBD", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(pairs("?q=%25%32%35"), (Pairs{{"q", "%25"}}));  // decoded once
}

TEST(QueryFields, DecodersForValuesAndPathSegments) {
  // form_decode turns '+' into a space while decode_path_segment keeps it; an incomplete escaped
  // sequence makes the path decoder return nothing instead of substituting bytes.
  EXPECT_EQ(form_decode("a+%2B%%2x"), "a +%%2x");
  EXPECT_EQ(decode_path_segment("a+%2B%%2x"), "a++%%2x");
  EXPECT_EQ(decode_path_segment("%E2%82%AC"), "\xE2\x82\xAC");
  EXPECT_FALSE(decode_path_segment("%E2%82"));
  EXPECT_TRUE(is_hex_digit('0') && is_hex_digit('9') && is_hex_digit('a') && is_hex_digit('F'));
  EXPECT_FALSE(is_hex_digit('g') || is_hex_digit('G') || is_hex_digit(' ') || is_hex_digit('\xB0'));
}

TEST(FormNumbers, OnePlusThenDigitsWithinTheType) {
  // One optional leading '+' is allowed and leading zeros are fine; the bound is the type's
  // maximum, so 4294967296 overflows uint32 but fits uint64.
  EXPECT_EQ(parse_form_unsigned<std::uint32_t>("+007"), 7u);
  EXPECT_EQ(parse_form_unsigned<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parse_form_unsigned<std::uint32_t>("4294967296"), std::nullopt);
  EXPECT_EQ(parse_form_unsigned<std::uint64_t>("4294967296"), 4294967296u);
  for (const char* refused :
       {"", "+", "++1", "-1", "-0", " 1", "1 ", "1e3", "0x1", "\xEF\xBC\x91"}) {
    EXPECT_EQ(parse_form_unsigned<std::uint64_t>(refused), std::nullopt) << refused;
  }
}

}  // namespace
}  // namespace pellucor::text
