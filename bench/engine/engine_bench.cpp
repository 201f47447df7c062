// The engine driver's costs: an engine's `info` line on its stdout turned into the protocol
// record (read, split, decoded, principal variation checked), with a scripted engine writing
// thousands of lines with 20-move principal variations; and, with Stockfish, the time from
// start to ready and from a cancel to the `cancelled` record.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "async/semaphore.hpp"
#include "engine/engine_process.hpp"
#include "engine/uci_handshake.hpp"
#include "engine/uci_search.hpp"

namespace {

namespace asio = boost::asio;
using namespace pellucor;
using Clock = std::chrono::steady_clock;

constexpr const char* kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr int kFloodLines = 20000;
// A legal 20-ply line from the initial position (a closed Ruy Lopez).
constexpr const char* kPv[] = {"e2e4", "e7e5", "g1f3", "b8c6", "f1b5", "a7a6", "b5a4",
                               "g8f6", "e1g1", "f8e7", "f1e1", "b7b5", "a4b3", "d7d6",
                               "c2c3", "e8g8", "h2h3", "c6a5", "b3c2", "c7c5"};

// Runs one coroutine on a fresh io_context until its work is done. get() rethrows any exception
// from the coroutine on the calling thread.
template <typename Body>
void run_io(Body body) {
  asio::io_context context;
  auto done = asio::co_spawn(context, body(context.get_executor()), asio::use_future);
  context.run();
  done.get();
}

host::EngineLimits limits() {
  host::EngineLimits l;
  l.handshake_ms = 5000;
  l.stop_ms = 1000;
  l.max_threads = 1;
  l.max_hash_mib = 16;
  return l;
}

host::EngineConfig flood_engine() {
  // The static initialiser builds the folder once, on the first call, and later calls reuse it.
  // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable buffer; a failure
  // aborts.
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "engine-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path dir = pattern;
    std::filesystem::copy_file(
        std::filesystem::path(PELLUCOR_SOURCE_DIR) / "tests/server/engine/scripts/fake_engine.py",
        dir / "fake_engine.py");
    // Gives the owner execute permission so the script can be run directly.
    std::filesystem::permissions(dir / "fake_engine.py", std::filesystem::perms::owner_all);
    std::string pv;
    // Builds a JSON list such as "e2e4", "e7e5", …; only the first entry has no leading comma.
    for (const char* move : kPv) pv += std::string(pv.empty() ? "\"" : ", \"") + move + "\"";
    // The config file is passed as the script's only argument.
    std::ofstream(dir / "flood.json")
        << "{\"flood\": {\"count\": " << kFloodLines << ", \"pv_moves\": [" << pv << "]}}";
    return dir;
  }();
  return host::EngineConfig{.id = "flood",
                            .label = "flood",
                            .executable = folder / "fake_engine.py",
                            .args = {(folder / "flood.json").string()},
                            .options = {}};
}

engine::SearchRequest search(std::string id, engine::SearchLimit limit) {
  return engine::SearchRequest{.search_id = std::move(id),
                               .position_id = "p",
                               .fen = kStartFen,
                               .moves = {},
                               .chess960 = false,
                               .new_game = false,
                               .options = {},
                               .limit = limit};
}

