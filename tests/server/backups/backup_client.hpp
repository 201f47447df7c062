// Helpers of the backup integration tests: a guarded HTTP client of one running pellucor-server
// (without the origin constant of the other client headers, so a test can also use the
// WebSocket helper), the wait for a backup or restore to end, a large archive made quickly with
// the sqlite3 shell, large PGN texts of distinct games, and a service without tight request
// limits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::test::backups {

inline constexpr const char* kBackupsRoute = "/api/v1/archive/backups";
inline constexpr const char* kSettingsRoute = "/api/v1/archive/backups/settings";
inline constexpr const char* kImportProgressRoute = "/api/v1/archive/import-progress";

class Client {
 public:
  explicit Client(const RunningServer& server)
      : port_(server.port()), token_(server.owner_token()) {}

  [[nodiscard]] HttpResponse get(const std::string& target) const {
    return send("GET", target, "");
  }
  [[nodiscard]] HttpResponse post(const std::string& target, const std::string& body) const {
    return send("POST", target, body);
  }

  // The body of a 200 answer as JSON; a failed test (and null) otherwise.
  [[nodiscard]] nlohmann::json get_json(const std::string& target) const {
    const auto answer = get(target);
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    auto value = nlohmann::json::parse(answer.body, nullptr, false);
    return value.is_discarded() ? nlohmann::json() : value;
  }

  // Polls the listing until `job` is no longer running; the last listing.
  [[nodiscard]] nlohmann::json wait_for_job() const {
    nlohmann::json listing;
    if (wait_until(
            [&] {
              listing = get_json(kBackupsRoute);
              return listing.is_null() || listing["job"]["state"] != "running";
            },
            std::chrono::seconds(120))) {
      return listing;
    }
    ADD_FAILURE() << "the backup job did not end";
    return {};
  }

  // Starts a run (expecting 200) and waits for its end; the last listing.
  [[nodiscard]] nlohmann::json run(const std::string& body) const {
    const auto started = post(kBackupsRoute, body);
    EXPECT_EQ(started.status, 200) << started.body;
    return wait_for_job();
  }

 private:
  [[nodiscard]] HttpResponse send(const std::string& method, const std::string& target,
                                  const std::string& body) const {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers = guarded_headers(token_);
    if (method == "POST") request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    request.timeout = std::chrono::seconds(60);
    return http_request(port_, request);
  }

  unsigned short port_;
  std::string token_;
};

// A running service whose request limits leave room for a test's polling; nullptr (and a
// failed test) when it does not start.
inline std::unique_ptr<RunningServer> start_unthrottled_service() {
  ServerOptions options;
  options.edit_config = [](nlohmann::json& config) {
    config["limits"]["requests_per_minute"] = 10000;
    config["limits"]["archive_reads_per_minute"] = 10000;
  };
  std::string error;
  auto server = RunningServer::start(std::move(options), &error);
  EXPECT_NE(server, nullptr) << error;
  return server;
}

inline std::string error_text(std::string_view code, std::string_view message) {
  return nlohmann::json({{"code", code}, {"message", message}}).dump();
}

// Runs SQL through the sqlite3 shell; its standard output, or a failed test.
inline std::string sqlite_shell(const std::filesystem::path& file, const std::string& sql) {
  const auto result = run_process("/usr/bin/sqlite3", {file.string(), sql});
  EXPECT_EQ(result.exit_code, 0) << sql << ": " << result.err;
  return result.out;
}

// Adds a table of incompressible rows to an archive database that no service has open, until
// it holds about `megabytes` more. The backups copy every table of the file, so this makes a
// copy long enough to interrupt, in about a second per 100 MB.
inline void pad_archive(const std::filesystem::path& archive, int megabytes) {
  const int rows = megabytes * 256;  // 4000-byte rows, about one page each
  (void)sqlite_shell(archive,
                     "CREATE TABLE backup_test_padding(x BLOB); WITH RECURSIVE c(i) AS (SELECT 1 "
                     "UNION ALL SELECT i+1 FROM c WHERE i<" +
                         std::to_string(rows) +
                         ") INSERT INTO backup_test_padding SELECT randomblob(4000) FROM c;");
}

// A digest of every table of a database, read through the sqlite3 shell.
inline std::string content_digest(const std::filesystem::path& database) {
  return sqlite_shell(database, ".sha3sum");
}

// `copies` times the 100 games of the chess.js benchmark file, each copy under its own Event tag
// so that every game is new to the archive.
inline std::string many_distinct_games(int copies) {
  const std::string games =
      read_file(std::filesystem::path(PELLUCOR_TEST_DATA) / "pgn/npm/chess.js-benchmark.pgn");
  std::string out;
  out.reserve(games.size() * static_cast<std::size_t>(copies) + 64 * copies * 100);
  for (int copy = 0; copy < copies; ++copy) {
    const std::string tag = "[Event \"Backup test copy " + std::to_string(copy) + "\"]";
    std::size_t start = 0;
    while (start < games.size()) {
      std::size_t line_end = games.find('\n', start);
      if (line_end == std::string::npos) line_end = games.size();
      const std::string_view line(games.data() + start, line_end - start);
      if (line.starts_with("[Event ")) {
        out += tag;
      } else {
        out += line;
      }
      out += '\n';
      start = line_end + 1;
    }
    out += '\n';
  }
  return out;
}

}  // namespace pellucor::test::backups
