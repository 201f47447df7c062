// Benchmarks of the chess library: perft nodes per second from the start position and Kiwipete,
// beside Stockfish's `go perft` at the same depth on the same machine (timed from the command to
// its answer in a running Stockfish), and SAN parse-and-play over a real game file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chess/fen.hpp"
#include "chess/san.hpp"

// Declared so that posix_spawn can hand the benchmark's own environment to the child process.
extern char** environ;

namespace {

// posix_spawn, unlike posix_spawnp, does not search PATH, so this must be the full path of the
// executable.
constexpr const char* kStockfish = "/usr/games/stockfish";
constexpr const char* kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* kKiwipete =
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";
// Built by string-literal concatenation, so PELLUCOR_TEST_DATA must expand to a string literal.
constexpr const char* kGameFile = PELLUCOR_TEST_DATA "/pgn/npm/chess.js-benchmark.pgn";

// The FEN is parsed once, outside the timed loop, so only perft is measured. Nodes add up over all
// iterations, and kIsRate divides the total by the elapsed time. For example, 3 iterations of N
// nodes each in 0.5 s report 6N nodes per second.
void perft(benchmark::State& state, const char* fen, int depth) {
  auto pos = chess::read_fen(fen);
  if (!pos) {
    state.SkipWithError("bad FEN");
    return;
  }
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    std::uint64_t n = pos->perft(depth);
    // Keeps the count observable so that the perft call cannot be dropped as unused.
    benchmark::DoNotOptimize(n);
    nodes += n;
  }
  state.counters["nodes_per_second"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
}

// A Stockfish process driven over pipes, so that a perft is timed from the "go perft" line to
// its "Nodes searched" answer, without the process start-up.
class Stockfish {
 public:
  // Two pipes are made. The read end of `in` becomes the child's stdin (fd 0) and the write end of
  // `out` becomes its stdout (fd 1). O_CLOEXEC closes the original descriptors in the child at
  // exec. Only the dup2 copies, which do not carry the flag, survive, so the child holds no end of
  // its own pipes.
  Stockfish() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(kStockfish), nullptr};
    int rc = posix_spawn(&pid_, kStockfish, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. Once the child exits, nothing holds the write end of
    // `out`, so read on from_ returns 0 instead of blocking.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // A failed spawn leaves ok() false, but the descriptors are kept so the destructor still
    // closes them.
    if (rc != 0) pid_ = 0;
  }
  // Asks the engine to quit, then closes its stdin so it also sees end of input, and reaps it with
  // waitpid so no zombie is left.
  ~Stockfish() {
    if (pid_) {
      send("quit\n");
      close(to_);
      int status = 0;
      waitpid(pid_, &status, 0);
    } else {
      close(to_);
    }
    close(from_);
  }
  bool ok() const { return pid_ != 0; }
  void send(const std::string& text) {
    // A failed write shows up as the end of the output in wait_for.
    if (write(to_, text.data(), text.size()) < 0) write_failed_ = true;
  }
  // Reads lines until one starts with `prefix`; false at the end of the output.
  bool wait_for(const std::string& prefix) {
    // Whole lines are taken off the front of buffer_, and non-matching lines are dropped. A
    // partial line waits in buffer_ until more is read. A line shorter than the prefix brings its
    // newline into the compared span, so it does not match a prefix without a newline.
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        bool found = buffer_.compare(0, prefix.size(), prefix) == 0;
        buffer_.erase(0, nl + 1);
        if (found) return true;
        continue;
      }
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof chunk);
      // A return of 0 (the child closed its stdout) or -1 (error) ends the wait with false. Text
      // after the last newline is then never matched.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  bool write_failed_ = false;
};

// The engine's own node count is never read. Each iteration is credited with the library's perft
// count for the same FEN and depth, computed once before timing. The rate is total nodes over the
// summed measured seconds, so start-up and the handshake stay out of it.
void stockfish_perft(benchmark::State& state, const char* fen, int depth) {
  auto pos = chess::read_fen(fen);
  Stockfish engine;
  if (!pos || !engine.ok()) {
    state.SkipWithError("Stockfish or FEN unavailable");
    return;
  }
  // wait_for skips every line before "readyok", so the id, option and uciok lines are skipped too.
  engine.send("uci\nisready\n");
  if (!engine.wait_for("readyok")) {
    state.SkipWithError("Stockfish does not answer");
    return;
  }
  std::uint64_t nodes_per_run = pos->perft(depth);
  double seconds = 0;
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The clock starts before the write, so each measured time covers sending the command, the
    // search, and reading up to the summary line.
    engine.send(std::string("position fen ") + fen + "\ngo perft " + std::to_string(depth) + "\n");
    // Lines printed before the summary line are skipped by wait_for.
    if (!engine.wait_for("Nodes searched")) {
      state.SkipWithError("Stockfish stopped");
      return;
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    nodes += nodes_per_run;
  }
  state.counters["nodes_per_second"] = static_cast<double>(nodes) / seconds;
}

