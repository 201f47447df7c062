// The 16 MiB bound of the library answer through the running service. Game documents whose
// browser records carry a long first move note make cards of a few MiB each (the note is the
// card's `startingNote`, and no facet lists it), so a page of a handful of them passes the bound
// while one card more does not; the refusal is the route's export message, and the service
// answers normally afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "archive_client.hpp"
#include "routes/archive/responses.hpp"

namespace pellucor {
namespace {

using nlohmann::json;
using test::ArchiveClient;
using test::body_json;
using test::RunningServer;

// Four such cards stay under 16 MiB, five do not; one document per import request keeps each
// request under the archive routes' 16 MiB body limit.
constexpr std::size_t kNoteBytes = 3'500'000;
constexpr int kGames = 5;

// Game i: knight moves back and forth, so no two games are duplicates of each other.
std::string game_pgn(int i) {
  std::string text = "[White \"W" + std::to_string(i) + "\"]\n[Black \"B\"]\n[Result \"*\"]\n\n";
  static const char* kCycle[] = {"Nf3", "Nf6", "Ng1", "Ng8"};
  for (int ply = 0; ply < 4 + 4 * i; ++ply) {
    if (ply % 2 == 0) text += std::to_string(ply / 2 + 1) + ". ";
    text += kCycle[ply % 4];
    text += ' ';
  }
  return text + "*\n";
}

std::string document(int i) {
  const json saved = {{"board", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"},
                      {"history", json::array()},
                      {"move_notes", json::array({std::string(kNoteBytes, 'n')})}};
  const json record = {{"id", "long-note-" + std::to_string(i)}, {"json", saved.dump()}};
  return json{{"documents", json::array({json{{"format", "pellucor-ostrabine-game"},
                                              {"version", 1},
                                              {"record", record},
                                              {"pgn", game_pgn(i)}}})}}
      .dump();
}

TEST(LibraryAnswerLimit, AnswerOver16MiBIsRefusedWithTheExportMessage) {
  std::string error;
  auto server = RunningServer::start({}, &error);
  ASSERT_NE(server, nullptr) << error;
  const ArchiveClient client(*server);
  for (int i = 0; i < kGames; ++i) {
    const auto imported = client.post("/api/v1/archive/import", document(i));
    ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 300);
    ASSERT_EQ(body_json(imported)["imported"], 1);
  }

  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"/api/v1/archive/library?limit=4", 200},
      {"/api/v1/archive/library?limit=5", 400},
      {"/api/v1/archive/library", 400},  // the default page of 10 holds all five
      {"/api/v1/archive/library?limit=4&sort=moves-asc", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto response = client.get(c.target);
    ASSERT_EQ(response.status, c.status) << response.body.substr(0, 300);
    if (c.status == 400) {
      EXPECT_EQ(response.body,
                test::error_body("invalid_request", archive::routes::kExportTooLarge));
      continue;
    }
    EXPECT_GT(response.body.size(), 4 * kNoteBytes);
    EXPECT_LE(response.body.size(), archive::routes::kMaxExportBytes);
    const json answer = body_json(response);
    EXPECT_EQ(answer["total"], kGames);
    ASSERT_EQ(answer["games"].size(), 4u);
    for (const json& card : answer["games"]) {
      EXPECT_EQ(card["startingNote"].get_ref<const std::string&>().size(), kNoteBytes);
    }
  }
}

}  // namespace
}  // namespace pellucor
