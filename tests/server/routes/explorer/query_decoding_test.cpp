// The query strings of the games, library and explorer routes decode byte for byte alike: '+' is
// a space, "%hh" is a byte, a '%' without two hex digits stays as it is, and the result is
// repaired to UTF-8 with U+FFFD. Path parameters decode '%' the same way, keep '+', and are
// refused when not UTF-8. Each row runs through the three route readers and the decoders.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "routes/archive/library_routes.hpp"
#include "routes/archive/request_bodies.hpp"
#include "routes/explorer/explorer_routes.hpp"

namespace pellucor {
namespace {

struct Row {
  const char* encoded;
  std::string form;                 // as a query value
  std::optional<std::string> path;  // as a path parameter
};

const Row kRows[] = {
    {"", "", ""},
    {"plain", "plain", "plain"},
    {"a+b", "a b", "a+b"},
    {"%2B", "+", "+"},
    {"%2b%20", "+ ", "+ "},
    {"%41%42c", "ABc", "ABc"},
    {"%", "%", "%"},
    {"%4", "%4", "%4"},
    {"%zz", "%zz", "%zz"},
    {"%4z", "%4z", "%4z"},
    {"%%41", "%A", "%A"},
    {"%%", "%%", "%%"},
    {"100%", "100%", "100%"},
    {"%25", "%", "%"},
    {"%2541", "%41", "%41"},
    {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
    {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
    {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
    {"%FF", "\xEF\xBF\xBD", std::nullopt},
    {"\xFF"
     "a",
     "\xEF\xBF\xBD"
     "a",
     std::nullopt},
    {"%C3", "\xEF\xBF\xBD", std::nullopt},
    {"%E2%82", "\xEF\xBF\xBD", std::nullopt},
    {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},
    {"a=b", "a=b", "a=b"},  // after the first '=' of a field, '=' is part of the value
    {"x?y", "x?y", "x?y"},
    {"%3D%26%23", "=&#", "=&#"},
    {" raw space", " raw space", " raw space"},
};

TEST(QueryDecoding, TheThreeQueryReadersAndTheDecodersAgree) {
  for (const Row& row : kRows) {
    const std::string encoded = row.encoded;
    EXPECT_EQ(archive::routes::form_decode(encoded), row.form) << encoded;
    EXPECT_EQ(archive::routes::decode_path_segment(encoded), row.path) << encoded;
    if (encoded.find_first_of("&#") != std::string::npos) continue;
    std::string target = "/api/archive/games?white=";
    target += encoded;
    const auto games = archive::routes::read_games_query(target);
    ASSERT_TRUE(games) << encoded;
    EXPECT_EQ(games->white, row.form) << encoded;
    target = "/api/library/games?player=";
    target += encoded;
    const auto library = archive::routes::read_library_query(target);
    ASSERT_TRUE(library) << encoded;
    EXPECT_EQ(library->player, row.form) << encoded;
    target = "/api/archive/explorer?player=";
    target += encoded;
    const auto explorer = explorer::routes::read_explorer_query(target);
    ASSERT_TRUE(explorer) << encoded;
    EXPECT_EQ(explorer->player, row.form) << encoded;
  }
}

TEST(QueryDecoding, SegmentsKeysAndFragments) {
  // Empty segments are skipped, a key without '=' has an empty value, keys are decoded like
  // values, the query ends at the first '#', and only the first '?' starts it.
  const auto games =
      archive::routes::read_games_query("/g?&&wh%69te=a%26b&&black&result=1-0#white=x&limit=5");
  ASSERT_TRUE(games);
  EXPECT_EQ(games->white, "a&b");
  EXPECT_EQ(games->black, "");
  EXPECT_EQ(games->result, "1-0");
  const auto question = archive::routes::read_games_query("/g?white=a?b");
  ASSERT_TRUE(question);
  EXPECT_EQ(question->white, "a?b");
  EXPECT_TRUE(archive::routes::read_games_query("/g"));
  EXPECT_TRUE(archive::routes::read_games_query("/g?"));
  EXPECT_TRUE(archive::routes::read_games_query("/g?#"));

  struct Refused {
    const char* target;
    const char* message;
  };
  const Refused refused[] = {
      {"/g?white=a&white=b", "Failed to deserialize query string: duplicate field `white`"},
      {"/g?wh+ite=a",
       "Failed to deserialize query string: unknown field `wh ite`, expected one "
       "of `after`, `limit`, `white`, `black`, `date_from`, `date_to`, `result`, "
       "`collection`, `opening`, `profile`"},
      {"/g?%FF=a",
       "Failed to deserialize query string: unknown field `\xEF\xBF\xBD`, expected "
       "one of `after`, `limit`, `white`, `black`, `date_from`, `date_to`, `result`, "
       "`collection`, `opening`, `profile`"},
      {"/g?limit=-1", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/g?limit=++1", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/g?limit=4294967296",
       "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/g?limit=", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/g?limit= 1", "Failed to deserialize query string: limit: invalid digit found in string"},
  };
  for (const Refused& r : refused) {
    const auto read = archive::routes::read_games_query(r.target);
    ASSERT_FALSE(read) << r.target;
    EXPECT_EQ(read.error().status, 400u) << r.target;
    EXPECT_EQ(read.error().text, r.message) << r.target;
  }
}

TEST(QueryDecoding, UnsignedNumbersTakeOnePlusAndDigitsWithinRange) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> number;
  };
  const Case cases[] = {
      {"0", 0},           {"+7", {}},  // a raw + is a space
      {"%2B7", 7},        {"%2B007", 7}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"", {}},      {"+", {}},
      {"-0", {}},         {"1e3", {}},   {"0x10", {}},
      {"+%2B1", {}},      {"1+", {}},
  };
  for (const Case& c : cases) {
    std::string target = "/g?limit=";
    target += c.text;
    const auto games = archive::routes::read_games_query(target);
    EXPECT_EQ(games.has_value(), c.number.has_value()) << c.text;
    if (games && c.number) {
      EXPECT_EQ(games->limit, *c.number) << c.text;
    }
    target = "/l?page=";
    target += c.text;
    const auto library = archive::routes::read_library_query(target);
    EXPECT_EQ(library.has_value(), c.number.has_value()) << c.text;
    if (library && c.number) {
      EXPECT_EQ(library->page, *c.number) << c.text;
    }
    target = "/e?game_limit=";
    target += c.text;
    const auto explorer = explorer::routes::read_explorer_query(target);
    EXPECT_EQ(explorer.has_value(), c.number.has_value()) << c.text;
    if (explorer && c.number) {
      EXPECT_EQ(explorer->game_limit, *c.number) << c.text;
    }
  }
}

}  // namespace
}  // namespace pellucor