// Lines per second and CPU per line of the whole road (reader task and handler run on this
// thread, so the CPU time is the driver's own; the scripted engine runs in its own process).
void BM_InfoLineToRecord(benchmark::State& state) {
  // One slot. Each spawn takes it with an unchecked try_acquire and moves the permit into the
  // process, so the slot must be free before every spawn.
  auto slots = async::AsyncSemaphore::create(1);
  std::int64_t records = 0;
  for (auto _ : state) {
    // Spawn, handshake and search start are untimed. Timing resumes inside the coroutine just
    // before the read loop and pauses again before shutdown.
    state.PauseTiming();
    std::int64_t pv_moves = 0;
    run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      auto process = engine::spawn_engine_process(executor, flood_engine(), limits(),
                                                  std::move(*slots->try_acquire()), {});
      if (!process || !co_await engine::uci_handshake(*process)) std::abort();
      if (!co_await engine::start_search_now(*process, search("s", engine::DepthLimit{30}))) {
        std::abort();
      }
      state.ResumeTiming();
      for (;;) {
        engine::NextLine next =
            co_await engine::next_engine_line(*process, Clock::now() + std::chrono::seconds(30));
        // Any status other than a line, such as a missed 30-second deadline or end of output,
        // aborts the run.
        if (next.status != engine::NextLineStatus::line) std::abort();
        auto result = engine::handle_engine_line(*process, next.text);
        if (auto* info = std::get_if<engine::InfoMessage>(&result)) {
          ++records;
          pv_moves += static_cast<std::int64_t>(info->info.pv.size());
        } else if (result.index() != 0) {
          break;
        }
      }
      state.PauseTiming();
      co_await engine::shutdown_engine(*process);
    });
    // Every flood line must carry the full principal variation, e.g. 20000 × 20 = 400000 moves;
    // anything less aborts.
    if (pv_moves != static_cast<std::int64_t>(kFloodLines) * 20) std::abort();
    state.ResumeTiming();
  }
  // Counts info records over all iterations, so the report shows records per second.
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_InfoLineToRecord)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_StockfishOpenToReady(benchmark::State& state) {
  auto slots = async::AsyncSemaphore::create(1);
  host::EngineConfig config{
      .id = "sf", .label = "sf", .executable = "/usr/games/stockfish", .args = {}, .options = {}};
  for (auto _ : state) {
    run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      // Only spawn and handshake are timed; shutdown runs with timing paused.
      auto process = engine::spawn_engine_process(executor, config, limits(),
                                                  std::move(*slots->try_acquire()), {});
      if (!process || !co_await engine::uci_handshake(*process)) std::abort();
      state.PauseTiming();
      co_await engine::shutdown_engine(*process);
      state.ResumeTiming();
    });
  }
}
BENCHMARK(BM_StockfishOpenToReady)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_StockfishCancelToCancelled(benchmark::State& state) {
  auto slots = async::AsyncSemaphore::create(1);
  host::EngineConfig config{
      .id = "sf", .label = "sf", .executable = "/usr/games/stockfish", .args = {}, .options = {}};
  // One process serves all iterations: the benchmark loop runs inside the coroutine, so the
  // handshake happens only once.
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto process = engine::spawn_engine_process(executor, config, limits(),
                                                std::move(*slots->try_acquire()), {});
    if (!process || !co_await engine::uci_handshake(*process)) std::abort();
    int searches = 0;
    for (auto _ : state) {
      state.PauseTiming();
      // Gives each search a fresh id: s1, s2, and so on.
      auto id = "s" + std::to_string(++searches);
      if (!co_await engine::start_search_now(*process, search(id, engine::InfiniteLimit{}))) {
        std::abort();
      }
      // Let the search run a little, taking its analysis.
      const auto until = Clock::now() + std::chrono::milliseconds(100);
      // Lines read during this untimed pause are passed to the handler so the driver's state keeps
      // up with the search.
      while (Clock::now() < until) {
        auto next = co_await engine::next_engine_line(*process, until);
        if (next.status == engine::NextLineStatus::line) {
          (void)engine::handle_engine_line(*process, next.text);
        }
      }
      state.ResumeTiming();
      // The timed part runs from marking the search cancelled and sending stop until a
      // CancelledMessage comes back; lines before it are handled and passed over.
      process->active_search->cancelled = true;
      if (!co_await engine::write_uci_command(*process, "stop")) std::abort();
      for (;;) {
        auto next =
            co_await engine::next_engine_line(*process, Clock::now() + std::chrono::seconds(5));
        // Each line must arrive within 5 seconds, or the run aborts.
        if (next.status != engine::NextLineStatus::line) std::abort();
        auto result = engine::handle_engine_line(*process, next.text);
        if (std::holds_alternative<engine::CancelledMessage>(result)) break;
      }
    }
    co_await engine::shutdown_engine(*process);
  });
}
BENCHMARK(BM_StockfishCancelToCancelled)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace

// SIGPIPE is ignored so that a write to an engine that has exited fails with an error instead of
// ending the benchmark.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
