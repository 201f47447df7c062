// Helpers of the archive-operation tests: a fresh archive file opened the way the service opens
// it, small PGN games that differ only where a test wants them to, and the sqlite3 shell as an
// independent reader of what was stored.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "archive/handle.hpp"
#include "archive/import.hpp"
#include "archive/records.hpp"
#include "archive/transfer.hpp"
#include "archive_service/read_models.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test {

inline std::filesystem::path test_data(const std::string& relative) {
  return std::filesystem::path(PELLUCOR_TEST_DATA) / relative;
}

// Runs `sqlite3 -batch <db> <sql>` and returns its standard output (trailing LF removed).
inline std::string sqlite_query(const std::filesystem::path& db, const std::string& sql) {
  auto result = run_process("/usr/bin/sqlite3", {"-batch", db.string(), sql});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

// "<prefix><n>" (kept out of std::string concatenation, where g++ 12 reports a false overlap).
inline std::string numbered(const char* prefix, int n) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%d", prefix, n);
  return text;
}

// A game of `plies` half-moves from a fixed cycle of knight moves, told apart by its tags.
inline std::string knight_game(const std::string& white, const std::string& black,
                               const std::string& date, const std::string& result, int plies = 8,
                               const std::string& extra_tags = "") {
  static const char* kMoves[] = {"Nf3", "Nf6", "Ng1", "Ng8"};
  std::string text = "[Event \"Test\"]\n[White \"" + white + "\"]\n[Black \"" + black +
                     "\"]\n[Date \"" + date + "\"]\n[Result \"" + result + "\"]\n" + extra_tags +
                     "\n";
  for (int ply = 0; ply < plies; ++ply) {
    if (ply % 2 == 0) text += std::to_string(ply / 2 + 1) + ". ";
    text += kMoves[ply % 4];
    text += ' ';
  }
  return text + result + "\n\n";
}

// A game document of the archive's current format holding `pgn`.
inline archive::Document document_of(const std::string& pgn) {
  archive::Document document;
  document.format = std::string(archive::kGameFormat);
  document.version = archive::kGameFormatVersion;
  document.pgn = pgn;
  return document;
}

// An archive file in a temporary folder, opened as at start-up.
class ArchiveFixture : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    handle_.reset();
    auto opened = archive_service::open_archive_database(path());
    ASSERT_TRUE(opened) << opened.error().message;
    handle_ = std::move(*opened);
  }
  void close() { handle_.reset(); }

  [[nodiscard]] std::filesystem::path path() const { return dir_ / "archive.sqlite3"; }

  // Runs `work` under the archive lock.
  template <typename Work>
  auto locked(Work&& work) {
    auto lock = handle_->connection->lock();
    EXPECT_TRUE(lock);
    return work(lock->connection());
  }

  nlohmann::json import_pgn(const std::string& pgn,
                            const std::optional<std::string>& collection = std::nullopt) {
    auto prepared = archive::prepare_pgn_games(pgn, archive_service::archive_read_models());
    EXPECT_TRUE(prepared) << prepared.error().message;
    if (!prepared) return nullptr;
    auto answer = locked([&](archive::Connection& c) {
      return archive::commit_import(c, *prepared, collection,
                                    archive_service::archive_read_models());
    });
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : nlohmann::json();
  }

  std::string query(const std::string& sql) { return sqlite_query(path(), sql); }

  TempDir dir_{"archive-ops"};
  std::optional<archive::ArchiveHandle> handle_;
};

// Standard output of `work`, which writes event lines there.
inline std::string capture_stdout(const std::function<void()>& work) {
  std::fflush(stdout);
  TempDir dir("stdout");
  const auto file = dir / "out.txt";
  std::FILE* sink = std::fopen(file.c_str(), "w");
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(sink), STDOUT_FILENO);
  work();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(sink);
  return read_file(file);
}

}  // namespace pellucor::test
