// Registration of an installed package, the installed-engine test and the
// uninstall.
#include "downloads/registration.hpp"

#include "downloads/catalog.hpp"
#include "downloads/receipt.hpp"
#include "platform/files.hpp"
#include "registry/config_edits.hpp"
#include "text/ids.hpp"

namespace pellucor::downloads {

namespace fs = std::filesystem;

namespace {

// Marks the job ready for `engine_id`, then lets the run go; the table keeps the
// state even when its file is stale.
void mark_ready(const DownloadManager &manager, Job &job, std::string_view engine_id,
                const std::function<void()> &let_go) {
  // Speed is zeroed and the time estimate cleared, since a ready job has nothing left to transfer.
  job.phase = kPhaseReady;
  job.message = kInstalledReadyMessage;
  job.engine_id = std::string(engine_id);
  job.speed = 0;
  job.eta_seconds.reset();
  (void)save_download_job(manager, job);
  // let_go runs after the save attempt and, for both callers, while jobs_mutex is still held.
  let_go();
}

}  // namespace

std::expected<std::string, std::string> finish_download_job(DownloadManager &manager,
                                                            std::string_view package_id,
                                                            DownloadRegistration registration,
                                                            const std::function<void()> &let_go) {
  // A cancel request waits for this lock, so a job is either registered or
  // cancelled.
  std::lock_guard jobs_lock(manager.jobs_mutex);
  auto found = manager.jobs.find(std::string(package_id));
  if (found == manager.jobs.end()) return std::unexpected(std::string(kDownloadGoneMessage));
  // The checks run in this order under the lock: the job exists, it is not cancelled, and the
  // service is not stopping. Only after all three is the engine written to the configuration.
  if (found->second.cancelled) return std::unexpected(std::string(kCancelledBeforeRegistration));
  // stopping is optional; an empty function means there is no stop check.
  if (registration.stopping && registration.stopping()) {
    return std::unexpected(std::string(kStoppingResumeAfterRestart));
  }
  const registry::PendingRegistration pending{registration.engine,
                                              std::move(registration.config_snapshot)};
  // If saving the engine fails, the job is not marked ready and keeps its previous phase.
  if (auto saved = registry::save_registered_engine(*registration.config, *manager.registry,
                                                    package_id, pending);
      !saved) {
    return std::unexpected(saved.error());
  }
  mark_ready(manager, found->second, registration.engine.id, let_go);
  return registration.engine.id;
}

std::expected<std::string, std::string> finish_download_with_existing_engine(
    DownloadManager &manager, std::string_view package_id, std::string_view engine_id,
    const std::function<void()> &let_go) {
  // Same job checks as finish_download_job, but with no configuration write; the job is marked
  // ready for the given engine id.
  std::lock_guard jobs_lock(manager.jobs_mutex);
  auto found = manager.jobs.find(std::string(package_id));
  if (found == manager.jobs.end()) return std::unexpected(std::string(kDownloadGoneMessage));
  if (found->second.cancelled) return std::unexpected(std::string(kCancelledBeforeRegistration));
  mark_ready(manager, found->second, engine_id, let_go);
  return std::string(engine_id);
}

std::optional<fs::path> find_downloaded_installation(const DownloadManager &manager,
                                                     const host::EngineConfig &engine) {
  std::string_view id = engine.id;
  // Only engine ids with the download prefix map to a catalog package; the rest of the id after
  // the prefix is the package id.
  if (!id.starts_with(kDownloadEnginePrefix)) return std::nullopt;
  const auto package = manager.catalog.find(id.substr(kDownloadEnginePrefix.size()));
  const auto &engine_directory = manager.registry->engine_directory;
  if (!package || !engine_directory) return std::nullopt;
  auto root = platform::canonical_path(*engine_directory);
  if (!root) return std::nullopt;
  // The folder must be a real directory named by the package id directly inside the canonical
  // engine directory; a path that resolves elsewhere fails the parent comparison.
  const fs::path folder = *root / package->id;
  if (!ensure_real_path(folder, true)) return std::nullopt;
  auto canonical_folder = platform::canonical_path(folder);
  if (!canonical_folder || !platform::same_path(canonical_folder->parent_path(), *root)) {
    return std::nullopt;
  }
  auto executable = platform::canonical_path(*canonical_folder / package->executable);
  // The package's executable must resolve to the engine's configured executable, so a registration
  // pointing elsewhere is not taken as this installation.
  if (!executable || !platform::same_path(*executable, engine.executable)) return std::nullopt;
  // The canonical folder is returned only when its receipt is a real file too.
  if (!ensure_real_path(*canonical_folder / kReceiptFile, false)) return std::nullopt;
  return *canonical_folder;
}

std::expected<std::string, std::string> uninstall_downloaded_engine(
    DownloadManager &manager, const host::EngineConfig &engine, bool stopping,
    const registry::PersistentConfig &persistent, std::vector<host::EngineConfig> &locked_engines) {
  auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
  // The manager outlives this call; the flag only needs a non-owning reference
  // here.
  auto flag = DownloadRunningFlag::try_take(
      std::shared_ptr<DownloadManager>(std::shared_ptr<DownloadManager>{}, &manager));
  // Refused while a download holds the running flag; this call then holds the flag until it
  // returns.
  if (!flag) return fail(kWaitForDownload);
  auto folder = find_downloaded_installation(manager, engine);
  if (!folder) return fail(kOnlyOstrabineInstalls);
  const auto package = manager.catalog.find(engine.id.substr(kDownloadEnginePrefix.size()));
  if (!package) return fail(kOnlyOstrabineInstalls);
  // The receipt is verified, then read again for its file list, and the folder must hold nothing
  // beyond those files before anything is moved.
  if (auto verified = verify_installation_receipt(*package, *folder); !verified) {
    return std::unexpected(verified.error());
  }
  auto receipt_text = platform::read_file(*folder / kReceiptFile, kMaxReceiptBytes);
  if (!receipt_text) return std::unexpected(receipt_text.error().message);
  auto receipt = read_receipt(*receipt_text);
  if (!receipt) return std::unexpected(receipt.error());
  if (auto contents = check_installation_contents(*folder, *folder, receipt->files); !contents) {
    return std::unexpected(contents.error());
  }
  // Refuses a folder with no distinct parent, since the move target is built inside the parent.
  if (!folder->has_parent_path() || folder->parent_path() == *folder) {
    return fail(kInvalidInstallationDirectory);
  }
  const auto random = text::random_hex(text::kIdBytes);
  if (!random) return fail(kCouldNotMoveFiles);
  // The folder is first renamed to a random name beside it; rename_no_replace fails rather than
  // overwrite an existing entry.
  const fs::path moved = folder->parent_path() / (std::string(kUninstallPrefix) + *random);
  if (auto held = manager.registry->data_directory.refuse_if_lost(*folder); !held) {
    return std::unexpected(held.error());
  }
  if (!platform::rename_no_replace(*folder, moved)) return fail(kCouldNotMoveFiles);
  // If removing the configuration entry fails, the folder is renamed back (that result is ignored)
  // and the entry's error is returned.
  if (auto removed = registry::remove_engine_entry(
          stopping, persistent, engine.id, persistent.path, manager.registry->data_directory,
          *manager.registry->config_write_lock, locked_engines);
      !removed) {
    (void)platform::rename_no_replace(moved, *folder);
    return std::unexpected(removed.error());
  }
  auto resolved = platform::canonical_path(moved);
  if (!resolved) return std::unexpected(resolved.error().message);
  // The moved folder is deleted only if it still resolves inside the same parent; otherwise the
  // files stay and the result reports them retained.
  if (!platform::same_path(resolved->parent_path(), folder->parent_path())) {
    return std::string(kFilesRetainedForReview);
  }
  std::error_code error;
  // remove_all with an error code does not throw. Because the entry is already removed, a partial
  // deletion still succeeds, with a different message.
  fs::remove_all(*resolved, error);
  if (error) return std::string(kSomeFilesNotDeleted);
  return std::string(kEngineUninstalled);
}

std::optional<fs::path> DownloadedInstallations::installation(
    const host::EngineConfig &engine) const {
  return find_downloaded_installation(*manager_, engine);
}

// Forwards to uninstall_downloaded_engine with the manager this object holds.
std::expected<std::string, std::string> DownloadedInstallations::uninstall(
    const host::EngineConfig &engine, bool stopping, const registry::PersistentConfig &persistent,
    std::vector<host::EngineConfig> &locked_engines) {
  return uninstall_downloaded_engine(*manager_, engine, stopping, persistent, locked_engines);
}

std::optional<DownloadRunningFlag> DownloadRunningFlag::try_take(
    std::shared_ptr<DownloadManager> manager) {
  // exchange returns the previous value, so only the caller that changes false to true gets a
  // flag.
  if (manager->download_running.exchange(true)) return std::nullopt;
  return DownloadRunningFlag(std::move(manager));
}

DownloadRunningFlag::~DownloadRunningFlag() {
  // Clears the flag only when this object holds a manager pointer.
  if (manager_) manager_->download_running.store(false);
}

}  // namespace pellucor::downloads
