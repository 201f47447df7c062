// Opening explorer benchmark. Builds an archive of real-length games (the games of real PGN
// files, each copy continued by a few seeded random legal moves and given its own tags, so rare
// positions exist beside the common ones), indexes it with the worker's take/parse/write steps
// on one thread under the worker's backlog settings, and times explorer queries for the start
// position, after 1. e4 e5 2. Nf3 and for a rare position: cold (answer cache empty) and warm
// (cached), under several page-cache and memory-map settings, and the same three statements as bare
// SQL in the sqlite3 shell.
//
// The queries are timed first on the fresh index, before any planner statistics exist, then
// after the statistics refresh that the explorer worker runs once a backlog is worked off.
//
// Usage: explorer_bench [games=50000] [folder for the database, default a temporary one]
//        [pragmas to run before indexing, over the worker's backlog settings,
//         e.g. "PRAGMA cache_size=-2000;PRAGMA wal_autocheckpoint=1000" for SQLite's defaults]
// A folder that already holds this benchmark's indexed archive (archive.sqlite3 and rare.fen,
// kept from an earlier run) is timed again without being built anew; drop its statistics first
// (sqlite3 archive.sqlite3 'DROP TABLE sqlite_stat1') to time both stages again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive/binary_record.hpp"
#include "archive/handle.hpp"
#include "archive/planner_statistics.hpp"
#include "archive/records.hpp"
#include "archive/transfer.hpp"
#include "archive_service/read_models.hpp"
#include "chess/fen.hpp"
#include "chess/san.hpp"
#include "explorer/indexing.hpp"
#include "explorer/query.hpp"
#include "explorer/values.hpp"
#include "pgn/reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using pellucor::archive::Connection;
using pellucor::pgn::ParsedGame;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<ParsedGame> base_games() {
  std::vector<ParsedGame> games;
  for (const char* file : {"pgn/npm/chess.js-benchmark.pgn", "pgn/npm/mliebelt-sampleGames.pgn",
                           "pgn/npm/cm-pgn-test_pgn_list.pgn"}) {
    const std::string text = read_text(std::filesystem::path(PELLUCOR_TEST_DATA) / file);
    auto reader = pellucor::pgn::PgnReader::borrowing(text);
    for (;;) {
      auto item = pellucor::pgn::stream_pgn_games(reader);
      if (auto* game = std::get_if<ParsedGame>(&item)) {
        if (!game->tags.contains("FEN") && game->plies >= 20) games.push_back(std::move(*game));
      } else if (!std::holds_alternative<pellucor::pgn::RefusedPgnGame>(item)) {
        break;
      }
    }
  }
  return games;
}

// One copy: the base game's moves and up to eight seeded random legal moves after them. The
// final position goes to `final_fen` only when all eight were played: a base game that ends in
// mate has no random tail, and its final position is shared by every copy of it.
std::string copy_pgn(const ParsedGame& base, std::size_t copy, std::mt19937_64& random,
                     std::string* final_fen) {
  chess::Position position;
  std::vector<std::string> sans;
  for (const auto& san : base.moves) {
    auto move = chess::read_san(position, san);
    if (!move) break;
    sans.push_back(chess::write_san(position, *move));
    position.play(*move);
  }
  int extra = 0;
  for (; extra < 8; ++extra) {
    auto moves = position.legal_moves();
    if (moves.empty()) break;
    const auto move = moves[random() % moves.size()];
    sans.push_back(chess::write_san(position, move));
    position.play(move);
  }
  if (final_fen && extra == 8) *final_fen = chess::write_fen(position);
  static constexpr std::array<const char*, 3> kResults{"1-0", "1/2-1/2", "0-1"};
  const char* result = kResults[copy % 3];
  std::string pgn = "[White \"Player " + std::to_string(copy % 997) + "\"]\n[Black \"Rival " +
                    std::to_string(copy % 991) + "\"]\n[Date \"" +
                    std::to_string(1990 + copy % 30) + ".0" + std::to_string(1 + copy % 9) + ".1" +
                    std::to_string(copy % 9) + "\"]\n[WhiteElo \"" +
                    std::to_string(1500 + copy % 1200) + "\"]\n[Result \"" + result + "\"]\n\n";
  for (std::size_t i = 0; i < sans.size(); ++i) {
    if (i % 2 == 0) pgn += std::to_string(i / 2 + 1) + ". ";
    pgn += sans[i] + ' ';
  }
  pgn += result;
  pgn += '\n';
  return pgn;
}

