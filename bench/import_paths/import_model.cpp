// The archive work of a folder import on one thread, for instruction counts (callgrind) where
// wall-clock times on a shared machine are too noisy to decide between two builds: the batches
// of a PGN file are prepared and committed with their checkpoint rows as the import job does,
// and after each commit the explorer worker's take, parse and write steps run for a few queued
// games, as the worker interleaves them with the import.
//
//   import_model <file.pgn> <folder for the archive> [batches=20] [explorer games per batch=8]
//   MODEL_PRAGMA="PRAGMA ..." runs those statements on the connection first (to compare settings)
//
// Prints the time of each stage; under callgrind, `--toggle-collect` on `commit_stage`,
// `prepare_stage` or `explorer_stage` counts one stage alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "archive/handle.hpp"
#include "archive_service/read_models.hpp"
#include "explorer/indexing.hpp"
#include "import/batches.hpp"
#include "pgn/reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace archive = pellucor::archive;
namespace archive_service = pellucor::archive_service;
namespace pgn = pellucor::pgn;
namespace import = pellucor::import;
namespace explorer = pellucor::explorer;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Kept out of line so that callgrind can count each stage on its own.
[[gnu::noinline]] std::expected<import::ImportBatch, std::string> prepare_stage(
    pgn::PgnReader& reader) {
  return import::prepare_pgn_batch(reader);
}

[[gnu::noinline]] bool commit_stage(archive::Connection& connection, std::uint64_t number,
                                    const import::ImportBatch& batch) {
  return import::commit_import_batch(connection, "model-job", number, batch).has_value();
}

[[gnu::noinline]] std::size_t explorer_stage(archive::Connection& connection, std::size_t games) {
  std::size_t written = 0;
  for (; written < games; ++written) {
    auto taken = explorer::take_next_explorer_game(connection);
    if (!taken || !*taken) break;
    auto parsed = explorer::parse_queued_game(**taken);
    if (!explorer::write_indexed_game(connection, **taken, parsed)) break;
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <file.pgn> <folder> [batches] [explorer games per batch]\n",
                 argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const std::filesystem::path folder(argv[2]);
  const std::uint64_t batches = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;
  const std::size_t explorer_games = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 8;

  std::filesystem::create_directories(folder);
  std::filesystem::remove(folder / "archive.sqlite3");
  std::filesystem::remove(folder / "archive.sqlite3-wal");
  std::filesystem::remove(folder / "archive.sqlite3-shm");
  auto handle = archive_service::open_archive_database(folder / "archive.sqlite3");
  if (!handle) {
    std::fprintf(stderr, "open failed: %s\n", handle.error().message.c_str());
    return 1;
  }
  auto locked = handle->connection->lock();
  if (!locked) return 1;
  archive::Connection& connection = locked->connection();
  if (const char* pragma = std::getenv("MODEL_PRAGMA")) (void)connection.execute(pragma);

  auto reader = pgn::PgnReader::borrowing(text);
  double prepare_ms = 0;
  double commit_ms = 0;
  double explorer_ms = 0;
  std::uint64_t games = 0;
  std::size_t indexed = 0;
  std::uint64_t number = 0;
  for (; number < batches; ++number) {
    auto start = Clock::now();
    auto batch = prepare_stage(reader);
    prepare_ms += ms_since(start);
    if (!batch) {
      std::fprintf(stderr, "preparation failed: %s\n", batch.error().c_str());
      return 1;
    }
    if (batch->consumed == 0) break;
    games += batch->prepared.games.size();
    start = Clock::now();
    if (!commit_stage(connection, number, *batch)) {
      std::fprintf(stderr, "commit failed\n");
      return 1;
    }
    commit_ms += ms_since(start);
    start = Clock::now();
    indexed += explorer_stage(connection, explorer_games);
    explorer_ms += ms_since(start);
  }
  std::printf(
      "%llu batches, %llu games: preparation %.1f ms, commits %.1f ms (%.3f ms a game); "
      "explorer %zu games %.1f ms (%.3f ms a game)\n",
      static_cast<unsigned long long>(number), static_cast<unsigned long long>(games), prepare_ms,
      commit_ms, commit_ms / static_cast<double>(games), indexed, explorer_ms,
      indexed ? explorer_ms / static_cast<double>(indexed) : 0.0);
  return 0;
}
