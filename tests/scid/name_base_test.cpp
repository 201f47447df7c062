// Byte-level cases of the Scid 4 name file and the Scid 5 name journal.
#include "scid/name_base.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using scid::NameType;

// Builds a .sn4 file: a 36-byte header made of "Scid.sn", five zero bytes and eight 24-bit
// big-endian values (four counts, then four of highest), followed by records appended with raw and
// text.
struct Sn4 {
  std::vector<std::uint8_t> data;

  Sn4(std::array<std::uint32_t, 4> counts, std::array<std::uint32_t, 4> highest) {
    for (char c : std::string_view("Scid.sn")) data.push_back(static_cast<std::uint8_t>(c));
    for (int i = 0; i < 5; ++i) data.push_back(0);
    for (auto c : counts) u24(c);
    for (auto h : highest) u24(h);
  }
  void u24(std::uint32_t v) {
    data.push_back(static_cast<std::uint8_t>(v >> 16));
    data.push_back(static_cast<std::uint8_t>(v >> 8));
    data.push_back(static_cast<std::uint8_t>(v));
  }
  Sn4& raw(std::initializer_list<int> b) {
    for (int x : b) data.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  Sn4& text(std::string_view s) {
    data.insert(data.end(), s.begin(), s.end());
    return *this;
  }
};

std::string name(const scid::NameBase& names, NameType type, std::uint32_t id) {
  return std::string(names.find(type, id).value_or("<none>"));
}

TEST(Sn4, FrontCodedNamesWithExplicitIds) {
  // Three players make ids two bytes wide, and a highest value of 1 makes each frequency one byte.
  Sn4 f({3, 0, 0, 0}, {1, 0, 0, 0});
  // A record is id, frequency, total length and a prefix length shared with the previous name,
  // then the remaining bytes; the first record of a list has no prefix byte.
  f.raw({0, 2, 1, 5}).text("Alpha");   // id 2, length 5
  f.raw({0, 0, 1, 8, 5}).text("bet");  // id 0: "Alphabet"
  // The prefix counts against the record just before, "Alphabet", so "A" plus "Zz" gives "AZz",
  // which replaces "Alpha" under id 2.
  f.raw({0, 2, 1, 3, 1}).text("Zz");   // id 2 again, later wins: "AZz"
  const auto names = scid::read_sn4_name_base(f.data);
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(names->size(NameType::kPlayer), 3u);
  EXPECT_EQ(name(*names, NameType::kPlayer, 0), "Alphabet");
  // Id 1 is below the count but never written, so it reads as an empty name rather than a missing
  // one.
  EXPECT_EQ(name(*names, NameType::kPlayer, 1), "");
  EXPECT_EQ(name(*names, NameType::kPlayer, 2), "AZz");
  EXPECT_FALSE(names->find(NameType::kPlayer, 3).has_value());
}

TEST(Sn4, IdAndFrequencyWidths) {
  struct Case {
    std::uint32_t highest;
    int frequency_bytes;
  };
  // A frequency takes one byte up to a highest value of 255, two up to 65,535 and three beyond
  // that; the bytes written below must match exactly for the file to parse.
  for (const Case c : {Case{255, 1}, Case{256, 2}, Case{65535, 2}, Case{65536, 3}}) {
    Sn4 f({0, 1, 0, 0}, {0, c.highest, 0, 0});
    f.raw({0, 0});
    for (int i = 0; i < c.frequency_bytes; ++i) f.raw({7});
    f.raw({2}).text("Ev");
    const auto names = scid::read_sn4_name_base(f.data);
    ASSERT_TRUE(names.has_value()) << c.highest;
    EXPECT_EQ(name(*names, NameType::kEvent, 0), "Ev");
  }
  // 70,000 players: their ids take three bytes.
  Sn4 wide({70000, 0, 0, 0}, {1, 0, 0, 0});
  for (std::uint32_t id = 0; id < 70000; ++id) {
    wide.u24(id);
    // Frequency 1 and length 1; every record after the first also has a zero prefix byte.
    wide.raw({1, 1});
    if (id > 0) wide.raw({0});
    wide.raw({'p'});
  }
  const auto names = scid::read_sn4_name_base(wide.data);
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(name(*names, NameType::kPlayer, 69999), "p");
}

TEST(Sn4, Failures) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::string error;
  };
  Sn4 prefix({2, 0, 0, 0}, {1, 0, 0, 0});
  // The second record asks for 6 bytes of a 5-byte previous name and carries exactly the 4 bytes
  // left by length 10, so only the prefix is wrong.
  prefix.raw({0, 0, 1, 5}).text("Alpha").raw({0, 1, 1, 10, 6}).text("xxxx");
  Sn4 prefix_over_length({2, 0, 0, 0}, {1, 0, 0, 0});
  // A prefix of 3 exceeds the record's own length of 2, even though the previous name is long
  // enough.
  prefix_over_length.raw({0, 0, 1, 5}).text("Alpha").raw({0, 1, 1, 2, 3});
  Sn4 id({1, 0, 0, 0}, {1, 0, 0, 0});
  // With a count of 1, only id 0 is in range.
  id.raw({0, 1, 1, 1}).text("x");
  Sn4 cut({1, 0, 0, 0}, {1, 0, 0, 0});
  cut.raw({0, 0, 1, 9}).text("abc");
  Sn4 too_many({1000, 0, 0, 0}, {1, 0, 0, 0});
  // 1000 names cannot fit in the single record the file holds.
  too_many.raw({0, 0, 1, 1}).text("x");
  auto magic = Sn4({0, 0, 0, 0}, {0, 0, 0, 0}).data;
  // Index 7 is the first zero after "Scid.sn", so that byte is part of the checked magic.
  magic[7] = '!';
  auto short_header = Sn4({0, 0, 0, 0}, {0, 0, 0, 0}).data;
  short_header.pop_back();
  const std::vector<Case> cases = {
      {"empty", {}, "fichier tronqué ou corrompu : en-tête .sn4"},
      {"bad magic", magic, "nombre magique invalide (fichier non SCID ?)"},
      {"short header", short_header, "fichier tronqué ou corrompu : en-tête .sn4"},
      {"prefix beyond previous", prefix.data,
       "fichier tronqué ou corrompu : .sn4 : préfixe front-codé invalide"},
      {"prefix beyond length", prefix_over_length.data,
       "fichier tronqué ou corrompu : .sn4 : préfixe front-codé invalide"},
      {"id out of range", id.data, "fichier tronqué ou corrompu : .sn4 : ID de nom hors bornes"},
      {"record cut", cut.data, "fichier tronqué ou corrompu : .sn4 : enregistrement de nom"},
      {"counts beyond size", too_many.data,
       "fichier tronqué ou corrompu : .sn4 : nombre de noms incohérent avec la taille du "
       "fichier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto names = scid::read_sn4_name_base(c.data);
    ASSERT_FALSE(names.has_value());
    EXPECT_EQ(names.error().message(), c.error);
  }
}

