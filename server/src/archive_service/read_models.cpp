// The service's read models (see read_models.hpp).
#include "archive_service/read_models.hpp"

#include "explorer/schema.hpp"
#include "library/read_model.hpp"

namespace pellucor::archive_service {

// The explorer's schema comes first in the list, then the library's, and one card model serves
// game writes; each call builds the same list afresh.
archive::ReadModels archive_read_models() {
  return archive::ReadModels{
      .schemas = {explorer::explorer_read_model_schema(), library::library_read_model_schema()},
      .games = {library::card_read_model()}};
}

// Forwards to the archive's open with this service's read models, so no caller chooses its own
// set.
std::expected<archive::ArchiveHandle, archive::OpenError> open_archive_database(
    const std::filesystem::path& path) {
  return archive::open_archive_database(path, archive_read_models());
}

}  // namespace pellucor::archive_service
