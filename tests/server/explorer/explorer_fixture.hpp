// Shared fixture of the explorer tests: a real archive database in a temporary folder, games
// stored the two ways the archive keeps them (binary moves, or a document still holding its PGN
// text), and small readers of the explorer tables.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "archive/binary_record.hpp"
#include "archive/handle.hpp"
#include "archive/records.hpp"
#include "archive/transfer.hpp"
#include "archive_service/read_models.hpp"
#include "explorer/indexing.hpp"
#include "explorer/status.hpp"
#include "pgn/reader.hpp"
#include "support/temp_dir.hpp"

namespace explorer_test {

using pellucor::archive::Connection;
using pellucor::explorer::PositionRow;

inline const std::filesystem::path kTestData = PELLUCOR_TEST_DATA;
inline const std::filesystem::path kOracleDir =
    std::filesystem::path(PELLUCOR_SOURCE_DIR) / "tools/oracle";

// Every game of a PGN text that the archive accepts, in text order.
inline std::vector<pellucor::pgn::ParsedGame> accepted_games(std::string_view text) {
  std::vector<pellucor::pgn::ParsedGame> games;
  auto reader = pellucor::pgn::PgnReader::borrowing(text);
  while (true) {
    auto item = pellucor::pgn::stream_pgn_games(reader);
    if (auto* game = std::get_if<pellucor::pgn::ParsedGame>(&item)) {
      games.push_back(std::move(*game));
    } else if (std::holds_alternative<pellucor::pgn::RefusedPgnGame>(item)) {
      continue;
    } else {
      break;
    }
  }
  return games;
}

class ArchiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = pellucor::archive_service::open_archive_database(dir_ / "archive.sqlite3");
    ASSERT_TRUE(opened) << opened.error().message;
    handle_ = std::move(*opened);
    auto locked = handle_.connection->lock();
    ASSERT_TRUE(locked);
    locked_.emplace(std::move(*locked));
  }
  void TearDown() override { locked_.reset(); }

  Connection& db() { return locked_->connection(); }

  void exec(const std::string& sql) {
    auto done = db().execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }
  std::int64_t int_of(const std::string& sql) {
    auto value = db().query_int(sql);
    EXPECT_TRUE(value) << sql;
    return value ? *value : -1;
  }

  // Stores a game the usual way: the document without its PGN and the binary moves.
  void store_binary(const std::string& id, const pellucor::pgn::ParsedGame& parsed,
                    const std::map<std::string, std::string>& extra_tags = {}) {
    auto pairs = pellucor::archive::document_from_parsed_game({parsed});
    ASSERT_EQ(pairs.size(), 1u);
    auto& document = pairs[0].first;
    for (const auto& [name, value] : extra_tags) document.metadata[name] = value;
    auto payload = pellucor::archive::encode_game_payload(document, pairs[0].second);
    ASSERT_TRUE(payload) << payload.error().message;
    insert_row(id, payload->document_json);
    auto insert = db().prepare("INSERT INTO game_payloads VALUES(?1,?2,NULL)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, id) && insert->bind_blob(2, payload->moves_blob) && insert->run());
  }
  void store_binary_pgn(const std::string& id, std::string_view pgn,
                        const std::map<std::string, std::string>& extra_tags = {}) {
    auto games = pellucor::pgn::parse_pgn_games(pgn);
    ASSERT_TRUE(games) << games.error().message;
    ASSERT_EQ(games->size(), 1u);
    store_binary(id, games->front(), extra_tags);
  }

  // Stores a document that still carries its PGN text (no payload row).
  void store_text(const std::string& id, std::string pgn,
                  std::map<std::string, std::string> metadata = {}) {
    pellucor::archive::Document document;
    document.format = "pellucor-game";
    document.version = 1;
    document.pgn = std::move(pgn);
    document.metadata = std::move(metadata);
    insert_row(id, pellucor::archive::document_text(document));
  }

  void insert_row(const std::string& id, const std::string& document_json) {
    auto insert = db().prepare("INSERT INTO games VALUES(?1,1,0,0,?2,?3)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, id) && insert->bind(2, document_json) &&
                insert->bind(3, "fp-" + id) && insert->run());
  }

  // Take, parse and write until the queue is empty; returns the number of games written.
  int index_all() {
    int written = 0;
    while (true) {
      auto taken = pellucor::explorer::take_next_explorer_game(db());
      EXPECT_TRUE(taken);
      if (!taken || !*taken) return written;
      const auto& game = **taken;
      auto parsed = pellucor::explorer::parse_queued_game(game);
      auto done = pellucor::explorer::index_explorer_game(db(), game.game_id, game.revision,
                                                          game.fingerprint, parsed);
      EXPECT_TRUE(done);
      if (!done) return written;
      ++written;
    }
  }

  std::set<PositionRow> rows_of(const std::string& id) {
    std::set<PositionRow> rows;
    auto select = db().prepare("SELECT position,uci,san FROM explorer_positions WHERE game_id=?1");
    EXPECT_TRUE(select && select->bind(1, id));
    while (select && *select->step()) {
      rows.emplace(select->column_text(0), select->column_text(1), select->column_text(2));
    }
    return rows;
  }

  // One column of the game's explorer_games row; nullopt for NULL or no row.
  std::optional<std::string> field(const std::string& id, const std::string& column) {
    auto select = db().prepare("SELECT " + column + " FROM explorer_games WHERE game_id=?1");
    EXPECT_TRUE(select && select->bind(1, id));
    auto row = select->step();
    if (!row || !*row || select->column_is_null(0)) return std::nullopt;
    return select->column_text(0);
  }

  nlohmann::json status() {
    auto value = pellucor::explorer::explorer_status(db());
    EXPECT_TRUE(value);
    return value ? *value : nlohmann::json();
  }

  pellucor::test::TempDir dir_{"explorer"};
  pellucor::archive::ArchiveHandle handle_;
  std::optional<pellucor::archive::ArchiveConnection::Locked> locked_;
};

}  // namespace explorer_test
