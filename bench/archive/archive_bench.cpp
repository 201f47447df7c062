// Throughput of a complete game import (preparation and commit, in requests of 1000 games) into a
// new archive file, beside Debian's Scid importing the same PGN file into a new Scid 4 database,
// and the latency (p50, p99) of a first-page search and a `white=` search over 100,000 games.
//
// The corpus is every game of Flohr's collection and of the PGN folder of tests/data that the
// archive accepts, repeated with a distinct Round tag per copy so that no two games are
// duplicates. Prints the figures; no assertions.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/collections.hpp"
#include "archive/handle.hpp"
#include "archive/import.hpp"
#include "archive/search.hpp"
#include "archive/sqlite.hpp"
#include "archive_service/read_models.hpp"
#include "corpus/game_corpus.hpp"
#include "library/cache.hpp"
#include "library/query.hpp"
#include "opening_classification/eco_tables.hpp"
#include "pgn/reader.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pellucor::pgn::ParsedGame;

constexpr std::size_t kImportGames = 10000;
constexpr std::size_t kSearchGames = 100000;
constexpr std::size_t kRequestGames = 1000;
constexpr int kSearchRuns = 200;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ImportRun {
  double seconds = 0;
  double prepare_seconds = 0;
  double reading_seconds = 0;  // the PGN reading alone, timed on the side (not in `seconds`)
  std::uint64_t imported = 0;
};

// With `time_reading`, each request is also read alone (outside the import's time) to show what
// the PGN reading costs within the preparation.
ImportRun import_all(pellucor::archive::ArchiveHandle& handle,
                     const std::vector<std::string>& games, bool time_reading = false) {
  ImportRun run;
  const auto start = Clock::now();
  for (std::size_t first = 0; first < games.size(); first += kRequestGames) {
    std::string request;
    for (std::size_t i = first; i < std::min(games.size(), first + kRequestGames); ++i) {
      request += games[i];
    }
    if (time_reading) {
      const auto reading_start = Clock::now();
      if (!pellucor::pgn::parse_pgn_games(request)) std::exit(1);
      run.reading_seconds += seconds_since(reading_start);
    }
    const auto prepare_start = Clock::now();
    auto prepared = pellucor::archive::prepare_pgn_games(
        request, pellucor::archive_service::archive_read_models());
    run.prepare_seconds += seconds_since(prepare_start);
    if (!prepared) {
      std::fprintf(stderr, "prepare failed: %s\n", prepared.error().message.c_str());
      std::exit(1);
    }
    auto lock = handle.connection->lock();
    auto answer =
        pellucor::archive::commit_import(lock->connection(), *prepared, std::nullopt,
                                         pellucor::archive_service::archive_read_models());
    if (!answer) {
      std::fprintf(stderr, "commit failed: %s\n", answer.error().message.c_str());
      std::exit(1);
    }
    run.imported += (*answer)["imported"].get<std::uint64_t>();
  }
  run.seconds = seconds_since(start) - run.reading_seconds;
  return run;
}

// Scid's own import time (measured inside tkscid) of `pgn` into a new database, in seconds.
double scid_import_seconds(const fs::path& work, const fs::path& pgn, std::uint64_t& games) {
  const fs::path script = work / "import.tcl";
  std::ofstream(script) << "set base [sc_base create " << (work / "scid").string() << "]\n"
                        << "set t0 [clock microseconds]\n"
                        << "sc_base import $base " << pgn.string() << "\n"
                        << "set t1 [clock microseconds]\n"
                        << "puts \"[expr {$t1-$t0}] [sc_base numGames $base]\"\n"
                        << "sc_base close $base\nexit\n";
  const std::string command = "/usr/games/tkscid " + script.string() + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  unsigned long long micros = 0;
  unsigned long long count = 0;
  if (std::fscanf(pipe, "%llu %llu", &micros, &count) != 2) micros = 0;
  ::pclose(pipe);
  games = count;
  return static_cast<double>(micros) / 1e6;
}

struct Latency {
  double p50_ms = 0;
  double p99_ms = 0;
};

