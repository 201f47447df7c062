// Statements kept by the connection: handed out again without the last use's bindings, reset
// when a lease ends (no read left open), and compiled anew when the same SQL is in use twice.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "archive/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::archive {
namespace {

using pellucor::test::TempDir;

Connection open_with_rows(const std::filesystem::path& path) {
  auto connection = Connection::open(path, OpenMode::read_write_create);
  EXPECT_TRUE(connection);
  EXPECT_TRUE(
      connection->execute("PRAGMA journal_mode=WAL; CREATE TABLE t(x INTEGER);"
                          "INSERT INTO t VALUES(1),(2),(3);"));
  return std::move(*connection);
}

// Statements of the connection that are part-way through a query.
int busy_statements(const Connection& connection) {
  int busy = 0;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(connection.raw(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(connection.raw(), stmt)) {
    busy += sqlite3_stmt_busy(stmt) != 0 ? 1 : 0;
  }
  return busy;
}

TEST(KeptStatements, ComeBackUnboundAndResetAfterEachLease) {
  TempDir dir("kept");
  Connection connection = open_with_rows(dir / "kept.sqlite3");
  constexpr std::string_view kSql = "SELECT x FROM t WHERE x>=?1 ORDER BY x";
  const Statement* kept = nullptr;
  {
    auto lease = connection.cached(kSql);
    ASSERT_TRUE(lease);
    kept = &**lease;
    ASSERT_TRUE((*lease)->bind(1, std::int64_t{2}));
    ASSERT_TRUE((*lease)->step().value());
    EXPECT_EQ((*lease)->column_int(0), 2);
    EXPECT_EQ(busy_statements(connection), 1);
  }
  // Left after one of two rows, yet nothing holds a read open.
  EXPECT_EQ(busy_statements(connection), 0);
  auto again = connection.cached(kSql);
  ASSERT_TRUE(again);
  EXPECT_EQ(&**again, kept);
  // The last binding is gone: NULL matches no row.
  EXPECT_FALSE((*again)->step().value());
}

TEST(KeptStatements, SameSqlInUseTwiceRunsTwoQueries) {
  TempDir dir("kept");
  Connection connection = open_with_rows(dir / "kept.sqlite3");
  constexpr std::string_view kSql = "SELECT x FROM t ORDER BY x";
  auto outer = connection.cached(kSql);
  ASSERT_TRUE(outer);
  ASSERT_TRUE((*outer)->step().value());
  EXPECT_EQ((*outer)->column_int(0), 1);
  {
    auto inner = connection.cached(kSql);
    ASSERT_TRUE(inner);
    EXPECT_NE(&**inner, &**outer);
    ASSERT_TRUE((*inner)->step().value());
    EXPECT_EQ((*inner)->column_int(0), 1);
  }
  ASSERT_TRUE((*outer)->step().value());
  EXPECT_EQ((*outer)->column_int(0), 2);
  // A failing statement is refused as before and kept nowhere.
  EXPECT_FALSE(connection.cached("SELECT nothing FROM nowhere"));
}

}  // namespace
}  // namespace pellucor::archive
