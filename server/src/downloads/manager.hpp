// The engine downloads' state for the whole run: the download job table and its `job.json`
// records in the engines folder's `.downloads` folder. The engines folder, the live engine list
// and the config.json write lock belong to the engine registry, which the manager holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
#include "host/data_directory.hpp"
#include "registry/engine_registry.hpp"

namespace pellucor::downloads {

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
inline constexpr std::string_view kNotRealPathPrefix = host::kQueuePathNotReal;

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

struct DownloadManager {
  // The engines folder (the jobs live in its `.downloads` folder), the live engine list and the
  // config.json write lock that registering a downloaded engine uses.
  std::shared_ptr<registry::EngineRegistry> registry;
  // The run's packages and the client that fetches them (both the build's own except in the
  // test-hook build).
  Catalog catalog;
  std::shared_ptr<SharedHttpsClient> https = std::make_shared<SharedHttpsClient>();

  mutable std::mutex jobs_mutex;
  std::map<std::string, Job> jobs;
  std::atomic<bool> download_running{false};
  // Wakes every running transfer's wait; signalled by the cancel route.
  std::shared_ptr<WakeSignal> cancel_notifier = std::make_shared<WakeSignal>();
  // Test builds only: called with each record once its job.json is in place, in save order.
  std::function<void(const Job&)> job_saved;
};

// Builds the manager once at start-up, after the registry: the saved jobs of its engines folder.
[[nodiscard]] std::shared_ptr<DownloadManager> new_download_manager(
    std::shared_ptr<registry::EngineRegistry> engine_registry, Catalog catalog = {},
    HttpsClientSettings https = {});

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
// The same for a caller that holds `jobs_mutex`.
[[nodiscard]] std::expected<void, std::string> update_locked_download_job(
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