// The SAN tokens of every game's movetext: tags, comments, variations, move numbers, glyphs
// and results left out.
std::vector<std::vector<std::string>> load_games(const char* path) {
  // A file that cannot be opened gives empty text, and so no games.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  std::vector<std::vector<std::string>> games;
  std::vector<std::string> current;
  // The depths persist across lines, so comments and variations may span several lines.
  int braces = 0, parens = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A tag line outside a comment closes the game being gathered. Only the first tag of each game
    // pushes anything, since `current` is empty for the tags after it.
    if (braces == 0 && !line.empty() && line[0] == '[') {
      if (!current.empty()) games.push_back(std::move(current));
      current.clear();
      continue;
    }
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      // The depth is updated before the test. A one-word comment such as "{x}" is skipped and
      // leaves the depth at 0.
      for (char c : w) braces += (c == '{') - (c == '}');
      if (w.find('{') != std::string::npos || w.find('}') != std::string::npos || braces > 0) {
        continue;
      }
      for (char c : w) parens += (c == '(') - (c == ')');
      // A word holding ')' is skipped even when it brings the depth back to 0.
      if (parens > 0 || w.find(')') != std::string::npos) continue;
      // Move numbers are cut off at the last dot: "12." becomes "" (skipped), "1.e4" becomes "e4",
      // and "12...Nf3" becomes "Nf3".
      std::size_t dot = w.find_last_of('.');
      if (dot != std::string::npos) w = w.substr(dot + 1);
      if (w.empty() || w[0] == '$' || w == "*" || w == "1-0" || w == "0-1" || w == "1/2-1/2") {
        continue;
      }
      current.push_back(w);
    }
  }
  if (!current.empty()) games.push_back(std::move(current));
  return games;
}

// Every pass replays each game from a default-constructed Position. Only moves read_san accepts
// are counted, and a game stops at its first rejected token. moves_per_pass is the total over
// iterations, which shows how much of the file is actually played.
void san_parse_and_play(benchmark::State& state) {
  auto games = load_games(kGameFile);
  if (games.empty()) {
    state.SkipWithError("no games in the game file");
    return;
  }
  std::uint64_t moves = 0;
  for (auto _ : state) {
    for (const auto& game : games) {
      chess::Position pos;
      for (const auto& token : game) {
        auto move = chess::read_san(pos, token);
        if (!move) break;  // a result or annotation the simple splitter kept
        pos.play(*move);
        ++moves;
      }
      benchmark::DoNotOptimize(pos);
    }
  }
  state.counters["moves_per_second"] =
      benchmark::Counter(static_cast<double>(moves), benchmark::Counter::kIsRate);
  state.counters["moves_per_pass"] =
      static_cast<double>(moves) / static_cast<double>(state.iterations());
}

// Per move this times read_san, write_san and write_fen on the position before the move, plus
// play. An empty game file is not skipped; it simply reports zero moves.
void san_write(benchmark::State& state) {
  auto games = load_games(kGameFile);
  std::uint64_t moves = 0;
  for (auto _ : state) {
    for (const auto& game : games) {
      chess::Position pos;
      for (const auto& token : game) {
        auto move = chess::read_san(pos, token);
        if (!move) break;
        benchmark::DoNotOptimize(chess::write_san(pos, *move));
        benchmark::DoNotOptimize(chess::write_fen(pos));
        pos.play(*move);
        ++moves;
      }
    }
  }
  state.counters["moves_per_second"] =
      benchmark::Counter(static_cast<double>(moves), benchmark::Counter::kIsRate);
}

}  // namespace

// Wall-clock time on both sides, so that the two rates compare.
BENCHMARK_CAPTURE(perft, start_depth5, kStartFen, 5)->UseRealTime()->Unit(benchmark::kMillisecond);
// Manual time takes each iteration's time from SetIterationTime. The fixed iteration counts, 10 at
// the shallower depth and 3 at the deeper one, bound the run length.
BENCHMARK_CAPTURE(stockfish_perft, start_depth5, kStartFen, 5)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(perft, start_depth6, kStartFen, 6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stockfish_perft, start_depth6, kStartFen, 6)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(perft, kiwipete_depth4, kKiwipete, 4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stockfish_perft, kiwipete_depth4, kKiwipete, 4)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(perft, kiwipete_depth5, kKiwipete, 5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stockfish_perft, kiwipete_depth5, kKiwipete, 5)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(san_parse_and_play)->Unit(benchmark::kMillisecond);
BENCHMARK(san_write)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
