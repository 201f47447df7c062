// Helpers shared by the tests that drive the import of a running pellucor-server: the service
// started on a data directory, distinct games to drop into its Import folder, its archive read
// with the sqlite3 shell, and an import carried through kills at chosen moments of its job.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test {

// How long a test waits for an import of a few thousand games to reach a state on a loaded
// machine.
inline constexpr std::chrono::milliseconds kImportDeadline = std::chrono::seconds(120);

// `pellucor-server serve` on `dir`; null (and a test failure) when it does not start.
inline std::unique_ptr<RunningServer> start_service(const std::filesystem::path& dir) {
  ServerOptions options;
  options.args = {"serve", "--data-dir", dir.string()};
  std::string error;
  auto server = RunningServer::start(options, &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// Flohr's 986 games `copies` times, each copy with its own Round tag (`label` + copy number) so
// that every game is a distinct archive game.
inline std::string distinct_games(int copies, const std::string& label = "copy") {
  const std::string flohr =
      read_file(std::filesystem::path(PELLUCOR_TEST_DATA) / "7z/src/games/flohr.pgn");
  std::string out;
  for (int copy = 0; copy < copies; ++copy) {
    std::size_t at = 0;
    while (at < flohr.size()) {
      std::size_t next = flohr.find("[Event ", at + 1);
      if (next == std::string::npos) next = flohr.size();
      std::string game = flohr.substr(at, next - at);
      const auto round = game.find("[Round \"");
      if (round != std::string::npos) {
        game.insert(round + 8, label + std::to_string(copy) + ".");
      } else {
        game.insert(0, "[Round \"" + label + std::to_string(copy) + "\"]\n");
      }
      out += game;
      at = next;
    }
  }
  return out;
}

// The answer of the sqlite3 shell to `query` on the archive of the data folder `dir`, without
// the trailing line feeds.
inline std::string archive_sql(const std::filesystem::path& dir, const std::string& query) {
  const auto result =
      run_process("/usr/bin/sqlite3", {(dir / "archive/archive.sqlite3").string(), query});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::string out = result.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The `count`-th time that one run of the service reaches `moment` of an import job (a name of
// import/observer.hpp: "batch_committed", "entry_staged", "report_written").
struct ImportMomentAt {
  std::string moment;
  int count = 1;
};

// Carries the import of the files in `dir`'s Import folder through crashes. For each moment in
// turn it starts the test-hook build of the service, waits until the import holds at that moment
// and kills the process there (SIGKILL), so every kill lands in the window it names. Then it
// starts the ordinary service and waits until the job has ended: nothing left in Import or
// .processing, and a report written. Answers that last service, or null after a failure.
inline std::unique_ptr<RunningServer> import_through_kills(
    const std::filesystem::path& dir, const std::vector<ImportMomentAt>& moments) {
  namespace fs = std::filesystem;
  const auto empty = [](const fs::path& folder) {
    return !fs::exists(folder) || fs::is_empty(folder);
  };
  for (const auto& at : moments) {
    const std::string held = "import held at " + at.moment + " " + std::to_string(at.count);
    ServerOptions options;
    options.exe = PELLUCOR_TESTHOOKS_EXE;
    options.args = {"serve", "--data-dir", dir.string()};
    options.env = {{"PELLUCOR_TEST_IMPORT_HOLD", at.moment + ":" + std::to_string(at.count)}};
    std::string error;
    auto server = RunningServer::start(options, &error);
    if (!server) {
      ADD_FAILURE() << held << ": " << error;
      return nullptr;
    }
    const bool reached = wait_until(
        [&] { return server->error_output().find(held) != std::string::npos; }, kImportDeadline);
    (void)server->stop(SIGKILL);
    if (!reached) {
      ADD_FAILURE() << "never reached: " << held << "\n" << server->error_output();
      return nullptr;
    }
  }
  auto server = start_service(dir);
  if (!server) return nullptr;
  const bool ended = wait_until(
      [&] {
        return empty(dir / "Import") && empty(dir / ".processing") && !empty(dir / "Reports");
      },
      kImportDeadline);
  if (!ended) {
    ADD_FAILURE() << "the import did not end after its kills";
    return nullptr;
  }
  return server;
}

}  // namespace pellucor::test
