// Byte-level cases of the .si4 header, the .si4 record and the .si5 record.
#include "scid/index.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each field is written only where it fits, so one helper yields both whole and truncated headers:
// the magic, a big-endian version at bytes 8 and 9, byte 16 read back as game_count, and a
// description of 'd's.
std::vector<std::uint8_t> header(std::uint16_t version, std::size_t size) {
  std::vector<std::uint8_t> h(size, 0);
  const char magic[] = "Scid.si";
  // Eight bytes are copied, so index 7 holds the literal's terminating zero.
  for (std::size_t i = 0; i < 8 && i < size; ++i) h[i] = static_cast<std::uint8_t>(magic[i]);
  if (size > 9) {
    h[8] = static_cast<std::uint8_t>(version >> 8);
    h[9] = static_cast<std::uint8_t>(version);
  }
  if (size > 16) h[16] = 3;  // three games
  // Bytes 20 to 127 are the 108 'd's that the passing cases expect; bytes past 127 stay zero.
  for (std::size_t i = 20; i < 128 && i < size; ++i) h[i] = 'd';
  return h;
}

TEST(Si4Header, TableOfHeaders) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::string error;  // empty: success
  };
  auto bad_magic = header(400, 182);
  bad_magic[7] = 'x';
  // 182 bytes is the smallest accepted header, and a short header is reported as truncated even
  // when its version is also wrong.
  const std::vector<Case> cases = {
      {"empty", {}, "fichier tronqué ou corrompu : en-tête .si4"},
      {"seven bytes", header(400, 7), "fichier tronqué ou corrompu : en-tête .si4"},
      {"magic without zero", bad_magic, "nombre magique invalide (fichier non SCID ?)"},
      {"181 bytes", header(400, 181), "fichier tronqué ou corrompu : en-tête .si4"},
      {"100 bytes, version 300", header(300, 100), "fichier tronqué ou corrompu : en-tête .si4"},
      {"version 300", header(300, 182), "version de format non supportée : 300"},
      {"182 bytes", header(400, 182), ""},
      {"200 bytes", header(400, 200), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = scid::parse_si4_header(c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(h.has_value()) << h.error().message();
      EXPECT_EQ(h->game_count, 3u);
      EXPECT_EQ(h->version, 400);
      EXPECT_EQ(h->description, std::string(108, 'd'));
    } else {
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().message(), c.error);
    }
  }
}

TEST(Si4Header, InvalidUtf8InDescriptionIsReplaced) {
  auto h = header(400, 182);
  h[20] = 'a';
  h[21] = 0xFF;
  h[22] = 'b';
  h[23] = 0;
  const auto parsed = scid::parse_si4_header(h);
  ASSERT_TRUE(parsed.has_value());
  // The literal is split because a hex escape would swallow the digit b; the byte 0xFF becomes
  // U+FFFD, and the zero at byte 23 ends the description.
  EXPECT_EQ(parsed->description,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Si4Entry, FieldsFromBits) {
  std::vector<std::uint8_t> r(47, 0);
  r[0] = 0x01;
  r[3] = 0x02;  // offset 0x01000002
  r[4] = 0xFF;
  r[5] = 0xFF;
  // Bytes 4 and 5 give the low 16 bits of the length and the top bit of byte 6 gives bit 16, so
  // 0xFFFF + 0x10000 = 131,071; clearing that bit below leaves 0xFFFF.
  r[6] = 0x80;  // length 131,071
  r[8] = 0x09;  // own start and deleted
  r[9] = 0xAB;  // White bits 16-19 = A, Black = B
  r[10] = 0x00;
  r[11] = 0x05;
  r[12] = 0x00;
  r[13] = 0x06;
  // Byte 14 holds three high bits each for event and site and two for round, adding 0x70000,
  // 0x70000 and 0x30000 to the 16-bit parts at bytes 15-16, 17-18 and 19-20.
  r[14] = 0xFF;  // event, site bits 16-18 and round bits 16-17 all set
  r[16] = 1;
  r[18] = 2;
  r[20] = 3;
  r[21] = 0x5F;
  // The result is the high nibble of byte 21; the twelve set bits below it must not leak into it.
  r[22] = 0xFF;  // result nibble 5
  r[23] = 0x00;
  r[24] = 0x84;  // ECO 132
  r[25] = 0xFF;
  r[26] = 0xF1;
  r[27] = 0x23;
  r[28] = 0x45;  // date bits 20-31 set
  r[29] = 0xF9;
  r[30] = 0x99;  // rating 0x999, top bits dropped
  r[31] = 0x0A;
  r[32] = 0xBE;
  const auto e = scid::parse_index_entry(r);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->offset, 0x01000002u);
  EXPECT_EQ(e->length, 131071u);
  EXPECT_TRUE(e->non_standard_start);
  EXPECT_TRUE(e->deleted);
  EXPECT_EQ(e->white_id, 0xA0005u);
  EXPECT_EQ(e->black_id, 0xB0006u);
  EXPECT_EQ(e->event_id, 0x70001u);
  EXPECT_EQ(e->site_id, 0x70002u);
  EXPECT_EQ(e->round_id, 0x30003u);
  EXPECT_EQ(e->result, 5);
  EXPECT_EQ(e->eco, 132);
  EXPECT_EQ(e->date, 0x12345u);
  EXPECT_EQ(e->white_elo, 0x999);
  EXPECT_EQ(e->black_elo, 0xABE);

  r[6] = 0x7F;
  EXPECT_EQ(scid::parse_index_entry(r)->length, 0xFFFFu);
}

