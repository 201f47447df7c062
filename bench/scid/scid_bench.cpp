// Games per second of decoding Scid game records and writing their PGN, against Debian's
// scidpgn exporting the same database. The database is made once with Debian's scid (tkscid)
// from the real PGN corpora in tests/data, imported ten times over (10,590 games).
//
//   scid_bench [Google Benchmark flags]
// BM_ScidReader decodes and writes every game in memory per iteration; BM_Scidpgn runs the
// whole scidpgn process (Tcl start-up, opening, export to /dev/null) per iteration. Both report
// games/s.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "scid/index.hpp"
#include "scid/name_base.hpp"
#include "scid/pgn_writer.hpp"

namespace fs = std::filesystem;

namespace {

// Number of times each PGN file is named on the tkscid command line, so the database holds that
// many copies of every game.
constexpr int kImports = 10;

// The Scid database read whole into memory: base path without extension, game file bytes, the
// index entries that fit inside the game file, and the name base. make_database fills it once
// before any benchmark runs; the benchmarks only read it.
struct Database {
  fs::path base;
  std::vector<std::uint8_t> games;
  std::vector<scid::IndexEntry> entries;
  scid::NameBase names;
};

// A function-local static, so make_database and both benchmarks share one instance.
Database& database() {
  static Database db;
  return db;
}

std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the command's exit code, or -1 when it did not exit normally.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command names the mkscid4 script, the base path, then the eight PGN files ten times over (80
// arguments). Returns false when tkscid fails, the index header or name file cannot be parsed, or
// no entry is kept.
bool make_database(const fs::path& work) {
  const fs::path data = PELLUCOR_TEST_DATA;
  Database& db = database();
  db.base = work / "bench";
  // Appends /usr/games so tkscid and the tools it calls are found there.
  std::string command = "PATH=$PATH:/usr/games tkscid ";
  command += (data / "scid4/mkscid4.tcl").string();
  command += ' ';
  command += db.base.string();
  for (int i = 0; i < kImports; ++i) {
    for (const char* pgn : {"npm/chess.js-benchmark.pgn", "chessalyzer/chessdotcom-headers.pgn",
                            "python-chess/kasparov-deep-blue-1997.pgn",
                            "npm/mliebelt-sampleGames.pgn", "pychess/mate_in_2.pgn",
                            "pychess/mate_in_3.pgn", "pychess/mate_in_4.pgn", "own/features.pgn"}) {
      command += ' ';
      command += (data / "pgn" / pgn).string();
    }
  }
  if (run(command + " > /dev/null") != 0) return false;
  const auto index = slurp(db.base.string() + ".si4");
  db.games = slurp(db.base.string() + ".sg4");
  const auto header = scid::parse_si4_header(index);
  auto names = scid::read_sn4_name_base(slurp(db.base.string() + ".sn4"));
  if (!header || !names) return false;
  db.names = std::move(*names);
  // Entry i starts at kSi4HeaderSize + i * kSi4EntrySize; entries whose offset plus length pass
  // the end of the game file are dropped, so every later slice of db.games stays inside it.
  for (std::uint32_t i = 0; i < header->game_count; ++i) {
    const auto e = scid::parse_index_entry(scid::Bytes(
        index.data() + scid::kSi4HeaderSize + i * scid::kSi4EntrySize, scid::kSi4EntrySize));
    if (e && e->offset + e->length <= db.games.size()) db.entries.push_back(*e);
  }
  return !db.entries.empty();
}

void BM_ScidReader(benchmark::State& state) {
  const Database& db = database();
  std::size_t written = 0;
  for (auto _ : state) {
    // Reset each iteration, so the counter reports the games written in the last pass only.
    written = 0;
    for (const auto& e : db.entries) {
      auto pgn =
          scid::build_scid_pgn(e, db.names, scid::Bytes(db.games.data() + e.offset, e.length));
      written += pgn ? 1 : 0;
      benchmark::DoNotOptimize(pgn);
    }
  }
  state.counters["games"] = static_cast<double>(db.entries.size());
  state.counters["written"] = static_cast<double>(written);
  // An iteration-invariant rate multiplies the entry count by the iterations and divides by the
  // real time, giving games per second.
  state.counters["games/s"] = benchmark::Counter(static_cast<double>(db.entries.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ScidReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Each iteration runs one whole scidpgn process; the first failure marks the benchmark as failed
// and ends its loop.
void BM_Scidpgn(benchmark::State& state) {
  const Database& db = database();
  const std::string command = "PATH=$PATH:/usr/games scidpgn " + db.base.string() + " > /dev/null";
  for (auto _ : state) {
    if (run(command) != 0) {
      state.SkipWithError("scidpgn failed");
      break;
    }
  }
  state.counters["games"] = static_cast<double>(db.entries.size());
  state.counters["games/s"] = benchmark::Counter(static_cast<double>(db.entries.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
// A child process: only wall time can be compared, so both benchmarks use it.
BENCHMARK(BM_Scidpgn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Named by process id so that two runs at once do not share a folder.
  const fs::path work = fs::temp_directory_path() / ("scid-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  // Made after Initialize and before any benchmark; if it fails, no benchmark runs and the exit
  // status is 1.
  const bool ready = make_database(work);
  if (ready) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } else {
    std::cerr << "could not make or read the benchmark database with tkscid\n";
  }
  // The error_code overload, so a failed clean-up does not throw and the exit status depends only
  // on the database.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return ready ? 0 : 1;
}
