// The stand-in services of subsystems that are not built yet (explorer, import, backups,
// downloads, self-update): each does the least that the frame and the serving run
// rely on, with the real texts, and is replaced by its subsystem.
#include <nlohmann/json.hpp>

#include "frame/app_state.hpp"
#include "json/json.hpp"

namespace pellucor::explorer {

void spawn_explorer_worker(const archive::ArchiveHandle&, const frame::SharedHandles&) {}

}  // namespace pellucor::explorer

namespace pellucor::import {

ImportQueue new_import_handle() {
  return ImportQueue{std::make_shared<QueueState>(), std::make_shared<StatusText>(),
                     std::make_shared<ProgressRecord>(), frame::AsyncSemaphore::create(1),
                     frame::AsyncSemaphore::create(1)};
}

void attach_import_archive(const ImportQueue& queue,
                           std::optional<archive::ArchiveHandle> archive) {
  std::lock_guard lock(queue.state->mutex);
  queue.state->archive = std::move(archive);
}

namespace {
void set_status(const ImportQueue& queue, std::string_view text) {
  {
    std::lock_guard lock(queue.status->mutex);
    queue.status->text = std::string(text);
  }
  // The record follows status messages only while no job has left a file name in it.
  std::lock_guard lock(queue.progress->mutex);
  auto& progress = queue.progress->progress;
  if (progress.active || !progress.filename) {
    progress.message = std::string(text);
    progress.phase = "idle";
  }
}
}  // namespace

std::expected<void, std::string> start_import_queue(const ImportQueue& queue,
                                                    const frame::SharedHandles&,
                                                    const std::filesystem::path&,
                                                    bool automatic_import,
                                                    const std::optional<std::filesystem::path>&) {
  if (!automatic_import) {
    set_status(queue, kStatusDisabledInConfiguration);
    return {};
  }
  bool has_archive = false;
  {
    std::lock_guard lock(queue.state->mutex);
    has_archive = queue.state->archive.has_value();
  }
  if (!has_archive) {
    set_status(queue, kStatusArchiveDisabled);
    return {};
  }
  auto gate = queue.run_gate->try_acquire();
  if (!gate) return std::unexpected(std::string(kQueueAlreadyRunning));
  // The queue's task comes with the automatic import; without an archive module it never runs.
  return {};
}

ImportProgress import_progress_snapshot(const ImportQueue& queue) {
  std::lock_guard lock(queue.progress->mutex);
  ImportProgress copy = queue.progress->progress;
  const Stats& s = copy.stats;
  copy.processed = s.imported + s.duplicates + s.failed + s.discarded + s.deleted;
  return copy;
}

std::string import_status_text(const ImportQueue& queue) {
  std::lock_guard lock(queue.status->mutex);
  return queue.status->text;
}

std::string import_progress_json(const ImportProgress& progress) {
  json::JsonWriter out;
  out.begin_object();
  out.key("active").boolean(progress.active);
  out.key("filename");
  progress.filename ? out.string(*progress.filename) : out.null();
  out.key("phase").string(progress.phase);
  out.key("message").string(progress.message);
  out.key("total_games");
  progress.total_games ? out.unsigned_integer(*progress.total_games) : out.null();
  out.key("processed").unsigned_integer(progress.processed);
  out.key("stats").begin_object();
  out.key("imported").unsigned_integer(progress.stats.imported);
  out.key("duplicates").unsigned_integer(progress.stats.duplicates);
  out.key("failed").unsigned_integer(progress.stats.failed);
  out.key("discarded").unsigned_integer(progress.stats.discarded);
  out.key("deleted").unsigned_integer(progress.stats.deleted);
  out.end_object();
  out.key("games_per_second").floating(progress.games_per_second);
  out.key("eta_seconds");
  progress.eta_seconds ? out.unsigned_integer(*progress.eta_seconds) : out.null();
  out.end_object();
  return out.take();
}

}  // namespace pellucor::import

namespace pellucor::backups {

BackupState new_backup_state(std::optional<std::filesystem::path> folder) {
  auto cell = std::make_shared<BackupFolder>();
  cell->folder = std::move(folder);
  return BackupState{std::move(cell), std::make_shared<BackupStatusCell>(),
                     frame::AsyncSemaphore::create(1)};
}

}  // namespace pellucor::backups

namespace pellucor::updates {

inline constexpr std::string_view kManagementContainer = "container";
inline constexpr std::string_view kManagementNative = "native_windows";
inline constexpr std::string_view kManagementExternal = "external";

std::shared_ptr<UpdateContext> new_update_context() { return std::make_shared<UpdateContext>(); }

void configure_updates(const frame::SharedHandles& handles, InstallTarget target, bool native,
                       bool container) {
  auto& context = *handles.update_context;
  std::lock_guard lock(context.mutex);
  context.management = std::string(container ? kManagementContainer
                                   : native  ? kManagementNative
                                             : kManagementExternal);
  context.target = std::move(target);
}

UpdateStatus update_status(const frame::SharedHandles& handles) {
  auto& context = *handles.update_context;
  std::lock_guard lock(context.mutex);
  // Installing needs a verified update, which the stand-in never has.
  return UpdateStatus{context.state,      context.message,
                      context.management, context.available_version,
                      context.can_check,  false};
}

std::expected<void, std::string> start_update_check(const frame::SharedHandles& handles) {
  auto& context = *handles.update_context;
  std::lock_guard lock(context.mutex);
  if (!context.can_check) return std::unexpected(std::string(kCheckUnavailable));
  if (!context.target) return std::unexpected(std::string(kContextUnavailable));
  // Checking stays impossible until the release feed is built.
  return std::unexpected(std::string(kCheckUnavailable));
}

std::expected<void, std::string> start_update_install(const frame::SharedHandles& handles) {
  auto& context = *handles.update_context;
  std::lock_guard lock(context.mutex);
  // No check ever finds an update here, so the state is never "available".
  return std::unexpected(std::string(kCheckFirst));
}

std::string update_status_json(const UpdateStatus& status) {
  json::JsonWriter out;
  out.begin_object();
  out.key("state").string(status.state);
  out.key("message").string(status.message);
  out.key("management").string(status.management);
  out.key("available_version");
  status.available_version ? out.string(*status.available_version) : out.null();
  out.key("can_check").boolean(status.can_check);
  out.key("can_install").boolean(status.can_install);
  out.end_object();
  return out.take();
}

}  // namespace pellucor::updates