std::int64_t database_bytes(Connection& db) {
  return *db.query_int("PRAGMA page_count") * *db.query_int("PRAGMA page_size");
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};
Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.5), at(0.99)};
}

pellucor::explorer::ExplorerQuery query_for(const std::string& fen) {
  pellucor::explorer::ExplorerQuery query;
  query.fen = fen;
  return query;
}

void time_queries(Connection& db, const std::vector<std::pair<std::string, std::string>>& fens,
                  const char* setting) {
  for (const auto& [name, fen] : fens) {
    const auto query = query_for(fen);
    std::vector<double> cold;
    for (int i = 0; i < 15; ++i) {
      pellucor::explorer::ExplorerAnswerCache cache;
      const auto start = Clock::now();
      auto answer = pellucor::explorer::query_explorer(db, query, &cache);
      cold.push_back(ms_since(start));
      if (!answer) std::printf("query failed: %s\n", answer.error().message.c_str());
    }
    pellucor::explorer::ExplorerAnswerCache cache;
    (void)pellucor::explorer::query_explorer(db, query, &cache);
    std::vector<double> warm;
    std::int64_t total = 0;
    for (int i = 0; i < 500; ++i) {
      const auto start = Clock::now();
      auto answer = pellucor::explorer::query_explorer(db, query, &cache);
      warm.push_back(ms_since(start));
      total = (*answer)["total"].get<std::int64_t>();
    }
    const auto c = percentiles(cold);
    const auto w = percentiles(warm);
    std::printf(
        "%-28s %-14s games %7lld  cold p50 %9.3f ms p99 %9.3f ms  warm p50 %7.4f ms p99 %7.4f ms\n",
        setting, name.c_str(), static_cast<long long>(total), c.p50, c.p99, w.p50, w.p99);
  }
}

