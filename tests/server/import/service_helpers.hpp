// Helpers of the 7z import tests that drive a running pellucor-server through its Import
// folder: the progress route, waiting, the archive read with the sqlite3 shell, folder
// listings, dropping a file whole, and main lines of PGN text through pgn-extract.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "import_service.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test {

inline nlohmann::json import_progress(const RunningServer& server) {
  const auto response = http_get(server.port(), "/api/v1/archive/import-progress",
                                 guarded_headers(server.owner_token()));
  auto value = nlohmann::json::parse(response.body, nullptr, false);
  return value.is_discarded() ? nlohmann::json::object() : value;
}

inline std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  if (!std::filesystem::exists(dir)) return found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

// Written beside, then moved in whole, as a finished copy arrives.
inline void drop_file(const std::filesystem::path& dir, const std::string& name,
                      const std::filesystem::path& from) {
  const auto part = dir / ("." + name + ".part");
  std::filesystem::copy_file(from, part);
  std::filesystem::rename(part, dir / "Import" / name);
}

// The report of the job whose file was `name`.
inline std::string report_for(const std::filesystem::path& dir, const std::string& name) {
  for (const auto& report : folder_entries(dir / "Reports")) {
    if (report.filename().string().ends_with("-" + name + ".txt")) return read_file(report);
  }
  return {};
}

// Each game's main line and result ("e4 e5 Nf3 1-0") as pgn-extract writes it without tags,
// comments, NAGs, variations or move numbers; games under four half-moves are left out, as the
// import discards them.
inline std::multiset<std::string> main_lines(const std::string& pgn) {
  TempDir dir("main-lines");
  write_file(dir / "in.pgn", pgn);
  const auto result =
      run_process("/usr/games/pgn-extract", {"-C", "-N", "-V", "-s", "--notags", "--nomovenumbers",
                                             "-w", "100000", (dir / "in.pgn").string()});
  std::multiset<std::string> lines;
  std::istringstream in(result.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    int count = 0;
    for (std::string word; words >> word;) ++count;
    if (count >= 5) lines.insert(line);  // four half-moves and the result
  }
  return lines;
}

// The games of a PGN text, split where each "[Event " tag begins a line.
inline std::vector<std::string> split_games(const std::string& pgn) {
  std::vector<std::string> games;
  std::size_t at = pgn.find("[Event ");
  while (at != std::string::npos) {
    std::size_t next = pgn.find("\n[Event ", at + 1);
    games.push_back(pgn.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
    at = next == std::string::npos ? next : next + 1;
  }
  return games;
}

// A Scid 4 set made by Debian's scid from a PGN file; the base path of its three files.
inline std::filesystem::path make_scid4_set(const std::filesystem::path& dir,
                                            const std::string& base, const std::string& pgn) {
  write_file(dir / (base + ".source.pgn"), pgn);
  ProcessOptions options;
  options.env = {{"PATH", "/usr/bin:/bin:/usr/games"}};
  options.timeout = std::chrono::seconds(300);
  const auto made =
      run_process("/usr/games/tkscid",
                  {(std::filesystem::path(PELLUCOR_TEST_DATA) / "scid4/mkscid4.tcl").string(),
                   (dir / base).string(), (dir / (base + ".source.pgn")).string()},
                  options);
  EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
  return dir / base;
}

}  // namespace pellucor::test
