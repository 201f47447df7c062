// The SQLite RAII wrapper (see sqlite.hpp).
#include "archive/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "platform/descriptors.hpp"
#include "platform/files.hpp"

namespace pellucor::archive {

namespace {

bool has_moved(sqlite3* db) {
  int moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

// SQLite's open(2) (see configure_sqlite_library).
int open_file(const char* path, int flags, int mode) {
  return platform::open_descriptor(path, flags, static_cast<mode_t>(mode));
}

// One stat(2) of the path per write transaction; reads never get here.
int refuse_commit_if_moved(void* db) { return has_moved(static_cast<sqlite3*>(db)) ? 1 : 0; }

// The connection reports the call that just failed with its extended code too (connections run
// with extended codes off, so `rc` is the primary one); without the connection there is `rc`.
bool reports(sqlite3* db, int rc) { return db != nullptr && sqlite3_errcode(db) == rc; }

SqliteError error_of(sqlite3* db, int rc) {
  if (reports(db, rc)) return SqliteError{rc, sqlite3_errmsg(db), sqlite3_extended_errcode(db)};
  return SqliteError{rc, sqlite3_errstr(rc), rc};
}

SqliteError last_error_of(sqlite3* db) {
  return SqliteError{sqlite3_errcode(db), sqlite3_errmsg(db), sqlite3_extended_errcode(db)};
}

// SQLite reports a write that found no room as SQLITE_FULL; a sync, a truncation or the shared
// memory of the log that found none comes back as an I/O error whose system error says so.
bool for_want_of_space(sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_FULL) return true;
  if ((rc & 0xff) != SQLITE_IOERR || db == nullptr) return false;
  const int system_error = sqlite3_system_errno(db);
  return system_error == ENOSPC || system_error == EDQUOT;
}

void count_if_disk_full(DiskFullCount* count, sqlite3* db, int rc) {
  if (count != nullptr && for_want_of_space(db, rc)) count->fetch_add(1);
}

}  // namespace

std::filesystem::path side_file(const std::filesystem::path& database, std::string_view suffix) {
  std::filesystem::path side = database;
  side += suffix;
  return side;
}

void configure_sqlite_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Refused (and harmless) when SQLite has already been initialised by someone else.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // The Unix file system's own open(2), replaced in the table of system calls that it keeps
    // for such uses; it initialises the library.
    sqlite3_vfs* files = sqlite3_vfs_find(nullptr);
    if (files != nullptr && files->iVersion >= 3 && files->xSetSystemCall != nullptr) {
      files->xSetSystemCall(files, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_file));
    }
  });
}

struct Connection::KeptStatements {
  struct Kept {
    Statement statement;
    bool in_use = false;
  };
  // Map nodes stay put, so a lease's pointers outlive later insertions.
  std::map<std::string, Kept, std::less<>> by_sql;
};

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db), disk_full_(std::make_shared<DiskFullCount>(0)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      disk_full_(std::move(other.disk_full_)),
      kept_(std::move(other.kept_)),
      reader_side_files_(std::exchange(other.reader_side_files_, std::nullopt)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    disk_full_ = std::move(other.disk_full_);
    kept_ = std::move(other.kept_);
    reader_side_files_ = std::exchange(other.reader_side_files_, std::nullopt);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Kept statements first: a connection with statements left is only closed once they go.
  kept_.reset();
  if (db_ == nullptr) return;
  sqlite3* db = std::exchange(db_, nullptr);
  const auto side_files = std::exchange(reader_side_files_, std::nullopt);
  if (!side_files) {
    sqlite3_close_v2(db);
    return;
  }
  // sqlite3_close refuses while a statement of the connection is left; such a connection lingers
  // until its last statement goes, and keeps its files open meanwhile.
  if (sqlite3_close(db) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return;
  }
  // A reader writes no frame: a log that has frames now was written by another connection after
  // all, which still needs both files.
  if (side_files->log_was_missing) {
    const auto log = side_file(side_files->database, kWalSuffix);
    auto status = platform::status_no_follow(log);
    if (status && (status->kind != platform::EntryKind::regular || status->size != 0)) return;
    if (status) (void)platform::remove_file(log);
  }
  if (side_files->index_was_missing) {
    (void)platform::remove_file(side_file(side_files->database, kShmSuffix));
  }
}

SqliteResult<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::read_write_create:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::read_write:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::read_write_no_follow:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW;
      break;
    case OpenMode::read_only:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case OpenMode::read_only_no_follow:
      flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW;
      break;
    case OpenMode::read_only_alone:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(error_of(nullptr, SQLITE_CANTOPEN));
  }
  configure_sqlite_library();
  std::optional<ReaderSideFiles> side_files;
  if (mode == OpenMode::read_only_alone) {
    // Taken before the open: SQLite makes the files at its first read.
    side_files = ReaderSideFiles{path, !platform::entry_exists(side_file(path, kWalSuffix)),
                                 !platform::entry_exists(side_file(path, kShmSuffix))};
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  Connection connection(db);
  connection.reader_side_files_ = std::move(side_files);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
  sqlite3_extended_result_codes(db, 0);
  return connection;
}

