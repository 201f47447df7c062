// The archive connection's bulk-write settings (see bulk_writes.hpp).
#include "archive/bulk_writes.hpp"

#include <string>

namespace pellucor::archive {

SqliteResult<void> use_bulk_write_settings(Connection& connection) {
  return connection.execute("PRAGMA wal_autocheckpoint=" +
                            std::to_string(kBulkWriteCheckpointPages) +
                            ";PRAGMA journal_size_limit=" +
                            std::to_string(kBulkWriteLogLimitBytes) + ";");
}

}  // namespace pellucor::archive
