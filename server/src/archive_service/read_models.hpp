// The archive as this service runs it: the store with the read models of the modules above it.
// The one place that composes them, so that every open and every write of the service's archive
// keeps the same read models in step.
#pragma once

#include <expected>
#include <filesystem>

#include "archive/handle.hpp"
#include "archive/read_models.hpp"

namespace pellucor::archive_service {

// The opening explorer's schema, then the library's (its dirty cards rebuilt after both), and
// the library's cards for every game write: the order of the schema steps at every open.
[[nodiscard]] archive::ReadModels archive_read_models();

// `archive::open_archive_database(path, archive_read_models())`.
[[nodiscard]] std::expected<archive::ArchiveHandle, archive::OpenError> open_archive_database(
    const std::filesystem::path& path);

}  // namespace pellucor::archive_service
