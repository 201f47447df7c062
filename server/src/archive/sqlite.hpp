// A thin RAII wrapper over the SQLite 3 C API: a connection, a prepared statement with typed
// binds and column reads, a transaction that rolls back unless committed, and the online backup
// copy. Every failure comes back as `SqliteError` carrying SQLite's code and its own message;
// callers decide whether that text may reach anyone (archive operations replace it with their
// fixed message, the open and the offline snapshot pass it on).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace pellucor::archive {

struct SqliteError {
  int code = 0;  // the primary result code
  std::string message;
  int extended_code = 0;  // SQLite's extended result code where it gives one, else `code`
};

template <typename T>
using SqliteResult = std::expected<T, SqliteError>;

// The files SQLite keeps beside a database, named by a suffix to its name: the rollback journal,
// the write-ahead log and the log's shared-memory index.
inline constexpr std::string_view kJournalSuffix = "-journal";
inline constexpr std::string_view kWalSuffix = "-wal";
inline constexpr std::string_view kShmSuffix = "-shm";
// The side file of `database` with `suffix`.
[[nodiscard]] std::filesystem::path side_file(const std::filesystem::path& database,
                                              std::string_view suffix);

enum class OpenMode {
  read_write_create,     // read-write, created when missing
  read_write,            // read-write, must exist
  read_write_no_follow,  // read-write, must exist, a link (in any component) refused
  read_only,             // read-only, must exist
  read_only_no_follow,   // read-only, must exist, a link (in any component) refused
  // Read-only, must exist, for a reader that has the file to itself (an offline copy). To read a
  // WAL database SQLite creates its log and the log's index when they are missing, and a
  // read-only connection cannot remove them: this mode removes them after the connection has
  // closed. A log that was there before, or that has frames by then, stays: its content is part
  // of the database.
  read_only_alone,
};

class Statement;
class StatementLease;

// Statements of one connection that failed for want of disk space (a full file system or an
// exhausted quota), counted so that work which cannot see SQLite's code through its own error
// value can still tell that it ran out of room.
using DiskFullCount = std::atomic<std::uint64_t>;

// Process-wide SQLite settings, applied once before the library's first use; every opening of a
// database calls it. Memory statistics are switched off: with them on, each of SQLite's
// allocations takes one global mutex, a tenth of the time of a large import's commit, and
// nothing here reads those statistics. And SQLite opens every file (databases, write-ahead logs
// and their index, journals, temporary files, the folders it syncs) through
// `platform::open_descriptor`, so that a descriptor shortage costs an idle connection rather
// than a failed archive job.
void configure_sqlite_library();

class Connection {
 public:
  Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens without URI file names (the checked path is the opened file) and without SQLite's own
  // per-connection mutex: every user serialises through the archive lock.
  [[nodiscard]] static SqliteResult<Connection> open(const std::filesystem::path& path,
                                                     OpenMode mode);

  // Runs a batch of statements (no parameters).
  [[nodiscard]] SqliteResult<void> execute(std::string_view sql);
  [[nodiscard]] SqliteResult<Statement> prepare(std::string_view sql);
  // A statement compiled once and kept for the connection's life, for SQL that runs over and
  // over (the explorer's steps run a dozen statements for every game, and compiling them cost
  // more than running most of them). The lease hands it out with no bindings and resets it when
  // it ends, so a kept statement never holds a read open. A statement already leased (the same
  // SQL in use twice at once) is compiled anew for the second lease.
  [[nodiscard]] SqliteResult<StatementLease> cached(std::string_view sql);
  // Runs a one-row, one-column query and reads an integer.
  [[nodiscard]] SqliteResult<std::int64_t> query_int(std::string_view sql);
  // Runs a query and reads the first row's first column as text (nullopt for no row or NULL).
  [[nodiscard]] SqliteResult<std::optional<std::string>> query_text(std::string_view sql);

  // The file SQLite reports for the "main" database (empty for a temporary database).
  [[nodiscard]] std::string main_file_name() const;
  // SQLITE_DBCONFIG_DEFENSIVE: the schema cannot be corrupted through ordinary SQL.
  [[nodiscard]] SqliteResult<void> set_defensive();

