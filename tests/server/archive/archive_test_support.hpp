// Helpers of the archive tests: the sqlite3 shell as an independent peer for crafting and
// inspecting databases, and whole-file reads to prove a refused file unchanged.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test {

// Runs `sqlite3 -batch <db> <sql>` and returns its standard output (trailing LF removed).
inline std::string sqlite_shell(const std::filesystem::path& db, const std::string& sql) {
  auto result = run_process("/usr/bin/sqlite3", {"-batch", db.string(), sql});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

// Adds `count` games of about 4 kB each, so copies of the file take many backup steps.
inline void add_bulky_games(const std::filesystem::path& db, int count) {
  sqlite_shell(db,
               "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<" +
                   std::to_string(count) +
                   ") INSERT INTO games SELECT hex(randomblob(16)),1,0,0,'{\"pgn\":\"'||"
                   "hex(randomblob(2000))||'\"}',hex(randomblob(32)) FROM n");
}

inline std::string file_bytes(const std::filesystem::path& path) { return read_file(path); }

}  // namespace pellucor::test
