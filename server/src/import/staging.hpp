// The staging folder "unpacked" of a 7z job: the staged copies of the archive's chess files and
// the extraction cache. Every name the service writes there begins "entry-", so clearing the
// folder deletes exactly those and refuses anything else, which it did not make.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pellucor::import {

inline constexpr std::string_view kStagingFolder = "unpacked";
inline constexpr std::string_view kStagedNamePrefix = "entry-";
inline constexpr std::string_view kUnexpectedStagingFile =
    "Unexpected staging file; source retained";

// Empties and removes the job's staging folder; nothing to do when it does not exist.
[[nodiscard]] std::expected<void, std::string> clear_staging_folder(
    const std::filesystem::path& job_dir);

}  // namespace pellucor::import