TEST(Sn4, HugeCountsAreRefusedBeforeAllocating) {
  // Three lists of 16,777,215 names promised by a 36-byte file.
  Sn4 f({0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF}, {0xFFFFFF, 0, 0, 0});
  const auto names = scid::read_sn4_name_base(f.data);
  ASSERT_FALSE(names.has_value());
  // The context ties the refusal to the count check rather than to a later read of records.
  EXPECT_EQ(names.error().context, scid::kSn4CountContext);
}

TEST(Sn5, JournalRecords) {
  // Each record is a varint whose low three bits give the kind and the rest the length, then that
  // many bytes: 0x28 is 5 << 3 | 0, 0x2D is kind 5 with 5 bytes, and 0x20 is 4 << 3 | 0 with 0xFF
  // as its fourth byte.
  std::vector<std::uint8_t> j = {0x28, 'A', 'l', 'i', 'c', 'e',  // player 0
                                 0x2D, 'x', 'x', 'x', 'x', 'x',  // kind 5: passed over
                                 0x19, 'O', 'p', 'e',            // event 0 (3 << 3 | 1)
                                 0x20, 'B', 'o', 'b', 0xFF};     // player 1, invalid byte
  // Ids are numbered per kind in record order, so Bob is player 1 even though records of other
  // kinds come between.
  const auto names = scid::read_sn5_name_journal(j);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(name(*names, NameType::kPlayer, 0), "Alice");
  EXPECT_EQ(name(*names, NameType::kPlayer, 1), "Bob\xEF\xBF\xBD");
  EXPECT_EQ(name(*names, NameType::kEvent, 0), "Ope");
  EXPECT_EQ(names->size(NameType::kSite), 0u);

  // An empty journal parses as a base with no names, unlike an empty .sn4 file.
  const auto empty = scid::read_sn5_name_journal({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(NameType::kPlayer), 0u);
}

TEST(Sn5, Failures) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::string error;
  };
  // A varint may not continue past its tenth byte.
  std::vector<std::uint8_t> ten = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  // The varint in the last case is 2^64 - 8, which means kind 0 and length 2^61 - 1, far past the
  // input, and it is reported as a cut name.
  const std::vector<Case> cases = {
      {"ends inside integer", {0x80}, "fichier tronqué ou corrompu : .sn5 : varint corrompu"},
      {"tenth byte continues", ten, "fichier tronqué ou corrompu : .sn5 : varint corrompu"},
      {"ends inside name",
       {0x28, 'a', 'b'},
       "fichier tronqué ou corrompu : .sn5 : chaîne de nom tronquée"},
      {"length near 2^61",
       {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "fichier tronqué ou corrompu : .sn5 : chaîne de nom tronquée"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto names = scid::read_sn5_name_journal(c.data);
    ASSERT_FALSE(names.has_value());
    EXPECT_EQ(names.error().message(), c.error);
  }
}

}  // namespace
