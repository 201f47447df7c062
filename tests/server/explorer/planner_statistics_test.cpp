// Planner statistics: the explorer worker analyses the archive once a backlog is worked off, the
// explorer then looks a rare position up through its index instead of walking every ready game,
// and no statement of the library, the game search or the explorer gives up an index it used
// before the statistics existed.
#include "archive/planner_statistics.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/import.hpp"
#include "archive/search.hpp"
#include "archive_service/read_models.hpp"
#include "chess/fen.hpp"
#include "chess/position.hpp"
#include "chess/san.hpp"
#include "explorer/query.hpp"
#include "explorer_fixture.hpp"
#include "library/query.hpp"
#include "support/server.hpp"

namespace {

using explorer_test::ArchiveFixture;
using nlohmann::json;

// `count` games of random legal moves from a fixed seed, so most positions after the first few
// plies occur in one game only while the start position is in all of them. `last_fen` receives
// the final position of the middle game.
std::string random_games_pgn(int count, int plies, std::string* last_fen) {
  // A fixed seed makes the games, and so rare_fen_, the same on every run.
  std::mt19937 random(20261214);
  std::string pgn;
  for (int game = 0; game < count; ++game) {
    chess::Position position;
    std::string moves;
    for (int ply = 0; ply < plies; ++ply) {
      const auto legal = position.legal_moves();
      // A game ends early at mate or stalemate, so it can have fewer moves than `plies`.
      if (legal.empty()) break;
      const auto move = legal[random() % legal.size()];
      if (ply % 2 == 0) moves += std::to_string(ply / 2 + 1) + ". ";
      moves += chess::write_san(position, move) + " ";
      position.play(move);
    }
    // The middle game's final position becomes the rare position that the explorer must look up
    // through its index.
    if (game == count / 2 && last_fen != nullptr) *last_fen = chess::write_fen(position);
    // Names cycle over 37 white and 41 black values, and years run from 2010 to 2024. Filters such
    // as "White 3", "Black 7" or a date bound therefore match subsets, not all or none.
    pgn += "[White \"White " + std::to_string(game % 37) + "\"]\n[Black \"Black " +
           std::to_string(game % 41) + "\"]\n[Date \"20" + std::to_string(10 + game % 15) +
           ".01.01\"]\n[Result \"*\"]\n\n" + moves + "*\n\n";
  }
  return pgn;
}

// Every SELECT the connection runs while `work` runs, with its bound values written in.
class StatementRecorder {
 public:
  explicit StatementRecorder(sqlite3* db) : db_(db) {
    // SQLITE_TRACE_STMT calls on_statement as each statement starts, with this recorder as
    // context. A connection holds one trace callback, so recorders must not overlap, and the
    // destructor removes the callback.
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementRecorder::on_statement, this);
  }
  ~StatementRecorder() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  const std::set<std::string>& selects() const { return selects_; }

 private:
  static int on_statement(unsigned, void* self, void* statement, void*) {
    // The expanded text has bound values inlined, so it can be re-planned on its own. A null
    // result drops that statement.
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (text == nullptr) return 0;
    std::string sql(text);
    sqlite3_free(text);
    // Only reads are kept. The set merges identical expanded statements, so each distinct query is
    // planned once.
    if (sql.starts_with("SELECT") || sql.starts_with("WITH")) {
      static_cast<StatementRecorder*>(self)->selects_.insert(std::move(sql));
    }
    return 0;
  }
  sqlite3* db_;
  std::set<std::string> selects_;
};

class PlannerStatistics : public ArchiveFixture {
 protected:
  // Imports `count` games of 24 plies, records rare_fen_ as a side effect, and requires every game
  // to be imported.
  void import_games(int count) {
    auto prepared = pellucor::archive::prepare_pgn_games(
        random_games_pgn(count, 24, &rare_fen_), pellucor::archive_service::archive_read_models());
    ASSERT_TRUE(prepared) << prepared.error().message;
    auto committed = pellucor::archive::commit_import(
        db(), *prepared, std::nullopt, pellucor::archive_service::archive_read_models());
    ASSERT_TRUE(committed) << committed.error().message;
    ASSERT_EQ((*committed)["imported"], count);
  }