TEST(Si4Entry, ShortRecordsFail) {
  // 47 bytes is the smallest record that parses, so 46 must fail.
  for (std::size_t size : {0u, 1u, 46u}) {
    const std::vector<std::uint8_t> r(size, 0);
    const auto e = scid::parse_index_entry(r);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "fichier tronqué ou corrompu : IndexEntry .si4");
  }
}

TEST(Si5Entry, FieldsFromLittleEndianWords) {
  std::vector<std::uint8_t> r(56, 0);
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // White, event and round drop the set high bits of their words, while the site id at 12 keeps
  // all 32 bits.
  put(0, 0xF0000001);  // bits 28-31 ignored
  put(4, 0x0FFFFFFF);
  put(8, 0x10000003);
  put(12, 0xFFFFFFFF);
  put(16, 0x80000005);  // bit 31 (Chess960 in Scid 5) ignored
  // The date comes only from the low 20 bits of the word at 20, so the set date bits at 24 are
  // ignored; each of these words carries a rating in its top 12 bits.
  put(20, (2412u << 20) | 0x12345);
  put(24, (2761u << 20) | 0xFFFFF);
  r[28] = 0x09;
  // The length is this word shifted right by 15, and its low 15 bits become offset bits 32 to 46
  // above the word at 36: 0x7FFF then 0x89ABCDEF.
  put(32, (1234u << 15) | 0x7FFF);
  put(36, 0x89ABCDEF);
  // The word is 0xFFFE1234: ECO is the low 16 bits and the result only bits 16-17, binary 10, so
  // the set bits above them are dropped.
  put(44, (0xFFFCu << 16) | 0x1234 | (2u << 16));
  const auto e = scid::parse_si5_index_entry(r);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->white_id, 1u);
  EXPECT_EQ(e->black_id, 0x0FFFFFFFu);
  EXPECT_EQ(e->event_id, 3u);
  EXPECT_EQ(e->site_id, 0xFFFFFFFFu);
  EXPECT_EQ(e->round_id, 5u);
  EXPECT_EQ(e->date, 0x12345u);
  EXPECT_EQ(e->white_elo, 2412);
  EXPECT_EQ(e->black_elo, 2761);
  EXPECT_TRUE(e->deleted);
  EXPECT_TRUE(e->non_standard_start);
  EXPECT_EQ(e->length, 1234u);
  EXPECT_EQ(e->offset, 0x7FFF89ABCDEFull);
  EXPECT_EQ(e->eco, 0x1234);
  EXPECT_EQ(e->result, 2);
  const auto short_record = scid::parse_si5_index_entry(std::vector<std::uint8_t>(55, 0));
  ASSERT_FALSE(short_record.has_value());
  EXPECT_EQ(short_record.error().message(), "fichier tronqué ou corrompu : IndexEntry .si5");
}

}  // namespace