SqliteResult<void> Connection::execute(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    count_if_disk_full(disk_full_.get(), db_, rc);
    SqliteError error{rc, message != nullptr ? message : sqlite3_errstr(rc),
                      reports(db_, rc) ? sqlite3_extended_errcode(db_) : rc};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

SqliteResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    count_if_disk_full(disk_full_.get(), db_, rc);
    return std::unexpected(error_of(db_, rc));
  }
  return Statement(db_, stmt, disk_full_);
}

SqliteResult<StatementLease> Connection::cached(std::string_view sql) {
  if (!kept_) kept_ = std::make_unique<KeptStatements>();
  auto& by_sql = kept_->by_sql;
  auto found = by_sql.find(sql);
  if (found == by_sql.end()) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    found = by_sql.emplace(std::string(sql), KeptStatements::Kept{std::move(*statement)}).first;
  } else if (found->second.in_use) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    return StatementLease(std::move(*statement));
  }
  found->second.in_use = true;
  return StatementLease(&found->second.statement, &found->second.in_use);
}

SqliteResult<std::int64_t> Connection::query_int(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row)
    return std::unexpected(SqliteError{SQLITE_ERROR, "query returned no row", SQLITE_ERROR});
  return statement->column_int(0);
}

SqliteResult<std::optional<std::string>> Connection::query_text(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || statement->column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(statement->column_text(0));
}

bool Connection::file_has_moved() const { return db_ != nullptr && has_moved(db_); }

void Connection::refuse_commits_once_moved() {
  if (db_ != nullptr) sqlite3_commit_hook(db_, refuse_commit_if_moved, db_);
}

std::uint64_t Connection::disk_full_failures() const {
  return disk_full_ != nullptr ? disk_full_->load() : 0;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

void Connection::release_cached_pages() {
  if (db_ != nullptr) sqlite3_db_release_memory(db_);
}

std::string Connection::main_file_name() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name != nullptr ? std::string(name) : std::string();
}

SqliteResult<void> Connection::set_defensive() {
  const int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

SqliteError Connection::last_error() const { return last_error_of(db_); }

bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      disk_full_(std::move(other.disk_full_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    disk_full_ = std::move(other.disk_full_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

SqliteError Statement::failure(int rc) const {
  count_if_disk_full(disk_full_.get(), db_, rc);
  return error_of(db_, rc);
}

SqliteResult<void> Statement::check(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  return {};
}

SqliteResult<void> Statement::bind(int index, std::string_view text) {
  return check(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqliteResult<void> Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

SqliteResult<void> Statement::bind_blob(int index, std::string_view bytes) {
  return check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

SqliteResult<void> Statement::bind_null(int index) {
  return check(sqlite3_bind_null(stmt_, index));
}

SqliteResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure(rc));
}

SqliteResult<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

SqliteResult<void> Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return check(rc);
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

SqliteError Statement::last_error() const { return last_error_of(db_); }

StatementLease::StatementLease(Statement own)
    : own_(std::make_unique<Statement>(std::move(own))), statement_(own_.get()) {}

StatementLease::StatementLease(StatementLease&& other) noexcept
    : own_(std::move(other.own_)),
      statement_(std::exchange(other.statement_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)) {}

StatementLease::~StatementLease() {
  if (in_use_ == nullptr) return;  // moved from, or a statement of its own (finalized with it)
  (void)statement_->reset();
  *in_use_ = false;
}

namespace {

// The transaction statements run for every write; kept rather than compiled each time.
SqliteResult<void> run_kept(Connection& connection, std::string_view sql) {
  auto statement = connection.cached(sql);
  if (!statement) return std::unexpected(statement.error());
  return (*statement)->run();
}

}  // namespace

SqliteResult<Transaction> Transaction::begin(Connection& connection) {
  if (auto begun = run_kept(connection, "BEGIN DEFERRED"); !begun) {
    return std::unexpected(begun.error());
  }
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ == nullptr) return;
  // Compiling the statement allocates, and a destructor that throws ends the process: a rollback
  // that cannot run leaves the transaction open, which the archive lock's holder sees
  // (`in_transaction`) and answers for.
  try {
    (void)run_kept(*connection_, "ROLLBACK");
  } catch (...) {
  }
}

SqliteResult<void> Transaction::commit() {
  if (auto committed = run_kept(*connection_, "COMMIT"); !committed) {
    return std::unexpected(committed.error());
  }
  connection_ = nullptr;
  return {};
}

SqliteResult<void> backup_database(Connection& source, Connection& destination) {
  sqlite3_backup* backup = sqlite3_backup_init(destination.raw(), "main", source.raw(), "main");
  if (backup == nullptr) return std::unexpected(destination.last_error());
  int rc = SQLITE_OK;
  do {
    rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
  } while (rc == SQLITE_OK);
  // A busy or locked source ends the copy instead of being retried.
  const int finish = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return std::unexpected(error_of(nullptr, rc));
  if (finish != SQLITE_OK) return std::unexpected(destination.last_error());
  return {};
}

}  // namespace pellucor::archive