  // The "main" database's file was unlinked or renamed since it was opened: its path now names
  // no file or another one. False for a database without a file.
  [[nodiscard]] bool file_has_moved() const;
  // From now on every write transaction whose file has moved is rolled back instead of
  // committed (SQLite then reports a constraint failure). A write-ahead log goes on accepting
  // writes into a file that was unlinked, and they would be lost when the connection closes.
  void refuse_commits_once_moved();

  // How many of this connection's statements have failed for want of disk space so far.
  [[nodiscard]] std::uint64_t disk_full_failures() const;

  // A transaction is open: BEGIN ran and neither its COMMIT nor its ROLLBACK has.
  [[nodiscard]] bool in_transaction() const;

  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  [[nodiscard]] std::int64_t changes() const;
  // Frees the cached pages that no statement is using; the next reads fetch them again.
  void release_cached_pages();

  [[nodiscard]] sqlite3* raw() const { return db_; }
  // The failure of the most recent call on this connection (any of its statements): read it
  // straight after the call that failed, before anything else runs on the connection.
  [[nodiscard]] SqliteError last_error() const;

 private:
  // The side files that a `read_only_alone` connection removes once it has closed.
  struct ReaderSideFiles {
    std::filesystem::path database;
    bool log_was_missing = false;
    bool index_was_missing = false;
  };

  explicit Connection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  // Shared with the connection's statements, which count into it.
  std::shared_ptr<DiskFullCount> disk_full_;
  struct KeptStatements;
  std::unique_ptr<KeptStatements> kept_;
  std::optional<ReaderSideFiles> reader_side_files_;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  [[nodiscard]] SqliteResult<void> bind(int index, std::string_view text);
  [[nodiscard]] SqliteResult<void> bind(int index, std::int64_t value);
  [[nodiscard]] SqliteResult<void> bind_blob(int index, std::string_view bytes);
  [[nodiscard]] SqliteResult<void> bind_null(int index);

  // true: a row is ready; false: done.
  [[nodiscard]] SqliteResult<bool> step();
  // Steps to the end, for statements that return no rows.
  [[nodiscard]] SqliteResult<void> run();
  [[nodiscard]] SqliteResult<void> reset();

  [[nodiscard]] std::int64_t column_int(int index) const;
  [[nodiscard]] std::string column_text(int index) const;
  [[nodiscard]] bool column_is_null(int index) const;

  // Its connection's `last_error`: the failure of the call on this statement that just failed.
  [[nodiscard]] SqliteError last_error() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<DiskFullCount> disk_full)
      : db_(db), stmt_(stmt), disk_full_(std::move(disk_full)) {}
  [[nodiscard]] SqliteResult<void> check(int rc) const;
  [[nodiscard]] SqliteError failure(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<DiskFullCount> disk_full_;
};

// A kept statement in use (see `Connection::cached`), or one compiled for this lease alone.
class [[nodiscard]] StatementLease {
 public:
  StatementLease(StatementLease&& other) noexcept;
  StatementLease& operator=(StatementLease&&) = delete;
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  ~StatementLease();

  Statement& operator*() { return *statement_; }
  Statement* operator->() { return statement_; }

 private:
  friend class Connection;
  StatementLease(Statement* kept, bool* in_use) : statement_(kept), in_use_(in_use) {}
  explicit StatementLease(Statement own);
  std::unique_ptr<Statement> own_;
  Statement* statement_ = nullptr;
  bool* in_use_ = nullptr;
};

// "BEGIN DEFERRED" on creation; "ROLLBACK" on destruction unless `commit` succeeded.
class Transaction {
 public:
  [[nodiscard]] static SqliteResult<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  [[nodiscard]] SqliteResult<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// Copies the whole "main" database of `source` into the "main" database of `destination` with
// the online backup interface, `kBackupPagesPerStep` pages per step. A busy or locked source
// ends the copy with that error.
inline constexpr int kBackupPagesPerStep = 100;
[[nodiscard]] SqliteResult<void> backup_database(Connection& source, Connection& destination);

}  // namespace pellucor::archive