// The three statements of a query as the sqlite3 shell runs them, timed by its own timer.
void bare_sql(const std::filesystem::path& file,
              const std::vector<std::pair<std::string, std::string>>& fens) {
  const std::string matched =
      "WITH matched AS (SELECT i.* FROM explorer_games i JOIN games g ON g.id=i.game_id AND "
      "g.revision=i.revision JOIN explorer_positions p ON p.game_id=i.game_id AND "
      "p.position=:key AND p.uci='' WHERE i.status='ready' AND (:collection='' OR EXISTS(SELECT "
      "1 FROM memberships c WHERE c.game_id=i.game_id AND c.collection_id=:collection)) AND "
      "(:player='' OR (:color IN('','either','white') AND instr(i.white_key,:player)>0) OR "
      "(:color IN('','either','black') AND instr(i.black_key,:player)>0)) AND (:from='' OR "
      "i.played_date>=:from) AND (:to='' OR i.played_date<=:to) AND (:wmin IS NULL OR "
      "i.white_elo>=:wmin) AND (:wmax IS NULL OR i.white_elo<=:wmax) AND (:bmin IS NULL OR "
      "i.black_elo>=:bmin) AND (:bmax IS NULL OR i.black_elo<=:bmax)) ";
  const std::string counts =
      "count(*),coalesce(sum(result='1-0'),0),coalesce(sum(result='1/2-1/2'),0),coalesce(sum("
      "result='0-1'),0)";
  for (const auto& [name, fen] : fens) {
    auto position = pellucor::explorer::parse_explorer_fen(fen);
    const std::string key = pellucor::explorer::explorer_position_key(*position);
    std::string script = ".timer on\n.output /dev/null\n";
    for (const char* p : {":collection", ":player", ":color", ":from", ":to", ":after", ":uci"}) {
      script += std::string(".parameter set ") + p + " \"''\"\n";
    }
    for (const char* p : {":wmin", ":wmax", ":bmin", ":bmax"}) {
      script += std::string(".parameter set ") + p + " NULL\n";
    }
    script += ".parameter set :key \"'" + key + "'\"\n.parameter set :limit 11\n";
    for (int round = 0; round < 6; ++round) {
      script += matched + "SELECT " + counts +
                ",coalesce(sum(white IS NULL),0),coalesce(sum(black IS NULL),0),coalesce(sum("
                "played_date IS NULL),0),coalesce(sum(white_elo IS NULL),0),coalesce(sum(black_"
                "elo IS NULL),0) FROM matched;\n";
      script += matched + "SELECT m.uci,m.san," + counts +
                " FROM matched i JOIN explorer_positions m ON m.game_id=i.game_id AND "
                "m.position=:key AND m.uci<>'' GROUP BY m.uci,m.san ORDER BY count(*) "
                "DESC,m.san;\n";
      script += matched +
                "SELECT game_id,white,black,result,played_date,white_elo,black_elo,revision FROM "
                "matched WHERE game_id>:after AND (:uci='' OR EXISTS(SELECT 1 FROM "
                "explorer_positions m WHERE m.game_id=matched.game_id AND m.position=:key AND "
                "m.uci=:uci)) ORDER BY game_id LIMIT :limit;\n";
    }
    const auto script_path = file.parent_path() / "bare.sql";
    std::ofstream(script_path) << script;
    const std::string command =
        "sqlite3 -bail '" + file.string() + "' < '" + script_path.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::vector<double> totals;
    double sum = 0;
    int statements = 0;
    char line[512];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
      double real = 0;
      if (std::sscanf(line, "Run Time: real %lf", &real) == 1) {
        sum += real * 1000.0;
        if (++statements % 3 == 0) {
          totals.push_back(sum);
          sum = 0;
        }
      } else {
        std::printf("sqlite3: %s", line);
      }
    }
    if (pipe) ::pclose(pipe);
    if (totals.empty()) continue;
    const double first = totals.front();
    totals.erase(totals.begin());
    const auto p = percentiles(totals);
    std::printf("%-28s %-14s first %9.3f ms  then p50 %9.3f ms p99 %9.3f ms\n", "sqlite3 shell",
                name.c_str(), first, p.p50, p.p99);
  }
}

