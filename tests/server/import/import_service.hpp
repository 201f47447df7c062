// Helpers shared by the tests that drive the import of a running pellucor-server: the service
// started on a data directory, distinct games to drop into its Import folder, and its archive read
// with the sqlite3 shell.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace pellucor::test
