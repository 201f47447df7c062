// Reading the binary game record back: the moves blobs of the benchmarks' corpus (every game of
// tests/data that the archive accepts), rebuilt into their PGN text as a game is read, and walked
// along their main line as the explorer indexes them. Games per second over the whole corpus.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/binary_record.hpp"
#include "corpus/game_corpus.hpp"

namespace {

using pellucor::archive::decode_moves_blob;
using pellucor::archive::walk_mainline_moves;

const std::vector<std::string>& corpus_blobs() {
  static const std::vector<std::string> blobs = [] {
    std::vector<std::string> made;
    for (const auto& game : pellucor::bench::corpus_source_games(PELLUCOR_TEST_DATA)) {
      auto blob = pellucor::archive::encode_moves_blob(game.pgn, game.tags);
      if (blob) made.push_back(std::move(*blob));
    }
    return made;
  }();
  return blobs;
}

void BM_DecodeMovesText(benchmark::State& state) {
  const auto& blobs = corpus_blobs();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& blob : blobs) {
      auto text = decode_moves_blob(blob);
      if (!text) {
        state.SkipWithError("a stored game did not decode");
        return;
      }
      bytes += text->size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blobs.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DecodeMovesText)->Unit(benchmark::kMillisecond);

void BM_WalkMainline(benchmark::State& state) {
  const auto& blobs = corpus_blobs();
  std::size_t moves = 0;
  for (auto _ : state) {
    for (const auto& blob : blobs) {
      auto walked = walk_mainline_moves(
          blob, [&moves](const chess::Position&, std::optional<chess::Move>) { ++moves; });
      if (!walked) {
        state.SkipWithError("a stored game did not decode");
        return;
      }
    }
  }
  benchmark::DoNotOptimize(moves);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blobs.size()));
}
BENCHMARK(BM_WalkMainline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
