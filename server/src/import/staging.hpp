// The staging folder that archive sources (7z, Scid) unpack into inside their job folder. PGN and
// ZIP jobs never stage anything; the archive sources bring their own clean-up with them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pellucor::import {

inline constexpr std::string_view kStagingFolder = "unpacked";
inline constexpr std::string_view kUnexpectedStagingFile =
    "Unexpected staging file; source retained";

// Removes the staging files of a job folder; nothing to do for a job that staged none.
[[nodiscard]] std::expected<void, std::string> clear_staging_folder(
    const std::filesystem::path& job_dir);

}  // namespace pellucor::import
