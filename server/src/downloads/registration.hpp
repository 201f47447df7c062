// Both ends of a downloaded engine's life: registering the installed package as a configured
// engine (or adopting an identical entry) and marking its job ready; recognising an intact
// installation made by the download service; and uninstalling it again.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/manager.hpp"
#include "host/config.hpp"
#include "registry/config_edits.hpp"
#include "registry/installations.hpp"

namespace pellucor::downloads {

inline constexpr std::string_view kDownloadEnginePrefix = "download-";
inline constexpr std::string_view kUninstallPrefix = ".uninstall-";

inline constexpr std::string_view kInstalledReadyMessage = "Installed and ready to use";
inline constexpr std::string_view kCancelledBeforeRegistration =
    "Download cancelled before engine registration";
inline constexpr std::string_view kStoppingResumeAfterRestart =
    "Ostrabine is stopping; resume after restart";
inline constexpr std::string_view kWaitForDownload =
    "Wait for the current engine download to finish.";
inline constexpr std::string_view kOnlyOstrabineInstalls =
    "Only engines installed by Ostrabine can have their files removed";
inline constexpr std::string_view kInvalidInstallationDirectory = "Invalid installation directory";
inline constexpr std::string_view kCouldNotMoveFiles =
    "Could not move engine files. Close the engine and retry.";
inline constexpr std::string_view kEngineUninstalled = "Engine uninstalled.";
inline constexpr std::string_view kSomeFilesNotDeleted =
    "Engine removed; some installation files could not be deleted.";
inline constexpr std::string_view kFilesRetainedForReview =
    "Engine removed; installation files were retained for review.";

// The installed package, checked by its UCI start, ready to be appended to config.json.
struct DownloadRegistration {
  host::EngineConfig engine;
  std::string config_snapshot;                 // config.json as read before the UCI check
  std::shared_ptr<const host::Config> config;  // the configuration loaded at start-up
  std::function<bool()> stopping;
  std::string package_id;
};

// Holds the job table's lock throughout; appends the engine, marks the job ready and calls
// `let_go` (as in `record_job_failure`). On an error `let_go` is not called.
[[nodiscard]] std::expected<std::string, std::string> finish_download_job(
    DownloadManager& manager, std::string_view package_id, DownloadRegistration registration,
    const std::function<void()>& let_go);
// The job adopts an engine already configured with the same executable and arguments.
[[nodiscard]] std::expected<std::string, std::string> finish_download_with_existing_engine(
    DownloadManager& manager, std::string_view package_id, std::string_view engine_id,
    const std::function<void()>& let_go);

// The canonical installation folder of a configured downloaded engine, or nothing.
[[nodiscard]] std::optional<std::filesystem::path> find_downloaded_installation(
    const DownloadManager& manager, const host::EngineConfig& engine);

// Verifies, moves aside, removes the entry (as `remove_engine_entry`), deletes. The caller holds
// the live list's lock and passes its engines. Gives the success message.
[[nodiscard]] std::expected<std::string, std::string> uninstall_downloaded_engine(
    DownloadManager& manager, const host::EngineConfig& engine, bool stopping,
    const registry::PersistentConfig& persistent, std::vector<host::EngineConfig>& locked_engines);

// The registry's view of the engines the downloads installed: `installation` is
// `find_downloaded_installation` and `uninstall` is `uninstall_downloaded_engine`, on the manager
// it holds.
class DownloadedInstallations final : public registry::EngineInstallations {
 public:
  explicit DownloadedInstallations(std::shared_ptr<DownloadManager> manager)
      : manager_(std::move(manager)) {}
  [[nodiscard]] std::optional<std::filesystem::path> installation(
      const host::EngineConfig& engine) const override;
  [[nodiscard]] std::expected<std::string, std::string> uninstall(
      const host::EngineConfig& engine, bool stopping, const registry::PersistentConfig& persistent,
      std::vector<host::EngineConfig>& locked_engines) override;

 private:
  std::shared_ptr<DownloadManager> manager_;
};

// Holds the download-running flag from test-and-set until dropped.
class DownloadRunningFlag {
 public:
  // Nothing when the flag is already taken.
  [[nodiscard]] static std::optional<DownloadRunningFlag> try_take(
      std::shared_ptr<DownloadManager> manager);
  DownloadRunningFlag(DownloadRunningFlag&& other) noexcept : manager_(std::move(other.manager_)) {}
  DownloadRunningFlag& operator=(DownloadRunningFlag&&) = delete;
  DownloadRunningFlag(const DownloadRunningFlag&) = delete;
  DownloadRunningFlag& operator=(const DownloadRunningFlag&) = delete;
  ~DownloadRunningFlag();

 private:
  explicit DownloadRunningFlag(std::shared_ptr<DownloadManager> manager)
      : manager_(std::move(manager)) {}
  std::shared_ptr<DownloadManager> manager_;
};

}  // namespace pellucor::downloads
