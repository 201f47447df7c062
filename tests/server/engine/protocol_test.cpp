// The engine protocol's strict decoding and exact encoding.
#include "engine/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellucor::engine {
namespace {

// Shared opening of a search message, ending in a comma. Each case appends its own optional fields
// and limit, then the closing brace.
const std::string kSearchHead =
    R"({"type":"search","session_id":"s","search_id":"a","position_id":"p","fen":"f",)";

// One decode case: the raw message text, and whether decoding is expected to succeed.
struct DecodeCase {
  std::string text;
  bool ok;
};

// Key order and surrounding whitespace are free, and a two-element array form is accepted. Missing
// or null required fields, wrong value types, extra keys, repeated keys, a differently cased type
// and trailing data after the object are all refused.
TEST(ParseClientMessage, AcceptsAndRefusesByShapeAndType) {
  const std::vector<DecodeCase> cases = {
      {R"({"type":"ping","request_id":"r-1"})", true},
      {R"({"request_id":"r-1","type":"ping"})", true},
      {" \t\r\n{\"type\":\"ping\",\"request_id\":\"r\"} \n", true},
      {R"({"type":"ping"})", false},
      {R"({"type":"ping","request_id":null})", false},
      {R"({"type":"ping","request_id":7})", false},
      {R"({"type":"ping","request_id":"r","extra":1})", false},
      {R"({"type":"ping","request_id":"r","request_id":"s"})", false},
      {R"({"type":"ping","type":"ping","request_id":"r"})", false},
      {R"({"type":"Ping","request_id":"r"})", false},
      {R"({"type":3,"request_id":"r"})", false},
      {R"({"request_id":"r"})", false},
      {R"({"type":"ping","request_id":"r"}{"type":"ping","request_id":"r"})", false},
      {R"("ping")", false},
      {"null", false},
      {"not json", false},
      {R"({"type":"ping","engine_id":"x","request_id":"r"})", false},
      {R"({"type":"authenticate","ticket":"abc"})", true},
      {R"({"type":"open_engine","request_id":"r","engine_id":"e"})", true},
      {R"({"type":"cancel","session_id":"s","search_id":"a"})", true},
      {R"({"type":"close_engine","session_id":"s"})", true},
      {R"({"type":"set_option","session_id":"s","request_id":"r","name":"Hash","value":"1"})",
       true},
      {kSearchHead + R"("limit":{"kind":"depth","plies":10}})", true},
      {kSearchHead + R"("moves":null,"limit":{"kind":"depth","plies":10}})", false},
      {kSearchHead + R"("chess960":null,"limit":{"kind":"depth","plies":10}})", false},
      {kSearchHead + R"("new_game":null,"limit":{"kind":"depth","plies":10}})", false},
      {kSearchHead + R"("options":null,"limit":{"kind":"depth","plies":10}})", false},
      {kSearchHead + R"("options":{"Hash":64},"limit":{"kind":"depth","plies":10}})", false},
      {kSearchHead + R"("moves":[1],"limit":{"kind":"depth","plies":10}})", false},
      {kSearchHead + R"("limit":"infinite"})", false},
      {kSearchHead.substr(0, kSearchHead.size() - 1) + "}", false},
      {kSearchHead + R"("limit":{"kind":"infinite","plies":3}})", true},
      {kSearchHead + R"("limit":{"kind":"time","milliseconds":5,"plies":3}})", false},
      {kSearchHead + R"("limit":{"kind":"time","milliseconds":-1}})", false},
      {kSearchHead + R"("limit":{"kind":"time","milliseconds":1000.0}})", false},
      {kSearchHead + R"("limit":{"kind":"time","milliseconds":1e3}})", false},
      {kSearchHead + R"("limit":{"kind":"depth","plies":4294967296}})", false},
      {kSearchHead + R"("limit":{"kind":"depth","plies":4294967295}})", true},
      {kSearchHead +
           R"("limit":{"kind":"clock","white_ms":1,"black_ms":1,"black_increment_ms":0}})",
       false},
      {kSearchHead + R"("limit":{"kind":"Depth","plies":1}})", false},
      {kSearchHead + R"("limit":{"kind":1,"plies":1}})", true},
      {kSearchHead + R"("limit":["depth",7]})", true},
      {R"(["ping","r-1"])", true},
      {R"(["ping","r-1","extra"])", false},
      {R"([])", false},
  };
  // Only success or failure is checked. The input text is printed with each failure so the failing
  // case can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_client_message(c.text).has_value(), c.ok) << c.text;
  }
}

// A search that leaves out moves, chess960, new_game and options gets an empty list, false, false
// and an empty map.
TEST(ParseClientMessage, SearchDefaultsOptionsAndLimits) {
  auto plain = parse_client_message(kSearchHead + R"("limit":{"kind":"nodes","nodes":5}})");
  ASSERT_TRUE(plain);
  const auto& search = std::get<Search>(*plain);
  EXPECT_TRUE(search.moves.empty());
  EXPECT_FALSE(search.chess960);
  EXPECT_FALSE(search.new_game);
  EXPECT_TRUE(search.options.empty());
  EXPECT_EQ(std::get<NodesLimit>(search.limit).nodes, 5U);

  // The options object repeats "Hash", and the decoded map keeps the later value "128". The clock
  // limit carries all four clock fields.
  auto full = parse_client_message(
      kSearchHead +
      R"("moves":["e2e4"],"chess960":true,"new_game":true,"options":{"Hash":"64","Hash":"128","A":"x"},)"
      R"("limit":{"kind":"clock","white_ms":1,"black_ms":2,"white_increment_ms":3,"black_increment_ms":4}})");
  ASSERT_TRUE(full);
  const auto& s = std::get<Search>(*full);
  EXPECT_EQ(s.moves, std::vector<std::string>{"e2e4"});
  EXPECT_TRUE(s.chess960);
  EXPECT_TRUE(s.new_game);
  // The comparison uses a std::map, so key order does not matter; only the keys and their values
  // do.
  EXPECT_EQ(s.options, (std::map<std::string, std::string>{{"A", "x"}, {"Hash", "128"}}));
  const auto& clock = std::get<ClockLimit>(s.limit);
  EXPECT_EQ(clock.white_ms, 1U);
  EXPECT_EQ(clock.black_ms, 2U);
  EXPECT_EQ(clock.white_increment_ms, 3U);
  EXPECT_EQ(clock.black_increment_ms, 4U);

  // A limit of kind infinite needs no other field and decodes to InfiniteLimit.
  auto infinite = parse_client_message(kSearchHead + R"("limit":{"kind":"infinite"}})");
  ASSERT_TRUE(infinite);
  EXPECT_TRUE(std::holds_alternative<InfiniteLimit>(std::get<Search>(*infinite).limit));
}

