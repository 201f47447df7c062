// Opening the archive database at start-up: refusals of databases it must not touch (links,
// newer schemas, foreign databases), the pre-migration copy, the migration to version 3 in one
// transaction, then the pragmas and the schema steps that every start repeats.
#include <cerrno>
#include <climits>

#include "archive/copy.hpp"
#include "archive/handle.hpp"
#include "archive/schema.hpp"
#include "host/config.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace pellucor::archive {

namespace {

constexpr std::string_view kCountForeignTables =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'";
constexpr std::string_view kSetVersion3 = "PRAGMA user_version=3";
constexpr std::string_view kSetVersion4 = "PRAGMA user_version=4";
// Statement journals stay in memory: every insert into `games` fires the library and explorer
// triggers, and with journals in temporary files an import spent most of its time writing them.
constexpr std::string_view kConnectionPragmas =
    "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA "
    "busy_timeout=2000; PRAGMA temp_store=MEMORY;";
// 16 random bytes become 32 hex characters in the copy's file name, so each migrating open names a
// new file.
constexpr std::size_t kCopyIdBytes = 16;

std::unexpected<OpenError> fail(std::string_view message) {
  return std::unexpected(OpenError{std::string(message)});
}

// Only the last extension is replaced: "archive.sqlite3", version 2 and hex h give
// "archive.pre-v2-h.sqlite3"; a path without an extension gets the suffix appended.
std::filesystem::path pre_migration_path(const std::filesystem::path& path, std::uint32_t version,
                                         const std::string& hex) {
  std::filesystem::path copy = path;
  copy.replace_extension("pre-v" + std::to_string(version) + "-" + hex + ".sqlite3");
  return copy;
}

std::expected<void, OpenError> migrate(Connection& connection, std::uint32_t version) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return fail(transaction.error().message);
  // The steps accumulate: version 0 runs schema 1, schema 2 and the analysis-runs step; version 1
  // starts at schema 2; version 3 only probes.
  if (version == 0) {
    if (auto done = connection.execute(kSchemaVersion1); !done) return fail(done.error().message);
  }
  if (version <= 1) {
    if (auto done = connection.execute(kSchemaVersion2); !done) return fail(done.error().message);
  }
  // Preparing each probe statement checks that its tables exist in the shape the statement
  // expects; a failure returns before the commit.
  for (std::string_view probe : {kProbeGames, kProbeCollections, kProbeMemberships}) {
    if (auto prepared = connection.prepare(probe); !prepared) {
      return fail(prepared.error().message);
    }
  }
  if (version <= 2) {
    if (auto done = ensure_analysis_runs_schema(connection); !done) {
      return fail(done.error().message);
    }
    // Version 3 is written inside the same transaction, so it is committed only together with the
    // schema it describes.
    if (auto done = connection.execute(kSetVersion3); !done) return fail(done.error().message);
  }
  if (auto prepared = connection.prepare(kProbeAnalysisRuns); !prepared) {
    return fail(prepared.error().message);
  }
  if (auto committed = transaction->commit(); !committed) {
    return fail(committed.error().message);
  }
  return {};
}

}  // namespace

std::expected<ArchiveHandle, OpenError> open_archive_database(const std::filesystem::path& path,
                                                              const ReadModels& models) {
  if (auto refusal = host::archive_path_refusal(path)) return fail(*refusal);

  auto opened = Connection::open(path, OpenMode::read_write_create);
  if (!opened) return fail(opened.error().message);
  Connection connection = std::move(*opened);
  if (auto defensive = connection.set_defensive(); !defensive) {
    return fail(defensive.error().message);
  }

  auto stored_version = connection.query_int(kReadUserVersion);
  if (!stored_version) return fail(stored_version.error().message);
  // The range is checked before the cast, so an out-of-range value is refused as unrecognised
  // instead of wrapping.
  if (*stored_version < 0 || *stored_version > UINT32_MAX) return fail(kArchiveUnrecognized);
  const auto version = static_cast<std::uint32_t>(*stored_version);
  if (version > kArchiveSchemaVersion) return fail(kArchiveNewer);
  // A version-0 file is either new or a database that never set user_version. Any table not named
  // sqlite_% means the second case, and that file is refused rather than given the archive schema.
  if (version == 0) {
    auto tables = connection.query_int(kCountForeignTables);
    if (!tables) return fail(tables.error().message);
    if (*tables != 0) return fail(kArchiveUnrecognized);
  }

  // Version 0 holds nothing of the archive's to keep and version 4 needs no migration, so only
  // versions 1 to 3 are copied, before anything changes them.
  if (version >= 1 && version <= 3) {
    auto bytes = platform::random_bytes(kCopyIdBytes);
    if (!bytes) return fail(bytes.error().message);
    const auto copy_path = pre_migration_path(path, version, platform::to_lower_hex(*bytes));
    if (auto copied = copy_database_to_new_file(connection, copy_path); !copied) {
      return fail(copied.error());
    }
  }

  if (version < 4) {
    if (auto migrated = migrate(connection, version); !migrated) {
      return std::unexpected(migrated.error());
    }
  }

  // Runs on every open, after migrate's transaction has committed.
  if (auto done = connection.execute(kConnectionPragmas); !done) return fail(done.error().message);
  if (auto done = ensure_payload_schema(connection); !done) return fail(done.error().message);
  // Written after the payload schema step, so if that step fails the stored version stays below 4
  // and the next open copies and migrates again.
  if (auto done = connection.execute(kSetVersion4); !done) return fail(done.error().message);
  if (auto done = ensure_stats_indexes(connection); !done) return fail(done.error().message);
  // Every model's ensure runs before any model's after_open.
  for (const ReadModelSchema& schema : models.schemas) {
    if (auto done = schema.ensure(connection); !done) return fail(done.error().message);
  }
  for (const ReadModelSchema& schema : models.schemas) {
    if (!schema.after_open) continue;
    if (auto done = schema.after_open(connection); !done) return fail(done.error().message);
  }

  connection.refuse_commits_once_moved();
  return ArchiveHandle{std::make_shared<ArchiveConnection>(std::move(connection)), nullptr,
                       std::make_shared<std::atomic<std::uint64_t>>(0)};
}

}  // namespace pellucor::archive