// Stores `count` games and indexes them with the worker's steps; the rare position's FEN goes
// to `rare_fen`.
bool build_archive(Connection& db, std::size_t count, const char* pragmas, std::string& rare_fen) {
  const auto bases = base_games();
  std::printf("%zu base games; building %zu games\n", bases.size(), count);
  std::mt19937_64 random(7);
  std::uint64_t plies = 0;
  auto start = Clock::now();
  (void)db.execute("BEGIN");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string pgn = copy_pgn(bases[i % bases.size()], i, random,
                                     i >= count / 2 && rare_fen.empty() ? &rare_fen : nullptr);
    auto parsed = pellucor::pgn::parse_pgn_games(pgn);
    if (!parsed) {
      std::printf("game %zu: %s\n", i, parsed.error().message.c_str());
      return false;
    }
    plies += parsed->front().plies;
    auto pairs = pellucor::archive::document_from_parsed_game(std::move(*parsed));
    auto payload = pellucor::archive::encode_game_payload(pairs[0].first, pairs[0].second);
    const std::string id = std::to_string(100000000 + i);
    auto game = db.prepare("INSERT INTO games VALUES(?1,1,0,0,?2,?1)");
    auto moves = db.prepare("INSERT INTO game_payloads VALUES(?1,?2,NULL)");
    if (!game->bind(1, id) || !game->bind(2, payload->document_json) || !game->run() ||
        !moves->bind(1, id) || !moves->bind_blob(2, payload->moves_blob) || !moves->run()) {
      std::printf("insert failed\n");
      return false;
    }
    if (i % 5000 == 4999) {
      (void)db.execute("COMMIT");
      (void)db.execute("BEGIN");
    }
  }
  (void)db.execute("COMMIT");
  std::printf("stored %zu games (%.1f plies each) in %.1f s\n", count,
              static_cast<double>(plies) / static_cast<double>(count), ms_since(start) / 1000);

  const auto bytes_before = database_bytes(db);
  start = Clock::now();
  std::size_t indexed = 0;
  // As the worker runs a backlog: its connection settings from the first game, undone (the log
  // checkpointed and truncated) once the queue is empty.
  const auto settings = pellucor::explorer::begin_backlog_settings(db);
  if (!settings) {
    std::printf("backlog settings failed\n");
    return false;
  }
  // An optional third argument: pragmas run before indexing, over the worker's settings (to
  // compare page-cache sizes and checkpoint intervals).
  if (pragmas != nullptr) (void)db.execute(pragmas);
  for (;;) {
    auto taken = pellucor::explorer::take_next_explorer_game(db);
    if (!taken || !*taken) break;
    auto parsed = pellucor::explorer::parse_queued_game(**taken);
    if (!pellucor::explorer::write_indexed_game(db, **taken, parsed)) {
      std::printf("write failed\n");
      return false;
    }
    ++indexed;
  }
  if (!pellucor::explorer::end_backlog_settings(db, *settings)) {
    std::printf("backlog settings not undone\n");
    return false;
  }
  const double seconds = ms_since(start) / 1000;
  const auto bytes_after = database_bytes(db);
  std::printf("indexed %zu games in %.1f s: %.0f games/s (one thread, the worker's write step)\n",
              indexed, seconds, static_cast<double>(indexed) / seconds);
  std::printf("database %.1f MB: %.0f bytes per game, of which the explorer %.0f\n",
              static_cast<double>(bytes_after) / 1e6,
              static_cast<double>(bytes_after) / static_cast<double>(count),
              static_cast<double>(bytes_after - bytes_before) / static_cast<double>(count));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
  std::filesystem::path folder = argc > 2 ? std::filesystem::path(argv[2])
                                          : std::filesystem::temp_directory_path() /
                                                ("explorer-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "archive.sqlite3";
  const auto rare_file = folder / "rare.fen";
  const bool reuse = std::filesystem::exists(file) && std::filesystem::exists(rare_file);
  if (!reuse) std::filesystem::remove(file);

  auto opened = pellucor::archive_service::open_archive_database(file);
  if (!opened) {
    std::printf("open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  auto locked = opened->connection->lock();
  Connection& db = locked->connection();

  std::string rare_fen;
  if (reuse) {
    std::getline(std::ifstream(rare_file), rare_fen);
    std::printf("timing the indexed archive in %s again\n", file.string().c_str());
  } else {
    if (!build_archive(db, count, argc > 3 ? argv[3] : nullptr, rare_fen)) return 1;
    std::ofstream(rare_file) << rare_fen << '\n';
  }

  const std::vector<std::pair<std::string, std::string>> fens{
      {"start", std::string(chess::kInitialFen)},
      {"e4 e5 Nf3", "rnbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 1 2"},
      {"rare", rare_fen}};
  struct Setting {
    const char* name;
    const char* pragmas;
  };
  const std::vector<Setting> settings{
      {"default cache 2 MB, no mmap", "PRAGMA cache_size=-2000;PRAGMA mmap_size=0;"},
      {"cache 64 MB, no mmap", "PRAGMA cache_size=-65536;PRAGMA mmap_size=0;"},
      {"cache 2 MB, mmap 1 GB", "PRAGMA cache_size=-2000;PRAGMA mmap_size=1073741824;"},
      {"cache 64 MB, mmap 1 GB", "PRAGMA cache_size=-65536;PRAGMA mmap_size=1073741824;"},
  };
  const auto analysed =
      pellucor::archive::analysed_rows(db, "explorer_games", "explorer_status_counts");
  if (analysed && !*analysed) time_queries(db, fens, "no statistics, cache 2 MB");
  const auto refresh_start = Clock::now();
  const auto refreshed = pellucor::explorer::refresh_explorer_statistics(db);
  std::printf("statistics refresh: %s in %.1f ms\n",
              !refreshed ? "failed" : (*refreshed ? "analysed" : "up to date"),
              ms_since(refresh_start));
  for (const auto& setting : settings) {
    (void)db.execute(setting.pragmas);
    time_queries(db, fens, setting.name);
  }
  bare_sql(file, fens);
  if (argc <= 2) std::filesystem::remove_all(folder);
  return 0;
}