  // Column 3 of EXPLAIN QUERY PLAN is the detail text, such as "SCAN games" or "SEARCH ... USING
  // INDEX". A failed prepare yields an empty plan.
  std::vector<std::string> plan_of(const std::string& sql) {
    std::vector<std::string> rows;
    auto explain = db().prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(explain) << sql;
    while (explain) {
      auto row = explain->step();
      if (!row || !*row) break;
      rows.push_back(explain->column_text(3));
    }
    return rows;
  }

  std::string rare_fen_;
};

// A plan row that reads a table from end to end, without an index.
bool full_scan(const std::string& row) {
  // Matches only a bare "SCAN <table>", so "SCAN t USING INDEX i" does not count as a full scan.
  static const std::regex kFullScan(R"(^SCAN \w+$)");
  return std::regex_match(row, kFullScan);
}

TEST_F(PlannerStatistics, StatementsKeepTheirIndexesOnceStatisticsExist) {
  import_games(400);
  ASSERT_EQ(index_all(), 400);

  std::set<std::string> statements;
  {
    StatementRecorder recorder(db().raw());
    pellucor::explorer::ExplorerQuery explorer;
    // Records the explorer statements for both a position found in one game and one found in all
    // of them.
    for (const std::string& fen : {rare_fen_, std::string(chess::kInitialFen)}) {
      explorer.fen = fen;
      ASSERT_TRUE(pellucor::explorer::query_explorer(db(), explorer));
    }
    pellucor::archive::GamesQuery search;
    ASSERT_TRUE(pellucor::archive::search_games(db(), search));
    search.white = "White 3";
    search.date_from = "2012.01.01";
    ASSERT_TRUE(pellucor::archive::search_games(db(), search));
    struct LibraryCase {
      std::string sort;
      std::string player;
      std::string search;
    };
    for (const auto& library_case : std::vector<LibraryCase>{
             {"", "", ""}, {"moves-desc", "", ""}, {"", "Black 7", ""}, {"", "", "White 1"}}) {
      pellucor::library::LibraryQuery library;
      library.sort = library_case.sort;
      library.player = library_case.player;
      library.search = library_case.search;
      library.limit = 20;
      auto answer = pellucor::library::query_library(db(), library);
      ASSERT_TRUE(answer) << answer.error().message;
    }
    statements = recorder.selects();
  }
  // Guards against the recorder capturing too few statements for the comparison to mean anything.
  ASSERT_GT(statements.size(), 5u);

  std::map<std::string, std::vector<std::string>> before;
  // Plans are taken before any statistics exist, as the baseline.
  for (const auto& sql : statements) before[sql] = plan_of(sql);

  // Returns true when it actually analysed.
  auto refreshed = pellucor::explorer::refresh_explorer_statistics(db());
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(*refreshed);
  // A present value means statistics were recorded for explorer_games through
  // explorer_status_counts.
  auto analysed =
      pellucor::archive::analysed_rows(db(), "explorer_games", "explorer_status_counts");
  ASSERT_TRUE(analysed);
  ASSERT_TRUE(analysed->has_value());

  for (const auto& sql : statements) {
    const auto after = plan_of(sql);
    const auto& old = before[sql];
    for (const auto& row : after) {
      // Only a full scan absent from the old plan fails. Scans that were already there are
      // allowed.
      if (full_scan(row)) {
        EXPECT_NE(std::find(old.begin(), old.end(), row), old.end())
            << "statistics made this statement scan a whole table: " << row << "\n"
            << sql;
      }
    }
  }

  // The explorer's rare position is looked up through the position index.
  pellucor::explorer::ExplorerQuery rare;
  rare.fen = rare_fen_;
  std::set<std::string> rare_statements;
  {
    StatementRecorder recorder(db().raw());
    ASSERT_TRUE(pellucor::explorer::query_explorer(db(), rare));
    rare_statements = recorder.selects();
  }
  bool looked_up = false;
  for (const auto& sql : rare_statements) {
    const auto plan = plan_of(sql);
    // The first plan row is where the lookup starts, and it must use the explorer_lookup covering
    // index.
    if (!plan.empty() &&
        plan.front().find("USING COVERING INDEX explorer_lookup") != std::string::npos) {
      looked_up = true;
    }
  }
  EXPECT_TRUE(looked_up);

  // Unchanged since the analysis: the next check does not analyse again.
  refreshed = pellucor::explorer::refresh_explorer_statistics(db());
  ASSERT_TRUE(refreshed);
  // No rows changed since the analysis, so the refresh reports false.
  EXPECT_FALSE(*refreshed);
}

