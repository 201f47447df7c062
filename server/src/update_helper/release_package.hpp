// The release archive on disk: safe unpacking of `release.zip` (every entry under "current/",
// no links, no way out of the destination, no duplicates, bounded size and path count, file
// modes set by us and never taken from the archive) and the checks on the unpacked release.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/command_line.hpp"
#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "update_helper/release_manifest.hpp"

namespace pellucor::update_helper {

inline constexpr std::string_view kUnsafeArchiveEntry = "Unsafe update archive entry.";
inline constexpr std::string_view kInvalidArchivePath = "Invalid or duplicate update archive path.";
inline constexpr std::string_view kExpandedTooLarge = "Expanded update exceeds its size limit.";
inline constexpr std::string_view kPackageMissingPrefix = "Release package is missing ";
inline constexpr std::string_view kRuntimeDataInUpdate = "An update must not contain runtime data.";
inline constexpr std::string_view kChannelPolicyChanged =
    "Private-preview release changes its pinned signing policy.";
inline constexpr std::string_view kPackageVersionMismatch =
    "Release package version does not match the signed manifest.";
inline constexpr std::string_view kMetadataPolicyChanged =
    "Release metadata changes the private-preview signing policy.";

inline constexpr std::uint64_t kMaxExpandedBytes = 2'147'483'648ULL;
inline constexpr std::uint64_t kMaxExpandedPaths = 50'000;
inline constexpr std::string_view kArchiveRoot = "current/";

inline constexpr std::string_view kStartScript = "start-ostrabine.sh";
inline constexpr std::string_view kReleaseMetadata = "release.json";
inline constexpr std::string_view kBuildManifest = "source/build-manifest.json";
inline constexpr std::string_view kChannelPolicyFile = "source/update-channel.json";

// What a release must hold, in the order they are looked for.
inline constexpr std::string_view kRequiredReleaseFiles[] = {host::kServerExecutable,
                                                             host::kWindowedExecutable,
                                                             host::kUpdateHelperExecutable,
                                                             kStartScript,
                                                             kReleaseMetadata,
                                                             "LICENSE",
                                                             kBuildManifest};
// Top-level names of runtime data that no release may bring along (letter case ignored).
inline constexpr std::string_view kForbiddenReleaseNames[] = {
    host::kConfigFileName, host::kOwnerTokenFileName, ".release-channel-credential", ".lock",
    host::kLockFileName,   host::kEnginesFolder,      host::kArchiveFolder};

// Unpacks `archive` into the folder `destination` (created 0755; it must not exist yet) with the
// "current/" prefix removed, then checks the required and forbidden names.
[[nodiscard]] std::expected<void, std::string> expand_release(
    const std::filesystem::path& archive, const std::filesystem::path& destination);

// Checks the unpacked release against the manifest and the built-in policy.
[[nodiscard]] std::expected<void, std::string> assert_release_content(
    const std::filesystem::path& folder, const ReleaseManifest& manifest,
    const TrustPolicy& policy);

}  // namespace pellucor::update_helper
