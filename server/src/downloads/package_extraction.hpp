// Unpacking a verified publisher package into a fresh staging folder: the entry limits and name
// rules, files written new (0644, the catalog's executable 0755; no setuid, setgid or sticky bit
// from the archive), each hashed while written and flushed, the receipt built on the way; and
// the clean-up of staging folders a job leaves behind. Synchronous: run on a blocking thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/catalog.hpp"
#include "downloads/receipt.hpp"

namespace pellucor::downloads {

inline constexpr std::size_t kMaxPackageEntries = 4096;
inline constexpr std::uint64_t kMaxPackageEntryBytes = 268'435'456;
inline constexpr std::uint64_t kMaxPackageTotalBytes = 536'870'912;
inline constexpr std::size_t kCopyBufferBytes = 65'536;
inline constexpr std::string_view kStagingPrefix = "stage-";

inline constexpr std::string_view kTooManyEntries = "Engine archive has too many entries";
inline constexpr std::string_view kSizeOverflow = "Engine archive size overflow";
inline constexpr std::string_view kExceedsLimits = "Engine archive exceeds its extraction limits";
inline constexpr std::string_view kUnsafeEntry = "Unsafe engine archive entry";
inline constexpr std::string_view kUnsafePath = "Unsafe engine archive path";
inline constexpr std::string_view kEntryExceeded = "Engine archive entry exceeded its size";
inline constexpr std::string_view kEntryTruncated = "Truncated engine archive entry";
inline constexpr std::string_view kMissingExecutable =
    "The publisher package does not contain the expected engine";
inline constexpr std::string_view kStagingOutside =
    "Refusing to remove a staging directory outside this download job";

// The stop test of the running job (`download_interruption` with the manager, the package id
// and the current shutdown value): a text ends the work.
using InterruptionSource = std::function<std::optional<std::string>()>;

// "stage-" followed by 32 random hex digits; the generator's failure text when it fails.
[[nodiscard]] std::expected<std::string, std::string> new_staging_folder_name();

// An entry name as the installation uses it: separators normalised, empty components and a
// trailing slash dropped ("bin//x" -> "bin/x"), so receipts always match the installed files.
[[nodiscard]] std::string collapse_entry_name(std::string_view normalized);

// Extracts `archive` (verified against the catalog) into the existing, empty `staging` folder
// and answers the receipt. On failure the staging folder keeps what was written.
[[nodiscard]] std::expected<Receipt, std::string> extract_engine_package(
    const CatalogPackage& package, const std::filesystem::path& archive,
    const std::filesystem::path& staging, const InterruptionSource& interruption);

// The digests the verified archive gives each file that extraction would install, by the same
// rules and limits, without writing anything (the trusted side for an installation folder found
// already in place).
[[nodiscard]] std::expected<ReceiptFiles, std::string> package_file_digests(
    const CatalogPackage& package, const std::filesystem::path& archive,
    const InterruptionSource& interruption);

// Deletes every "stage-" + 32 hex digits folder directly inside the job folder.
[[nodiscard]] std::expected<void, std::string> remove_staging_directory(
    const std::filesystem::path& job_folder);

}  // namespace pellucor::downloads