TEST(PlannerStatisticsRule, AnalysesWhenNeverAnalysedOrChangedByAQuarter) {
  struct Case {
    std::optional<std::int64_t> analysed;
    std::int64_t rows;
    bool stale;
  };
  // Never analysed: stale only above 100 rows. Analysed at 1000: a rise to 1250 or a fall to 760
  // is not stale, but 1251 or 749 is. 100000 to 100150 is not stale, and 50 to 149 is not stale
  // although it nearly triples.
  const Case cases[] = {
      {std::nullopt, 0, false}, {std::nullopt, 100, false}, {std::nullopt, 101, true},
      {1000, 1250, false},      {1000, 1251, true},         {1000, 749, true},
      {1000, 760, false},       {100000, 100150, false},    {50, 149, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pellucor::archive::statistics_stale(c.analysed, c.rows), c.stale)
        << c.analysed.value_or(-1) << " -> " << c.rows;
  }
}

// Through the service: games stored before the start are indexed by the worker, which then
// analyses the archive without being asked.
TEST(PlannerStatisticsService, TheWorkerAnalysesOnceTheBacklogIsWorkedOff) {
  // The games are stored before the server starts, so the worker meets a backlog.
  pellucor::test::TempDir dir("planner-statistics");
  const auto archive = dir / "games.sqlite3";
  ASSERT_TRUE(pellucor::test::prepare_data_directory(
      dir.path(), [&](json& config) { config["archive"] = archive.string(); }));
  {
    auto opened = pellucor::archive_service::open_archive_database(archive);
    ASSERT_TRUE(opened) << opened.error().message;
    auto locked = opened->connection->lock();
    ASSERT_TRUE(locked);
    auto prepared = pellucor::archive::prepare_pgn_games(
        random_games_pgn(300, 12, nullptr), pellucor::archive_service::archive_read_models());
    ASSERT_TRUE(prepared) << prepared.error().message;
    ASSERT_TRUE(pellucor::archive::commit_import(locked->connection(), *prepared, std::nullopt,
                                                 pellucor::archive_service::archive_read_models()));
  }

  pellucor::test::ServerOptions options;
  options.args = {"serve", "--data-dir", dir.path().string()};
  std::string error;
  auto server = pellucor::test::RunningServer::start(options, &error);
  ASSERT_NE(server, nullptr) << error;

  // Opens a fresh read-only connection for each poll, so it sees the server's committed
  // statistics. Returns -1 if the archive cannot be opened or has no statistics yet.
  auto analysed_games = [&]() -> std::int64_t {
    auto reader =
        pellucor::archive::Connection::open(archive, pellucor::archive::OpenMode::read_only);
    if (!reader) return -1;
    auto rows =
        pellucor::archive::analysed_rows(*reader, "explorer_games", "explorer_status_counts");
    return rows && rows->has_value() ? **rows : -1;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls every 100 ms for up to 120 seconds until the recorded row count reaches all 300 games.
  while (analysed_games() < 300 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(analysed_games(), 300)
      << "no statistics after the backlog; last seen " << analysed_games();
}

}  // namespace
