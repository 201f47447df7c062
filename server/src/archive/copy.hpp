// Copies a whole SQLite database into a new file with the online backup interface. The file is
// created exclusively (never over anything), the copy is synced, and a failed copy removes the
// file it created, so no half-written database is ever left behind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "archive/sqlite.hpp"

namespace pellucor::archive {

[[nodiscard]] std::expected<void, std::string> copy_database_to_new_file(
    Connection& source, const std::filesystem::path& destination);

}  // namespace pellucor::archive