Latency search_latency(pellucor::archive::ArchiveHandle& handle,
                       const pellucor::archive::GamesQuery& query) {
  std::vector<double> times;
  for (int i = 0; i < kSearchRuns; ++i) {
    auto lock = handle.connection->lock();
    const auto start = Clock::now();
    auto answer = pellucor::archive::search_games(lock->connection(), query);
    times.push_back(seconds_since(start) * 1000);
    if (!answer) {
      std::fprintf(stderr, "search failed: %s\n", answer.error().message.c_str());
      std::exit(1);
    }
  }
  std::sort(times.begin(), times.end());
  return Latency{times[times.size() / 2], times[times.size() * 99 / 100]};
}

// ARCHIVE_BENCH_LIBRARY_RUNS=<n> shortens the library measurements (for profiling).
int library_runs() {
  const char* runs = std::getenv("ARCHIVE_BENCH_LIBRARY_RUNS");
  return runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : kSearchRuns;
}

// The library query on the same archive: a warm query (answered from the cache), a cold first
// page with facets, a cold filtered query and a cold category (the cache emptied before each run).
Latency library_latency(pellucor::archive::ArchiveHandle& handle,
                        const pellucor::library::LibraryQuery& query, bool cold) {
  std::vector<double> times;
  // The library route keeps one memo of parsed answers for its archive.
  pellucor::library::ParsedAnswers parsed;
  for (int i = 0; i < library_runs(); ++i) {
    auto lock = handle.connection->lock();
    auto& connection = lock->connection();
    if (cold) {
      auto transaction = pellucor::archive::Transaction::begin(connection);
      if (!transaction || !pellucor::library::invalidate_query_cache(connection) ||
          !transaction->commit()) {
        std::fprintf(stderr, "could not empty the library cache\n");
        std::exit(1);
      }
    }
    const auto start = Clock::now();
    auto answer = pellucor::library::query_library(connection, query, &parsed);
    times.push_back(seconds_since(start) * 1000);
    if (!answer) {
      std::fprintf(stderr, "library query failed: %s\n", answer.error().message.c_str());
      std::exit(1);
    }
  }
  std::sort(times.begin(), times.end());
  return Latency{times[times.size() / 2], times[times.size() * 99 / 100]};
}

// What the sqlite3 shell reports (".timer on") for a full count of the cards, in ms.
double shell_count_ms(const fs::path& database) {
  // The shell reports its timer only for statements read from its input.
  const std::string command =
      "printf '.timer on\\nSELECT count(*) FROM library_cards;\\n' | sqlite3 '" +
      database.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return 0;
  char line[512];
  double real = 0;
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    (void)std::sscanf(line, "Run Time: real %lf", &real);
  }
  return real * 1000;
}

// The search and library latencies over 100,000 games in the archive file `database`.
int search_and_library(const std::vector<ParsedGame>& sources, const fs::path& database) {
  // Search over 100,000 games.
  auto search_archive = pellucor::archive_service::open_archive_database(database);
  if (!search_archive) return 1;
  std::int64_t present = 0;
  {
    auto lock = search_archive->connection->lock();
    present = lock->connection().query_int("SELECT count(*) FROM games").value_or(0);
  }
  if (present < static_cast<std::int64_t>(kSearchGames)) {
    const auto many = pellucor::bench::distinct_game_texts(sources, kSearchGames);
    const ImportRun filled = import_all(*search_archive, many);
    std::printf("search archive: %llu games imported in %.1f s\n",
                static_cast<unsigned long long>(filled.imported), filled.seconds);
  } else {
    std::printf("search archive: %lld games already in %s\n", static_cast<long long>(present),
                database.c_str());
  }
  const Latency first_page = search_latency(*search_archive, {});
  pellucor::archive::GamesQuery by_white;
  by_white.white = "euwe";
  const Latency white = search_latency(*search_archive, by_white);
  std::printf("first-page search (50 games): p50 %.2f ms, p99 %.2f ms\n", first_page.p50_ms,
              first_page.p99_ms);
  std::printf("white=euwe search:            p50 %.2f ms, p99 %.2f ms\n", white.p50_ms,
              white.p99_ms);

  pellucor::library::LibraryQuery unfiltered;
  (void)library_latency(*search_archive, unfiltered, true);  // the dirty cards are rebuilt once
  const Latency warm = library_latency(*search_archive, unfiltered, false);
  const Latency cold = library_latency(*search_archive, unfiltered, true);
  pellucor::library::LibraryQuery filtered;
  filtered.search = "euwe";
  const Latency cold_filtered = library_latency(*search_archive, filtered, true);
  // A category's facets come from one pass over the cards rather than from the indexes (every
  // card of this archive is imported).
  pellucor::library::LibraryQuery category;
  category.category = "imported";
  const Latency cold_category = library_latency(*search_archive, category, true);
  std::vector<double> scans;
  for (int i = 0; i < 20; ++i) scans.push_back(shell_count_ms(database));
  std::sort(scans.begin(), scans.end());
  const double scan = scans[scans.size() / 2];
  std::printf("library warm query:                 p50 %.3f ms, p99 %.3f ms\n", warm.p50_ms,
              warm.p99_ms);
  std::printf("library cold first page + facets:   p50 %.2f ms, p99 %.2f ms\n", cold.p50_ms,
              cold.p99_ms);
  std::printf("library cold search=euwe:           p50 %.2f ms, p99 %.2f ms\n",
              cold_filtered.p50_ms, cold_filtered.p99_ms);
  std::printf("library cold category=imported:     p50 %.2f ms, p99 %.2f ms\n",
              cold_category.p50_ms, cold_category.p99_ms);
  std::printf(
      "sqlite3 shell count(*) of the cards: %.2f ms (median of 20; targets: warm < %.2f ms, "
      "cold with facets < %.1f ms)\n",
      scan, scan / 10, scan * 10);

  return 0;
}
}  // namespace

