// The service's side of the tray: the shared handles read and set for the tray thread, and the
// start record built from the loaded configuration.
#include "serving/tray_services.hpp"

#include <mutex>

#include "backups/folder.hpp"
#include "desktop/status_model.hpp"
#include "import/progress.hpp"
#include "runtime/backup_state.hpp"
#include "runtime/shared_handles.hpp"
#include "runtime/update_control.hpp"

namespace pellucor::serving {
namespace {

using desktop::StatusCounts;
using desktop::StatusSnapshot;
using desktop::TrayServices;
using desktop::UpdateView;

// Answers the tray thread's questions from the handles it was given, reading them fresh on every
// call so each answer reflects the running service at that moment. The engine registry is held
// only for saving the backup folder.
class SharedHandlesServices final : public TrayServices {
 public:
  SharedHandlesServices(runtime::SharedHandles handles,
                        std::shared_ptr<registry::EngineRegistry> engine_registry)
      : handles_(std::move(handles)), engine_registry_(std::move(engine_registry)) {}

  // Built new on each call from four live readings: the shutdown state, the engine slots still
  // free, the configured process limit and the import queue's tray label.
  StatusSnapshot status_snapshot() override {
    StatusSnapshot snapshot;
    snapshot.stopping = runtime::is_shutting_down(handles_);
    snapshot.engine_slots_available = handles_.engine_slots->available();
    snapshot.max_processes = handles_.max_processes;
    snapshot.import_label = import::import_tray_label(handles_.import_queue);
    return snapshot;
  }

  // Only sets the shutdown signal and returns; nothing here waits for the service to stop.
  void request_shutdown() override { handles_.shutdown->set(); }

  // Copies the runtime update status field by field into the tray's view.
  UpdateView update_status() override {
    const auto status = runtime::update_status(handles_);
    return {status.state, status.message, status.can_check, status.can_install};
  }

  // Clients and sessions are both worked out by slots_in_use from a configured maximum and the
  // slots still available; the pair is read at call time, not kept.
  StatusCounts status_counts() override {
    StatusCounts counts;
    counts.clients =
        desktop::slots_in_use(handles_.max_connections, handles_.connection_slots->available());
    counts.sessions =
        desktop::slots_in_use(handles_.max_processes, handles_.engine_slots->available());
    counts.import_lines = import::import_status_lines(handles_.import_queue);
    // The folder cell may be absent, in which case backup_folder keeps its default. When present,
    // its folder is copied under the cell's mutex so a save running at the same time is not read
    // halfway.
    if (const auto& cell = handles_.backup_state.folder) {
      std::lock_guard lock(cell->mutex);
      counts.backup_folder = cell->folder;
    }
    // indexing_wait is set only when an indexing-space monitor exists and currently reports a
    // wait, carrying its free and resume byte counts.
    if (handles_.indexing_space) {
      if (const auto wait = handles_.indexing_space->current()) {
        counts.indexing_wait = desktop::IndexingWait{wait->free_bytes, wait->resume_bytes};
      }
    }
    return counts;
  }

  std::expected<std::string, std::string> save_backup_folder(const std::string& text) override {
    const auto& engine_registry = engine_registry_;
    // Without a registry or a configuration path there is nowhere to write, so the save is refused
    // with kConfigurationNotWritable before anything changes.
    if (!engine_registry || !engine_registry->config_path) {
      return std::unexpected(std::string(backups::kConfigurationNotWritable));
    }
    // The write goes through the registry's configuration write lock. Success returns the saved
    // folder as text; failure returns only the error's message.
    auto saved =
        runtime::set_backup_folder(handles_.backup_state, text, *engine_registry->config_path,
                                   *engine_registry->config_write_lock);
    if (!saved) return std::unexpected(saved.error().message);
    return saved->string();
  }

  std::expected<void, std::string> start_update_check() override {
    return runtime::start_update_check(handles_);
  }

  std::expected<void, std::string> start_update_install() override {
    return runtime::start_update_install(handles_);
  }

 private:
  runtime::SharedHandles handles_;
  std::shared_ptr<registry::EngineRegistry> engine_registry_;
};

}  // namespace

// The services object is built on a clone of the handles, so it holds its own set for the life of
// the tray.
std::shared_ptr<desktop::TrayServices> make_tray_services(
    const runtime::SharedHandles& handles,
    std::shared_ptr<registry::EngineRegistry> engine_registry) {
  return std::make_shared<SharedHandlesServices>(runtime::clone_shared_handles(handles),
                                                 std::move(engine_registry));
}

// Copies what the tray shows from the configuration into one start record. engines_at_start counts
// the engines configured now, not later changes. The result of start_tray_thread is returned
// unchanged.
std::expected<desktop::TrayHandle, std::string> start_tray(
    const host::Config& config, const std::filesystem::path& data_directory,
    const std::filesystem::path& configuration_path, const std::string& listening_address,
    const runtime::SharedHandles& handles,
    std::shared_ptr<registry::EngineRegistry> engine_registry, bool windowed_build,
    const std::string& version,
    std::function<void(const desktop::StatusWindowView&)> status_view_observer) {
  desktop::TrayStart start;
  start.allowed_origins = config.allowed_origins;
  start.archive = config.archive;
  start.owner_credential = config.owner_credential;
  start.data_directory = data_directory;
  start.configuration_path = configuration_path;
  start.listening_address = listening_address;
  start.version = version;
  start.windowed_build = windowed_build;
  start.engines_at_start = config.engines.size();
  start.services = make_tray_services(handles, std::move(engine_registry));
  start.status_view_observer = std::move(status_view_observer);
  return desktop::start_tray_thread(std::move(start));
}

}  // namespace pellucor::serving
