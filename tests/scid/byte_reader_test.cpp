// The bounded cursor and the lossy UTF-8 decoding that every Scid text goes through.
#include "scid/byte_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ScidByteReader, ShortfallsFailWithoutMoving) {
  const std::vector<std::uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x05};
  scid::ScidByteReader r(data);
  EXPECT_EQ(r.read_u24_be(), 0x010203u);
  EXPECT_FALSE(r.read_u32_be().has_value());
  EXPECT_FALSE(r.read_u24_be().has_value());
  EXPECT_FALSE(r.take(3).has_value());
  EXPECT_FALSE(r.skip(3));
  EXPECT_EQ(r.position(), 3u);
  EXPECT_EQ(r.read_u16_be(), 0x0405u);
  EXPECT_FALSE(r.read_u8().has_value());
  EXPECT_TRUE(r.at_end());
}

TEST(ScidByteReader, Strings) {
  const std::vector<std::uint8_t> data = {'a', 'b', 0, 'c', 'd', 'e', 0, 'f'};
  scid::ScidByteReader fixed(data);
  EXPECT_EQ(fixed.read_fixed_string(5), "ab");
  EXPECT_EQ(fixed.position(), 5u);
  EXPECT_EQ(fixed.read_fixed_string(3), "e");
  scid::ScidByteReader z(data);
  EXPECT_EQ(z.read_zstring(), "ab");
  EXPECT_EQ(z.read_zstring(), "cde");
  EXPECT_FALSE(z.read_zstring().has_value());  // no zero byte after "f"
  EXPECT_EQ(z.position(), 7u);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"Tromsø", "Tromsø"},
      {"\xFF", r},
      {"a\xC3", "a" + r},  // cut sequence at the end
      {"\xE2\x82", r},     // one maximal subpart
      {"\xE2\x82\x41", r + "A"},
      {"\xC0\xAF", r + r},                  // overlong forms are never valid
      {"\xED\xA0\x80", r + r + r},          // surrogates
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const scid::Bytes bytes(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(scid::utf8_lossy(bytes), c.out) << c.in;
  }
}

}  // namespace