// Each message is encoded in a fixed field order with no whitespace. An absent optional value
// becomes null and an empty list becomes [].
TEST(EncodeServerMessage, WritesDeclaredOrderCompactly) {
  // Options without a range (button, combo, check, string) encode min and max as null; only spin
  // carries numbers.
  const EngineOption button{"Clear Hash", OptionKind::button, "", std::nullopt, std::nullopt, {}};
  const EngineOption spin{"Hash", OptionKind::spin, "16", 1, 33554432, {}};
  const EngineOption combo{"Style",      OptionKind::combo, "Normal",
                           std::nullopt, std::nullopt,      {"A", "B"}};
  const EngineOption check{"Ponder", OptionKind::check, "false", std::nullopt, std::nullopt, {}};
  const EngineOption text{"Book", OptionKind::string, "", std::nullopt, std::nullopt, {}};
  struct Case {
    ServerMessage message;
    std::string json;
  };
  const std::vector<Case> cases = {
      {ReadyMessage{}, R"({"type":"ready","protocol_version":"1"})"},
      {PongMessage{"r-1"}, R"({"type":"pong","request_id":"r-1"})"},
      {ErrorMessage{errors::Code::busy, "a \"b\"\\/\n\x01é"},
       "{\"type\":\"error\",\"code\":\"busy\",\"message\":\"a \\\"b\\\"\\\\/\\n\\u0001é\"}"},
      {EngineOpenedMessage{
           "r", "abc",
           EngineDescriptor{"sf", "Stockfish", "T", {button, spin, combo, check, text}}},
       R"({"type":"engine_opened","request_id":"r","session_id":"abc","engine":{"id":"sf",)"
       R"("name":"Stockfish","author":"T","options":[{"name":"Clear Hash","kind":"button",)"
       R"("default":"","min":null,"max":null,"choices":[]},{"name":"Hash","kind":"spin",)"
       R"("default":"16","min":1,"max":33554432,"choices":[]},{"name":"Style","kind":"combo",)"
       R"("default":"Normal","min":null,"max":null,"choices":["A","B"]},{"name":"Ponder",)"
       R"("kind":"check","default":"false","min":null,"max":null,"choices":[]},)"
       R"({"name":"Book","kind":"string","default":"","min":null,"max":null,"choices":[]}]}})"},
      {SearchStartedMessage{"s", "a", "p"},
       R"({"type":"search_started","session_id":"s","search_id":"a","position_id":"p"})"},
      {InfoMessage{
           "s", "s-7", "p-3",
           SearchInfo{
               10, 48210, 1, Score{"cp", -24, "side_to_move", std::nullopt}, {"e7e5", "g1f3"}}},
       R"({"type":"info","session_id":"s","search_id":"s-7","position_id":"p-3","info":)"
       R"({"depth":10,"nodes":48210,"multipv":1,"score":{"kind":"cp","value":-24,)"
       R"("perspective":"side_to_move","bound":null},"pv":["e7e5","g1f3"]}})"},
      {InfoMessage{"s", "a", "p", SearchInfo{}},
       R"({"type":"info","session_id":"s","search_id":"a","position_id":"p","info":)"
       R"({"depth":null,"nodes":null,"multipv":null,"score":null,"pv":[]}})"},
      {InfoMessage{
           "s", "a", "p",
           SearchInfo{
               1, std::nullopt, std::nullopt, Score{"mate", 3, "side_to_move", "lowerbound"}, {}}},
       R"({"type":"info","session_id":"s","search_id":"a","position_id":"p","info":)"
       R"({"depth":1,"nodes":null,"multipv":null,"score":{"kind":"mate","value":3,)"
       R"("perspective":"side_to_move","bound":"lowerbound"},"pv":[]}})"},
      {BestmoveMessage{"s", "a", "p", std::nullopt},
       R"({"type":"bestmove","session_id":"s","search_id":"a","position_id":"p","bestmove":null})"},
      {BestmoveMessage{"s", "a", "p", "e2e4"},
       R"({"type":"bestmove","session_id":"s","search_id":"a","position_id":"p","bestmove":"e2e4"})"},
      {CancelledMessage{"s", "a"}, R"({"type":"cancelled","session_id":"s","search_id":"a"})"},
      {EngineClosedMessage{"s"}, R"({"type":"engine_closed","session_id":"s"})"},
      {OptionSetMessage{"s", "r"}, R"({"type":"option_set","session_id":"s","request_id":"r"})"},
  };
  // The whole string is compared exactly, so any change in field order, spacing or escaping fails
  // the case.
  for (const auto& c : cases) EXPECT_EQ(encode_server_message(c.message), c.json);
}

}  // namespace
}  // namespace pellucor::engine
