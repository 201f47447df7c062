// Check mode: download and verify the signed feed manifest, and when it names a newer release,
// download, verify, unpack and check that release in the work folder; the new version goes to
// `available.txt`.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "update_helper/helper.hpp"

namespace pellucor::update_helper {

inline constexpr std::string_view kOriginMismatch =
    "Release download must use the exact configured HTTPS origin.";
inline constexpr std::string_view kInvalidCurrentVersion = "Invalid installed version.";
inline constexpr std::string_view kReleaseArchiveFile = "release.zip";
inline constexpr std::string_view kCheckFolder = "current";

// Success: nothing newer (no file) or `available.txt` written.
[[nodiscard]] std::expected<void, std::string> run_check(const HelperArguments& arguments,
                                                         const HelperBuild& build);

}  // namespace pellucor::update_helper
