// The archive-layout migration on real data directories with real SQLite databases made by the
// sqlite3 shell.
#include "commands/migration.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::host {
namespace {

namespace fs = std::filesystem;
using commands::ensure_initialized_and_migrated;
using commands::is_legacy_archive_path;
using commands::migrate_archive_layout;
using test::read_file;
using test::TempDir;
using test::write_file;

// Fixed location of the sqlite3 shell; the database helpers below run it as a separate process.
constexpr const char* kSqlite = "/usr/bin/sqlite3";
// The exact error texts the migration returns, shared by several cases below.
constexpr std::string_view kBusy = "Close other archive database clients before migrating";
constexpr std::string_view kMismatch =
    "Archive migration journal does not match this configuration";
constexpr std::string_view kChanged =
    "Configuration changed during archive migration; both archive locations have been preserved";
constexpr std::string_view kBoth =
    "Both legacy and archive-folder databases exist; neither was overwritten";

// Runs one SQL text through the shell and returns its standard output. A nonzero exit records a
// failure but still returns whatever was printed.
std::string sqlite(const fs::path& db, const std::string& sql) {
  const test::ProcessResult result = test::run_process(kSqlite, {db.string(), sql});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// Fills a `games` table with `games` rows through a recursive count. With the default of 3, rows
// '1. e4 e5 1' to '1. e4 e5 3' are inserted, and `expect_migrated` later checks that count.
void make_database(const fs::path& db, int games = 3) {
  sqlite(db,
         "CREATE TABLE games(id INTEGER PRIMARY KEY, pgn TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(games) + ") INSERT INTO games(pgn) SELECT '1. e4 e5 ' || i FROM n;");
}

// sha256sum prints the 64 hex digits of the digest before the file name, so only those are kept.
std::string sha256_of(const fs::path& file) {
  const test::ProcessResult result = test::run_process("/usr/bin/sha256sum", {file.string()});
  return result.out.substr(0, 64);
}

// Reads a file that may not exist yet, without failing the test.
std::string peek_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Top-level names only, not recursive, held in a set so that comparisons ignore listing order.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// An initialised data directory, held locked, whose config.json the test turns into the older
// layout. The file keeps the declared member order of a freshly written configuration, so the
// rewrite visibly sorts it.
class Migration : public ::testing::Test {
 public:
  // An ASSERT failing here only leaves SetUp, and gtest then skips the test body.
  void SetUp() override {
    auto lock = lock_data_directory(dir_.path());
    ASSERT_TRUE(lock) << lock.error().message;
    lock_ = std::move(*lock);
    auto initialised = ensure_initialized(lock_, false);
    ASSERT_TRUE(initialised) << initialised.error();
    config_path_ = lock_.path / "config.json";
  }

  // Sets the `archive` member (a JSON text, or nullptr to remove it) without reordering.
  void set_archive(const char* archive_json) {
    // The member is matched by its exact text in a freshly written file, so this works once per
    // fresh file. Loops that set it again first rewrite the default configuration or restart the
    // fixture.
    std::string text = read_file(config_path_);
    const std::string member = "\n  \"archive\": \"archive/archive.sqlite3\",";
    const std::size_t at = text.find(member);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, member.size(),
                 archive_json == nullptr ? std::string()
                                         : "\n  \"archive\": " + std::string(archive_json) + ",");
    fs::remove(config_path_);
    write_file(config_path_, text);
  }

  void write_journal(const nlohmann::json& journal) {
    write_file(dir_ / ".archive-layout-migration.json", journal.dump());
  }
  // The digest is taken of config.json as it is at this moment, so any later edit to the file no
  // longer matches the journal.
  nlohmann::json journal_for_current_config() {
    return {{"config", config_path_.string()},
            {"config_sha256", sha256_of(config_path_)},
            {"version", 1}};
  }

  // The end state of a completed migration: the database moved with its data, config.json
  // naming it, keys sorted, no final line feed, nothing temporary left.
  void expect_migrated(const nlohmann::json& before, int games) {
    EXPECT_FALSE(fs::exists(dir_ / "archive.sqlite3"));
    // A count of 0 means no database was expected to move, so its row count is not checked.
    if (games > 0) {
      EXPECT_EQ(sqlite(dir_ / "archive" / "archive.sqlite3", "SELECT count(*) FROM games;"),
                std::to_string(games) + "\n");
    }
    const std::string text = read_file(config_path_);
    ASSERT_FALSE(text.empty());
    // The last byte is the closing brace, so no final line feed is written.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
    // `ordered_json` keeps the file's member order. A strictly increasing key on each step
    // therefore proves sorting and also rules out repeated keys.
    const auto ordered = nlohmann::ordered_json::parse(text);
    std::string previous;
    for (const auto& [key, value] : ordered.items()) {
      EXPECT_LT(previous, key) << "members sorted by key";
      previous = key;
    }
    // `json` compares regardless of order. Equality with `before` plus the new archive value shows
    // that the rewrite changed nothing else.
    nlohmann::json expected = before;
    expected["archive"] = "archive/archive.sqlite3";
    EXPECT_EQ(nlohmann::json::parse(text), expected);
    for (const std::string& name : entries(dir_.path())) {
      EXPECT_NE(name, ".archive-layout-migration.json");
      // `rfind` from position 0 is a prefix test, so no temporary file of the configuration
      // rewrite may remain.
      EXPECT_NE(name.rfind(".config-layout-", 0), 0u) << name;
    }
    EXPECT_TRUE(load_configuration(config_path_));
  }

  nlohmann::json config_value() { return nlohmann::json::parse(read_file(config_path_)); }

  // Members are destroyed in reverse order, so the lock is released before the temporary folder
  // goes away.
  TempDir dir_{"migration"};
  DataDirectoryLock lock_;
  fs::path config_path_;
};

// Each case restarts the fixture with a new folder, because `set_archive` needs a fresh
// config.json and the previous case has moved its database.
TEST_F(Migration, MovesTheLegacyDatabaseForEveryLegacyReference) {
  struct Case {
    const char* name;
    // The callback receives the locked path, so the absolute case can name the real legacy file.
    std::function<std::string(const fs::path&)> archive_json;  // nullptr: member absent
  } const cases[] = {
      {"relative name", [](const fs::path&) { return std::string("\"archive.sqlite3\""); }},
      {"absent member", nullptr},
      {"absolute path",
       [](const fs::path& d) { return nlohmann::json((d / "archive.sqlite3").string()).dump(); }},
      {"through ..", [](const fs::path&) { return std::string("\"Import/../archive.sqlite3\""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    dir_ = TempDir("migration");
    SetUp();
    // The text is kept in a local so that the pointer handed to `set_archive` stays valid.
    const std::string archive = c.archive_json ? c.archive_json(lock_.path) : std::string();
    set_archive(c.archive_json ? archive.c_str() : nullptr);
    make_database(dir_ / "archive.sqlite3", 5);
    const nlohmann::json before = config_value();

    auto migrated = migrate_archive_layout(lock_, config_path_);
    ASSERT_TRUE(migrated) << migrated.error();
    expect_migrated(before, 5);
  }
}

// A file named archive.sqlite3 at the top level is present in each case, yet none of these
// configurations refers to it. The migration must leave the configuration, that database and the
// folder listing untouched, apart from the Reports folder that every case expects afterwards.
TEST_F(Migration, ChangesNothingWithoutALegacyReference) {
  struct Case {
    const char* name;
    const char* archive_json;
  } const cases[] = {
      {"current layout", "\"archive/archive.sqlite3\""},
      {"no archive", "null"},
      {"archive.sqlite3 in another folder", "\"Reports/archive.sqlite3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_archive(c.archive_json);
    fs::remove_all(dir_ / "Reports");  // missing folders are still made
    make_database(dir_ / "archive.sqlite3");
    const std::string config = read_file(config_path_);
    const std::string database_digest = sha256_of(dir_ / "archive.sqlite3");
    std::set<std::string> before = entries(dir_.path());
    before.insert("Reports");

    auto migrated = migrate_archive_layout(lock_, config_path_);
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(read_file(config_path_), config);
    EXPECT_EQ(sha256_of(dir_ / "archive.sqlite3"), database_digest);
    EXPECT_EQ(entries(dir_.path()), before);
    EXPECT_TRUE(fs::is_directory(dir_ / "Reports"));
    fs::remove(dir_ / "archive.sqlite3");
    fs::remove(config_path_);
    // Restores the fresh configuration text so that the next case's `set_archive` finds its member
    // again.
    write_file(config_path_, write_config_pretty(default_configuration(false)).value());
  }
}

// With a legacy reference but no database, only config.json changes, and the archive folder gets
// no database file.
TEST_F(Migration, ALegacyReferenceWithoutDatabaseOnlyRewritesTheConfiguration) {
  set_archive("\"archive.sqlite3\"");
  const nlohmann::json before = config_value();
  auto migrated = migrate_archive_layout(lock_, config_path_);
  ASSERT_TRUE(migrated) << migrated.error();
  expect_migrated(before, 0);
  EXPECT_FALSE(fs::exists(dir_ / "archive" / "archive.sqlite3"));
}

// Each state that an interruption after a journalled step leaves behind completes at the next
// start.
// The loader reads a name repeated inside an engine's options as its last value; the migration,
// which runs at every start, reads the file the same way: such a file starts, in either layout,
// and a rewrite keeps the value the loader saw.
TEST_F(Migration, AnEngineOptionNamedTwiceKeepsItsLastValue) {
  // "Hash" appears twice in the options. Both layouts are tried: the current one, which this
  // test's assertions keep with the value the loader read, and the legacy one, which the migration
  // rewrites.
  const std::string engine =
      R"({"id": "sf", "label": "SF", "executable": "/usr/games/stockfish", "args": [],)"
      R"( "options": {"Hash": "16", "Hash": "32"}})";
  for (const char* archive : {"\"archive/archive.sqlite3\"", "\"archive.sqlite3\""}) {
    SCOPED_TRACE(archive);
    set_archive(archive);
    std::string text = read_file(config_path_);
    const std::string none = "\"engines\": []";
    ASSERT_NE(text.find(none), std::string::npos);
    // Replaces the empty engine list of the fresh configuration with the single engine above.
    text.replace(text.find(none), none.size(), "\"engines\": [" + engine + "]");
    fs::remove(config_path_);
    write_file(config_path_, text);
    // Precondition: the loader accepts the repeated name before any migration runs.
    ASSERT_TRUE(load_configuration(config_path_));

    auto migrated = migrate_archive_layout(lock_, config_path_);
    ASSERT_TRUE(migrated) << migrated.error();
    auto loaded = load_configuration(config_path_);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->engines.size(), 1u);
    EXPECT_EQ(loaded->engines[0].options.at("Hash"), "32");
    // In both layouts the loaded archive path ends up absolute, under the locked folder.
    EXPECT_EQ(loaded->archive, lock_.path / "archive" / "archive.sqlite3");
    fs::remove(config_path_);
    write_file(config_path_, write_config_pretty(default_configuration(false)).value());
  }
}

// Each case rebuilds by hand the state left after one step, in the migration's own order: journal,
// then move, then rewrite. In the third case the journal's digest belongs to the file before the
// rewrite, yet the migration must still complete it. Each rename relies on initialisation having
// made the archive folder.
TEST_F(Migration, ResumesAfterAnInterruptionAtEachJournalStep) {
  struct Case {
    const char* stopped_after;
    std::function<void(Migration&)> leave_state;
  } const cases[] = {
      {"journal written", [](Migration& m) { m.write_journal(m.journal_for_current_config()); }},
      {"database moved",
       [](Migration& m) {
         m.write_journal(m.journal_for_current_config());
         fs::rename(m.dir_ / "archive.sqlite3", m.dir_ / "archive" / "archive.sqlite3");
       }},
      {"configuration rewritten",
       [](Migration& m) {
         m.write_journal(m.journal_for_current_config());
         fs::rename(m.dir_ / "archive.sqlite3", m.dir_ / "archive" / "archive.sqlite3");
         nlohmann::json value = m.config_value();
         value["archive"] = "archive/archive.sqlite3";
         fs::remove(m.config_path_);
         write_file(m.config_path_, value.dump(2));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopped_after);
    TearDown();
    dir_ = TempDir("migration");
    SetUp();
    set_archive("\"archive.sqlite3\"");
    // Four rows, checked again by `expect_migrated` after the resumed run.
    make_database(dir_ / "archive.sqlite3", 4);
    const nlohmann::json before = config_value();
    c.leave_state(*this);

    auto migrated = migrate_archive_layout(lock_, config_path_);
    ASSERT_TRUE(migrated) << migrated.error();
    expect_migrated(before, 4);
  }
}

// Every case must fail with its exact message and change nothing. The journal is removed after
// each case, so the next one starts without it.
TEST_F(Migration, RefusesAJournalThatDoesNotFit) {
  set_archive("\"archive.sqlite3\"");
  make_database(dir_ / "archive.sqlite3");
  struct Case {
    const char* name;
    std::function<void(Migration&)> prepare;
    std::string_view message;
  } const cases[] = {
      {"version 2",
       [](Migration& m) {
         auto j = m.journal_for_current_config();
         j["version"] = 2;
         m.write_journal(j);
       },
       kMismatch},
      {"version 1.0",
       [](Migration& m) {
         auto j = m.journal_for_current_config();
         j["version"] = 1.0;
         m.write_journal(j);
       },
       kMismatch},
      {"version \"1\"",
       [](Migration& m) {
         auto j = m.journal_for_current_config();
         j["version"] = "1";
         m.write_journal(j);
       },
       kMismatch},
      {"another configuration path",
       [](Migration& m) {
         auto j = m.journal_for_current_config();
         j["config"] = "/elsewhere/config.json";
         m.write_journal(j);
       },
       kMismatch},
      {"configuration edited meanwhile",
       [](Migration& m) {
         auto j = m.journal_for_current_config();
         // A digest that cannot match the current file stands for an edit made after the journal
         // was written.
         j["config_sha256"] = std::string(64, '0');
         m.write_journal(j);
       },
       kChanged},
      {"65,537 bytes",
       [](Migration& m) {
         auto j = m.journal_for_current_config();
         j["padding"] = "";
         std::string text = j.dump();
         // Pads the dump to a total of exactly 65,537 bytes; the size alone gets the journal
         // refused as invalid.
         text.insert(text.size() - 3, 65537 - text.size(), 'x');
         write_file(m.dir_ / ".archive-layout-migration.json", text);
       },
       "Invalid archive migration journal"},
      {"a link",
       [](Migration& m) {
         // The link points at a journal that would otherwise fit, so only the link itself causes
         // the refusal.
         write_file(m.dir_ / "journal-target", m.journal_for_current_config().dump());
         fs::create_symlink(m.dir_ / "journal-target", m.dir_ / ".archive-layout-migration.json");
       },
       "Archive migration journal cannot be a symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*this);
    const std::string config = read_file(config_path_);
    auto migrated = migrate_archive_layout(lock_, config_path_);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error(), c.message);
    // Nothing moved: the legacy database stays where it was and the archive folder has no copy.
    EXPECT_TRUE(fs::exists(dir_ / "archive.sqlite3"));
    EXPECT_FALSE(fs::exists(dir_ / "archive" / "archive.sqlite3"));
    EXPECT_EQ(read_file(config_path_), config);
    fs::remove(dir_ / ".archive-layout-migration.json");
  }
}

TEST_F(Migration, AnEditedConfigurationAfterTheMoveKeepsBothLocations) {
  set_archive("\"archive.sqlite3\"");
  make_database(dir_ / "archive.sqlite3");
  write_journal(journal_for_current_config());
  // The database has already moved, so the state is that of an interruption after the move step.
  fs::rename(dir_ / "archive.sqlite3", dir_ / "archive" / "archive.sqlite3");
  // A hand edit that keeps a legacy reference: the member removed.
  nlohmann::json edited = config_value();
  edited.erase("archive");
  fs::remove(config_path_);
  // With the member removed, the file still refers to the legacy location, but its digest no
  // longer matches the journal.
  write_file(config_path_, edited.dump(2));
  auto migrated = migrate_archive_layout(lock_, config_path_);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error(), kChanged);
  // The journal is kept after the refusal, so the database in the archive folder and the
  // configuration's legacy reference both remain.
  EXPECT_TRUE(fs::exists(dir_ / ".archive-layout-migration.json"));
}

// In each case the migration must fail before touching anything: the configuration, the top-level
// listing and the archive folder all stay as they were. Cleanup removes every file any case makes.
TEST_F(Migration, NeverOverwritesOrFollowsADatabase) {
  set_archive("\"archive.sqlite3\"");
  struct Case {
    const char* name;
    std::function<void(Migration&)> prepare;
    std::string_view message;
  } const cases[] = {
      {"both databases",
       [](Migration& m) {
         make_database(m.dir_ / "archive.sqlite3");
         make_database(m.dir_ / "archive" / "archive.sqlite3");
       },
       kBoth},
      {"both databases with a journal",
       [](Migration& m) {
         make_database(m.dir_ / "archive.sqlite3");
         make_database(m.dir_ / "archive" / "archive.sqlite3");
         m.write_journal(m.journal_for_current_config());
       },
       kBoth},
      {"archive-folder database is a link",
       [](Migration& m) {
         make_database(m.dir_ / "archive.sqlite3");
         make_database(m.dir_ / "other.sqlite3");
         fs::create_symlink(m.dir_ / "other.sqlite3", m.dir_ / "archive" / "archive.sqlite3");
       },
       "Archive migration does not follow database symlinks"},
      {"only the archive-folder database",
       [](Migration& m) { make_database(m.dir_ / "archive" / "archive.sqlite3"); },
       "Archive-folder database already exists; legacy configuration was not changed"},
      {"side file left behind",
       [](Migration& m) {
         make_database(m.dir_ / "archive.sqlite3");
         // Even an empty -wal file beside the legacy database counts as another client.
         write_file(m.dir_ / "archive.sqlite3-wal", "");
       },
       kBusy},
      {"corrupt database",
       [](Migration& m) {
         // 2000 rows make the table span pages beyond the first, so the loop below has interior
         // pages to overwrite.
         make_database(m.dir_ / "archive.sqlite3", 2000);
         // Overwrite the table's interior pages, past the schema page, with garbage.
         std::string bytes = read_file(m.dir_ / "archive.sqlite3");
         for (std::size_t i = 4096 + 100; i < bytes.size(); i += 7) bytes[i] = '\x5a';
         fs::remove(m.dir_ / "archive.sqlite3");
         write_file(m.dir_ / "archive.sqlite3", bytes);
       },
       "Archive integrity check failed; database was not moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*this);
    const std::string config = read_file(config_path_);
    const std::set<std::string> before = entries(dir_.path());
    const std::set<std::string> before_archive = entries(dir_ / "archive");
    auto migrated = migrate_archive_layout(lock_, config_path_);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error(), c.message);
    EXPECT_EQ(read_file(config_path_), config);
    EXPECT_EQ(entries(dir_.path()), before);
    EXPECT_EQ(entries(dir_ / "archive"), before_archive);
    for (const char* name : {"archive.sqlite3", "archive.sqlite3-wal", "other.sqlite3",
                             "journal-target", ".archive-layout-migration.json"}) {
      fs::remove(dir_ / name);
    }
    fs::remove(dir_ / "archive" / "archive.sqlite3");
  }
}

// A second client (the sqlite3 shell) keeps the legacy database open in WAL mode inside a read
// transaction: the checkpoint reports busy and nothing may move.
TEST_F(Migration, RefusesALegacyDatabaseHeldOpenInWalModeByAnotherProcess) {
  set_archive("\"archive.sqlite3\"");
  const fs::path db = dir_ / "archive.sqlite3";
  // Three rows here plus the client's one insert give the four rows checked after the retry.
  make_database(db);
  sqlite(db, "PRAGMA journal_mode=WAL;");
  const fs::path ready = dir_ / "client-ready";
  const std::string command =
      std::string(kSqlite) + " '" + db.string() + "' > '" + ready.string() + "'";
  // The shell reads SQL from the pipe and writes its output to the ready file. Its INSERT commits
  // into the WAL before BEGIN opens the read transaction. `.print ready` comes after the SELECT,
  // so "ready" appearing means the transaction is open.
  FILE* client = ::popen(command.c_str(), "w");
  ASSERT_NE(client, nullptr);
  std::fputs(
      "INSERT INTO games(pgn) VALUES('1. d4');\n"
      "BEGIN;\nSELECT count(*) FROM games;\n.print ready\n",
      client);
  std::fflush(client);
  // Bounded wait for the client to have its transaction open; not a timing assertion.
  (void)test::wait_until([&] { return peek_file(ready).find("ready") != std::string::npos; });
  // The wait's result is ignored, so this is where the test fails if the client never got ready.
  ASSERT_NE(peek_file(ready).find("ready"), std::string::npos);
  fs::remove(ready);

  const std::string config = read_file(config_path_);
  auto migrated = migrate_archive_layout(lock_, config_path_);
  ::pclose(client);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error(), kBusy);
  EXPECT_EQ(read_file(config_path_), config);
  EXPECT_FALSE(fs::exists(dir_ / "archive" / "archive.sqlite3"));
  EXPECT_FALSE(fs::exists(dir_ / ".archive-layout-migration.json"));

  // Once the other client has gone, the same directory migrates.
  const nlohmann::json before = config_value();
  auto retried = migrate_archive_layout(lock_, config_path_);
  ASSERT_TRUE(retried) << retried.error();
  expect_migrated(before, 4);
}

TEST_F(Migration, EnsureInitializedMigratesAnExistingDirectory) {
  set_archive("\"archive.sqlite3\"");
  make_database(dir_ / "archive.sqlite3");
  const nlohmann::json before = config_value();
  // The folder is already initialised, so the result is false, but the legacy layout is still
  // migrated.
  auto initialised = ensure_initialized_and_migrated(lock_, false);
  ASSERT_TRUE(initialised) << initialised.error();
  EXPECT_FALSE(*initialised);
  expect_migrated(before, 3);
}

// "sub/../" counts because sub exists, while "missing/../" does not, though both read alike as
// text. The link sub/back leads back to the data folder and is followed. The name is matched
// case-sensitively, and an empty path is not legacy.
TEST(IsLegacyArchivePath, RecognisesOnlyTheDataDirectorysOwnFile) {
  TempDir dir("legacy");
  auto lock = lock_data_directory(dir.path());
  ASSERT_TRUE(lock);
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir.path(), dir / "sub" / "back");
  struct Case {
    std::string archive;
    bool legacy;
  } const cases[] = {
      {"archive.sqlite3", true},
      {(lock->path / "archive.sqlite3").string(), true},
      {"sub/../archive.sqlite3", true},
      {"sub/back/archive.sqlite3", true},
      {"archive/archive.sqlite3", false},
      {"sub/archive.sqlite3", false},
      {"Archive.sqlite3", false},
      {"missing/../archive.sqlite3", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_legacy_archive_path(*lock, c.archive), c.legacy) << c.archive;
}

}  // namespace
}  // namespace pellucor::host
