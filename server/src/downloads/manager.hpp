// The shared state of the engine downloads and the engine registry for the whole run: the
// engines folder, the download job table and its `job.json` records, the live engine list, the
// registration tables and the lock that serialises every rewrite of config.json.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/catalog.hpp"
#include "downloads/https_client.hpp"
#include "downloads/wake_signal.hpp"
#include "registry/engine_list.hpp"
#include "host/config.hpp"

namespace pellucor::downloads {

inline constexpr std::string_view kEngineDirectoryVariable = "PELLUCOR_ENGINE_DIRECTORY";
inline constexpr std::string_view kEnginesFolderName = "engines";
inline constexpr std::string_view kDownloadsFolderName = ".downloads";
inline constexpr std::string_view kJobFileName = "job.json";
inline constexpr std::string_view kJobNextFileName = "job.next";
// A saved job file must be smaller than this.
inline constexpr std::uint64_t kMaxJobFileBytes = 65536;

inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhasePaused = "paused";
inline constexpr std::string_view kRestartMessage =
    "Interrupted by restart. Resume continues from the saved download.";
inline constexpr std::string_view kUnknownPackageMessage = "Unknown engine package";
inline constexpr std::string_view kNoEngineDirectoryMessage = "Engine directory unavailable";
inline constexpr std::string_view kCreateEngineDirectoryMessage =
    "Could not create the engine directory";
inline constexpr std::string_view kDownloadGoneMessage = "Download no longer exists";
inline constexpr std::string_view kStoppedMessage =
    "Ostrabine stopped. Resume continues from the saved download.";
inline constexpr std::string_view kCancelledMessage =
    "Download cancelled. The partial file is kept for Resume.";
inline constexpr std::string_view kNotRealPathPrefix =
    "Queue paths must be real files/directories: ";

// One download job of one catalog package.
struct Job {
  std::string id{};
  std::string phase{};
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double speed = 0;
  std::optional<std::uint64_t> eta_seconds{};
  std::string message{};
  std::optional<std::string> engine_id{};
  bool cancelled = false;

  bool operator==(const Job&) const = default;
};

// One registration request's state, written as a JSON object with sorted keys.
struct RegistrationStatus {
  std::string status{};  // "validating", "validated", "failed", "cancelled", "ready"
  std::string request{};
  std::string name{};       // "validated", "ready"
  std::string message{};    // "failed"
  std::string engine_id{};  // "ready"
};

// A validated candidate kept for its save.
struct PendingRegistration {
  host::EngineConfig engine;
  std::string config_snapshot{};  // the exact bytes of config.json when the request was accepted
};

struct DownloadManager {
  std::optional<std::filesystem::path> engine_directory;
  std::optional<std::filesystem::path> config_path;
  // The run's packages and the client that fetches them (both the build's own except in the
  // test-hook build).
  Catalog catalog;
  std::shared_ptr<SharedHttpsClient> https = std::make_shared<SharedHttpsClient>();

  mutable std::mutex jobs_mutex;
  std::map<std::string, Job> jobs;
  std::atomic<bool> download_running{false};
  // Wakes every running transfer's wait; signalled by the cancel route.
  std::shared_ptr<WakeSignal> cancel_notifier = std::make_shared<WakeSignal>();

  std::shared_ptr<registry::EngineList> registered_engines;

  // Lock order: registration_mutex, then pending_mutex or registered_engines->mutex, then
  // config_write_lock.
  std::mutex registration_mutex;
  std::map<std::string, RegistrationStatus> registration_statuses;
  std::mutex pending_mutex;
  std::map<std::string, PendingRegistration> pending_registrations;

  // Every rewrite of config.json while serving (engine edits, the backup-folder setting) holds
  // this lock, so one rewrite can never undo another.
  std::shared_ptr<std::mutex> config_write_lock = std::make_shared<std::mutex>();
};

// Builds the manager once at start-up: engines folder, live engine list, saved jobs.
[[nodiscard]] std::shared_ptr<DownloadManager> new_download_manager(
    std::vector<host::EngineConfig> engines, std::optional<std::filesystem::path> config_path,
    Catalog catalog = {}, HttpsClientSettings https = {});
// The engines folder rule, with the environment value passed in (tests).
[[nodiscard]] std::optional<std::filesystem::path> choose_engine_directory(
    const std::optional<std::string>& environment_value,
    const std::optional<std::filesystem::path>& config_path);
// Whether a canonical path lies inside the engines folder and outside its `.downloads` folder.
[[nodiscard]] bool is_inside_engine_directory(const DownloadManager& manager,
                                              const std::filesystem::path& canonical);

// The job file forms.
[[nodiscard]] std::string write_job_json(const Job& job);
[[nodiscard]] std::expected<Job, std::string> read_job_json(std::string_view text);
[[nodiscard]] std::map<std::string, Job> load_saved_download_jobs(
    const std::optional<std::filesystem::path>& engine_directory, const Catalog& catalog = {});

[[nodiscard]] std::expected<std::filesystem::path, std::string> download_job_directory(
    const DownloadManager& manager, std::string_view package_id);
[[nodiscard]] std::expected<void, std::string> save_download_job(const DownloadManager& manager,
                                                                 const Job& job);
struct Progress {
  std::uint64_t downloaded = 0;
  double speed = 0;
};
[[nodiscard]] std::expected<void, std::string> update_download_job(
    DownloadManager& manager, std::string_view package_id, std::string_view phase,
    std::string_view message, std::optional<Progress> progress);
// Seconds left at `speed`, rounded up and saturated; none when the speed is not positive.
[[nodiscard]] std::optional<std::uint64_t> estimate_seconds(std::uint64_t total,
                                                            std::uint64_t downloaded, double speed);
[[nodiscard]] bool is_download_cancelled(const DownloadManager& manager,
                                         std::string_view package_id);
// The stop text of running work: stopping first, then a cancel; none otherwise.
[[nodiscard]] std::optional<std::string> download_interruption(const DownloadManager& manager,
                                                               std::string_view package_id,
                                                               bool stopping);

// The real-path checks shared with the automatic import: no links, the expected kind.
[[nodiscard]] std::expected<void, std::string> ensure_real_path(const std::filesystem::path& path,
                                                                bool want_directory);
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_real_subdirectory(
    const std::filesystem::path& parent, std::string_view name);

}  // namespace pellucor::downloads