int main() {
  const fs::path data(PELLUCOR_TEST_DATA);
  (void)pellucor::opening_classification::eco_position_table();
  (void)pellucor::opening_classification::eco_name_table();

  const std::vector<ParsedGame> sources = pellucor::bench::corpus_source_games(data);
  const fs::path work =
      fs::temp_directory_path() / ("pellucor-archive-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  // ARCHIVE_BENCH_LIBRARY=<file> measures only the search and library part, on that archive
  // file: filled once with the 100,000 games when it has fewer, then kept for the next run.
  const char* kept_archive = std::getenv("ARCHIVE_BENCH_LIBRARY");
  if (kept_archive != nullptr) {
    const int status = search_and_library(sources, fs::path(kept_archive));
    fs::remove_all(work);
    return status;
  }

  const auto games = pellucor::bench::distinct_game_texts(sources, kImportGames);
  const fs::path pgn = work / "import.pgn";
  {
    std::ofstream out(pgn, std::ios::binary);
    for (const std::string& game : games) out << game;
  }
  std::printf("corpus: %zu source games, %zu distinct games, %.1f MB of PGN\n", sources.size(),
              games.size(), static_cast<double>(fs::file_size(pgn)) / 1e6);

  auto handle = pellucor::archive_service::open_archive_database(work / "import.sqlite3");
  if (!handle) {
    std::fprintf(stderr, "open failed: %s\n", handle.error().message.c_str());
    return 1;
  }
  const ImportRun ours = import_all(*handle, games, true);
  std::uint64_t scid_games = 0;
  const double scid = scid_import_seconds(work, pgn, scid_games);
  const double our_rate = static_cast<double>(ours.imported) / ours.seconds;
  const double scid_rate = scid > 0 ? static_cast<double>(scid_games) / scid : 0;
  std::printf("import (prepare+commit, %zu-game requests): %llu games in %.2f s = %.0f games/s\n",
              kRequestGames, static_cast<unsigned long long>(ours.imported), ours.seconds,
              our_rate);
  std::printf("  of which preparation %.2f s, commit %.2f s\n", ours.prepare_seconds,
              ours.seconds - ours.prepare_seconds);
  std::printf("  (PGN reading alone, timed apart: %.2f s of the preparation)\n",
              ours.reading_seconds);
  std::printf("scid sc_base import:                        %llu games in %.2f s = %.0f games/s\n",
              static_cast<unsigned long long>(scid_games), scid, scid_rate);
  if (scid_rate > 0)
    std::printf("ratio: %.2f of Scid's rate (target >= 0.25)\n", our_rate / scid_rate);

  // ARCHIVE_BENCH_IMPORT_ONLY=1 skips the minutes that filling the search archive takes.
  if (std::getenv("ARCHIVE_BENCH_IMPORT_ONLY") != nullptr) {
    fs::remove_all(work);
    return 0;
  }
  const int status = search_and_library(sources, work / "search.sqlite3");
  fs::remove_all(work);
  return status;
}
