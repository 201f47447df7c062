// The file-system steps of one download job between the verified package and the UCI check:
// the new job record, the Lc0 network and its permission note, the receipt, publishing the
// staging folder, the trusted digests of an installation found in place, the candidate engine
// entry, and recording a failed run. The job's task (downloads/http) runs these on blocking
// threads in order.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/catalog.hpp"
#include "downloads/manager.hpp"
#include "downloads/receipt.hpp"
#include "downloads/wake_signal.hpp"
#include "host/config.hpp"

namespace pellucor::downloads {

inline constexpr std::string_view kPhaseQueued = "queued";
inline constexpr std::string_view kPhaseExtracting = "extracting";
inline constexpr std::string_view kPhaseValidating = "validating";
inline constexpr std::string_view kPhaseCancelled = "cancelled";

inline constexpr std::string_view kQueuedMessage = "Preparing publisher-direct download\u2026";
inline constexpr std::string_view kExtractingMessage = "Extracting verified files\u2026";
inline constexpr std::string_view kValidatingMessage =
    "Checking the installed engine's UCI response\u2026";
inline constexpr std::string_view kExtractionWorkerFailed = "Extraction worker failed";
inline constexpr std::string_view kPublishFailed =
    "Could not publish the engine installation; existing files were not replaced";
inline constexpr std::string_view kVerificationWorkerFailed = "Installation verification failed";
inline constexpr std::string_view kSetupPermitTaken =
    "Another engine is being validated; resume this download when it finishes.";
inline constexpr std::string_view kInstalledExecutableUnavailable =
    "Installed executable is unavailable";
inline constexpr std::string_view kInstalledOutsideEngineDirectory =
    "Installed engine is outside the engine directory";
// A transfer that ends abnormally (no text of its own exists for that).
inline constexpr std::string_view kDownloadWorkerFailed = "Download worker failed";
inline constexpr std::string_view kConfigReadFailed = "Could not read engine configuration";

// The paths of one run.
struct JobPaths {
  std::filesystem::path job_folder;
  std::filesystem::path package_archive;
  std::filesystem::path network_file;
  std::filesystem::path installation_folder;
  std::filesystem::path installed_executable;
};
[[nodiscard]] JobPaths job_paths(const std::filesystem::path& engine_directory,
                                 const std::filesystem::path& job_folder,
                                 const CatalogPackage& package);

// The record a start stores: queued, the previous job's byte count, the whole job's size.
[[nodiscard]] Job new_download_job(const CatalogPackage& package,
                                   const std::optional<Job>& previous);
// Bytes the whole job receives (the Lc0 network included).
[[nodiscard]] std::uint64_t job_total_bytes(const CatalogPackage& package);

// The fixed six-line note on the permission of the Lc0 network `network` (lc0_network).
[[nodiscard]] std::string network_permission_text(const CatalogPackage& network);

// Lc0: copies the verified network and writes the permission note into the staging folder and
// lists both in the receipt.
[[nodiscard]] std::expected<void, std::string> add_lc0_network(
    const CatalogPackage& network, const std::filesystem::path& network_file,
    const std::filesystem::path& staging, Receipt& receipt);
// The receipt as a new, flushed file in the staging folder.
[[nodiscard]] std::expected<void, std::string> write_receipt(const std::filesystem::path& staging,
                                                             const Receipt& receipt);
// Moves the staging folder to the installation folder, never replacing anything there.
[[nodiscard]] std::expected<void, std::string> publish_installation(
    const std::filesystem::path& staging, const std::filesystem::path& installation);
// The digests an installation of this package must have: the verified archive's files, plus
// for Lc0 the network and the permission note.
[[nodiscard]] std::expected<ReceiptFiles, std::string> trusted_installation_digests(
    const CatalogPackage& package, const std::filesystem::path& package_archive,
    const std::function<std::optional<std::string>()>& interruption);

// Steps from the job folder to a verified installation folder: the package transfer, then either
// extraction, the Lc0 network, the receipt and publishing, or (for a folder already in place)
// the check of its receipt against the verified package's digests; then the receipt check.
// Blocking. `stop` mirrors the service's stop request.
[[nodiscard]] std::expected<void, std::string> install_download_package(
    DownloadManager& manager, const CatalogPackage& package, const WakeSignal& stop);

// The entry a downloaded engine is registered with (label replaced by the UCI name later).
[[nodiscard]] host::EngineConfig download_candidate(const CatalogPackage& package,
                                                    const std::filesystem::path& executable);

// The end of a failed run: "cancelled" when the job was cancelled (or is gone), else "paused",
// with the failure's text. A failure to store is ignored. `let_go` ends the run's hold on
// downloads and engine setup once the end is stored, in the same hold of the job table's lock:
// whoever sees the end in the table can start again at once.
void record_job_failure(DownloadManager& manager, std::string_view package_id,
                        std::string_view message, const std::function<void()>& let_go);

}  // namespace pellucor::downloads
