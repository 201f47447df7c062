// Throughput of the PGN game builder alone and of the whole preparation of a game for storage
// (build, card summary with classification, normalisation, fingerprint, binary record), on one
// core, beside `pgn-extract -r` over the same file in the same run. Prints games per second by
// wall time and by CPU time (the second is steadier on a machine that other work shares). The
// whole-process figure (start-up, reading and preparing a file, exit) is prepare_games' beside
// pgn-extract's, timed as two commands.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "archive/binary_record.hpp"
#include "archive/fingerprint.hpp"
#include "archive/records.hpp"
#include "archive/transfer.hpp"
#include "library/card_summary.hpp"
#include "opening_classification/eco_tables.hpp"
#include "pgn/reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using pellucor::pgn::ParsedGame;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// User and system time of the waited-for children so far.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <typename OnGame>
std::size_t stream_file(const std::string& path, OnGame on_game) {
  auto reader = pellucor::pgn::PgnReader::open_file(path);
  if (!reader) return 0;
  std::size_t games = 0;
  for (;;) {
    auto item = pellucor::pgn::stream_pgn_games(*reader);
    if (auto* game = std::get_if<ParsedGame>(&item)) {
      ++games;
      on_game(std::move(*game));
    } else if (!std::holds_alternative<pellucor::pgn::RefusedPgnGame>(item)) {
      return games;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : PELLUCOR_BENCH_GAMES;
  // Build the ECO tables outside the timed runs, as a running service does once.
  (void)pellucor::opening_classification::eco_position_table();
  (void)pellucor::opening_classification::eco_name_table();

  auto start = Clock::now();
  double cpu_start = process_cpu_seconds();
  std::size_t built = stream_file(path, [](ParsedGame&&) {});
  double builder_seconds = seconds_since(start);
  double builder_cpu = process_cpu_seconds() - cpu_start;

  std::size_t stored_bytes = 0;
  start = Clock::now();
  cpu_start = process_cpu_seconds();
  std::size_t prepared = stream_file(path, [&](ParsedGame&& game) {
    std::vector<ParsedGame> one;
    one.push_back(std::move(game));
    auto pairs = pellucor::archive::document_from_parsed_game(std::move(one));
    auto& [document, parsed] = pairs.front();
    nlohmann::json card = pellucor::library::build_card_summary("id", 1, 0, document, parsed);
    const auto& eco = card["eco"];
    pellucor::archive::normalize_opening(document, eco.is_string() ? eco.get<std::string>() : "");
    auto fingerprint = pellucor::archive::game_fingerprint(document);
    auto payload = pellucor::archive::encode_game_payload(document, parsed);
    if (fingerprint && payload) stored_bytes += payload->moves_blob.size();
  });
  double prepare_seconds = seconds_since(start);
  double prepare_cpu = process_cpu_seconds() - cpu_start;

  start = Clock::now();
  cpu_start = children_cpu_seconds();
  std::string command = "/usr/games/pgn-extract -r -s \"" + path + "\" >/dev/null 2>&1";
  int rc = std::system(command.c_str());
  double extract_seconds = seconds_since(start);
  double extract_cpu = children_cpu_seconds() - cpu_start;

  std::printf("file: %s\n", path.c_str());
  std::printf("builder alone:     %zu games in %.3f s = %.0f games/s\n", built, builder_seconds,
              built / builder_seconds);
  std::printf("whole preparation: %zu games in %.3f s = %.0f games/s (moves blobs %zu bytes)\n",
              prepared, prepare_seconds, prepared / prepare_seconds, stored_bytes);
  std::printf("pgn-extract -r:    %.3f s = %.0f games/s (exit %d)\n", extract_seconds,
              built / extract_seconds, rc);
  std::printf("by CPU time: builder %.0f, preparation %.0f, pgn-extract %.0f games/s\n",
              built / builder_cpu, prepared / prepare_cpu, built / extract_cpu);
  std::printf("ratios to pgn-extract (wall; CPU): builder %.2f; %.2f  preparation %.2f; %.2f\n",
              extract_seconds / builder_seconds, extract_cpu / builder_cpu,
              extract_seconds / prepare_seconds, extract_cpu / prepare_cpu);
  return 0;
}
