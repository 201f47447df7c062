// The build order follows what each piece needs: validation first (nothing is created for a
// bad configuration), the shared handles next, the archive last of the fallible steps.
#include "serving/build_router.hpp"

#include <algorithm>

#include "async/worker_pool.hpp"
#include "downloads/registration.hpp"
#include "frame/endpoints.hpp"
#include "frame/guard.hpp"
#include "frame/limits.hpp"
#include "frame/paths.hpp"
#include "frame/tickets.hpp"
#include "host/data_directory.hpp"
#include "platform/files.hpp"
#include "platform/resources.hpp"
#include "routes/archive/archive_router.hpp"
#include "routes/backups/backups_router.hpp"
#include "routes/downloads/download_routes.hpp"
#include "routes/engine/socket_route.hpp"
#include "routes/explorer/explorer_routes.hpp"
#include "routes/registry/engine_management_routes.hpp"
#include "routes/registry/registration_routes.hpp"
#include "routes/tablebases/tablebase_routes.hpp"
#include "runtime/archive_jobs.hpp"
#include "runtime/backup_state.hpp"
#include "runtime/explorer_worker.hpp"

namespace pellucor::serving {

namespace {

namespace http = boost::beast::http;
using boost::asio::awaitable;
using frame::AppState;
using frame::RequestContext;
using frame::Response;
using frame::Router;
using http::verb;

// The router and its state, kept together so the service closure owns both.
struct Application {
  AppState state;
  Router router;
};

// Coroutines take their shared pieces by value: a closure's captures would die with the
// closure, while a request may still be running.
awaitable<Response> run_application(std::shared_ptr<const Application> app,
                                    RequestContext& context) {
  const frame::Next next = [&app](RequestContext& inner) {
    return app->router.dispatch(app->state, inner);
  };
  co_return co_await frame::request_guard(app->state, context, next);
}

awaitable<Response> run_gate(std::shared_ptr<const std::filesystem::path> marker,
                             std::shared_ptr<const Service> next, RequestContext& context) {
  // An entry of any kind counts, also a dangling link.
  const bool present = platform::entry_exists(*marker);
  if (present && context.path() != frame::kReadyzPath) {
    co_return Response{http::status::service_unavailable, 11};
  }
  co_return co_await (*next)(context);
}

// The explorer worker's look at the archive's disk: its free space, the size of the archive's
// file, and whether backups go to the same file system. The folder is read as it is set at that
// moment, since the user may change it while the service runs; without one no backup can be
// made, so none needs room.
explorer::DiskReader archive_disk_reader(std::filesystem::path archive,
                                         std::shared_ptr<backups::BackupFolder> backups) {
  return
      [archive = std::move(archive),
       backups = std::move(backups)]() -> std::expected<explorer::DiskReading, platform::OsError> {
        explorer::DiskReading reading;
        auto free = platform::free_disk_space(archive);
        if (!free) return std::unexpected(free.error());
        reading.free_bytes = *free;
        auto file = platform::status_follow(archive);
        if (!file) return std::unexpected(file.error());
        reading.archive_bytes = file->size;
        std::optional<std::filesystem::path> folder;
        if (backups) {
          std::lock_guard lock(backups->mutex);
          folder = backups->folder;
        }
        reading.backups_alongside = false;
        if (folder) {
          auto same = platform::same_file_system(archive, *folder);
          // Unknown: counted as the same disk, the safer guess.
          reading.backups_alongside = !same || *same;
        }
        return reading;
      };
}

}  // namespace

std::optional<std::filesystem::path> choose_backup_folder(const host::Config& config) {
  if (config.backup_directory) return config.backup_directory;
  if (!config.archive) return std::nullopt;
  const auto& archive = *config.archive;
  if (archive.empty() || archive == archive.root_path()) return std::nullopt;
  return archive.parent_path() / host::kBackupsFolder;
}

std::expected<BuiltRouter, std::string> build_router(
    host::Config config, std::optional<std::filesystem::path> config_path, BuildValues build) {
  if (auto valid = host::validate_configuration(config); !valid) {
    return std::unexpected(valid.error());
  }
  auto connection_slots = async::AsyncSemaphore::create(config.limits.max_connections);
  auto tablebase_state = tablebases::new_tablebase_state(config.tablebase_directories);
  auto engine_slots = async::AsyncSemaphore::create(config.engine_limits.max_processes);
  auto engine_registry = registry::new_engine_registry(config.engines, config_path);
  engine_registry->data_directory = build.data_directory;
  auto download_manager = downloads::new_download_manager(engine_registry, std::move(build.catalog),
                                                          std::move(build.https));
  download_manager->job_saved = std::move(build.download_job_saved);
  auto installations = std::make_shared<downloads::DownloadedInstallations>(download_manager);
  auto update_context = updates::new_update_context(std::move(build.update_channel));
  auto import_queue = import::new_import_handle();
  auto backup_state =
      runtime::new_backup_state(choose_backup_folder(config), std::move(build.data_directory));

  runtime::SharedHandles handles{
      .update_context = std::move(update_context),
      .import_queue = std::move(import_queue),
      .backup_state = std::move(backup_state),
      .engine_list = engine_registry->registered_engines,
      .engine_activity = std::make_shared<runtime::EngineActivity>(),
      .engine_slots = engine_slots,
      .shutdown = async::ShutdownWatch::create(),
      .connection_slots = connection_slots,
      .explorer_permit = async::AsyncSemaphore::create(1),
      .tablebases = tablebase_state,
      .engine_setup_permit = async::AsyncSemaphore::create(1),
      .download_permit = async::AsyncSemaphore::create(1),
      .max_processes = config.engine_limits.max_processes,
      .max_connections = config.limits.max_connections,
      .memory_release = std::make_shared<platform::MemoryRelease>(),
      .indexing_space = std::make_shared<explorer::IndexingSpace>(),
  };

  std::optional<archive::ArchiveHandle> archive;
  if (config.archive) {
    auto opened = runtime::open_archive(*config.archive);
    if (!opened) return std::unexpected(opened.error());
    archive = std::move(*opened);
  }

  // Two threads per processor the process may use, the ratio of Asio's default (which counts
  // every processor of the machine): blocking work waits on disks as much as it computes.
  auto blocking_pool =
      async::WorkerPool::start(2 * platform::usable_processor_count(), build.on_escape);
  if (!blocking_pool) return std::unexpected(std::move(blocking_pool.error()));
  // One thread per usable processor and two at least, so that one may wait out a descriptor
  // shortage while another serves.
  auto file_pool =
      async::WorkerPool::start(std::max(2U, platform::usable_processor_count()), build.on_escape);
  if (!file_pool) return std::unexpected(std::move(file_pool.error()));

  auto application = std::make_shared<Application>();
  application->state = AppState{
      .config = std::make_shared<const host::Config>(std::move(config)),
      .engine_registry = std::move(engine_registry),
      .installations = std::move(installations),
      .download_manager = std::move(download_manager),
      .tickets = std::make_shared<frame::TicketTable>(),
      .handles = handles,
      .budgets = std::make_shared<frame::BudgetTable>(),
      .archive = archive,
      .blocking_pool = std::move(*blocking_pool),
      .file_pool = std::move(*file_pool),
      .version = std::move(build.version),
  };
  import::attach_import_archive(handles.import_queue, archive);
  if (archive) {
    handles.memory_release->add_cache([connection = std::weak_ptr(archive->connection)] {
      if (auto held = connection.lock()) held->release_memory();
    });
    runtime::spawn_explorer_worker(
        handles, *archive, *application->state.blocking_pool,
        archive_disk_reader(*application->state.config->archive, handles.backup_state.folder),
        build.on_escape);
  }

  // Each module's routes take the few handles they use from the finished state.
  const AppState& state = application->state;
  Router& router = application->router;
  router.add(verb::get, frame::kHealthzPath, frame::get_healthz);
  router.merge(backups::routes::backups_router(state));
  router.add(verb::get, frame::kReadyzPath, frame::get_readyz);
  router.add(verb::get, "/api/v1/capabilities", frame::get_capabilities);
  router.add(verb::get, "/api/v1/archive/import-progress", frame::get_import_progress);
  router.add(verb::get, "/api/v1/engines", frame::get_engines);
  router.add(verb::post, "/api/v1/tickets", frame::post_ticket);
  router.add(verb::get, frame::kSocketPath, engine::routes::socket_handler(state));
  router.add(verb::post, "/api/v1/shutdown", frame::post_shutdown);
  router.add(verb::get, "/api/v1/updates", frame::get_updates);
  router.add(verb::post, frame::kUpdateCheckPath, frame::post_update_check);
  router.add(verb::post, frame::kUpdateInstallPath, frame::post_update_install);
  router.merge(registry::routes::registration_router(state));
  router.merge(downloads::routes::engine_downloads_router(state));
  router.merge(registry::routes::engine_management_router(state));
  router.merge(archive::routes::archive_router(state));
  // The explorer's routes (query, status, rebuild) follow the archive's.
  router.merge(explorer::routes::explorer_routes(state));
  router.merge(tablebases::routes::tablebase_router(state));
  router.set_fallback(frame::unknown_endpoint);

  std::shared_ptr<const Application> shared_application = application;
  Service service = [shared_application](RequestContext& context) {
    return run_application(shared_application, context);
  };
  return BuiltRouter{
      std::move(service), std::move(handles),
      std::shared_ptr<const AppState>(shared_application, &shared_application->state)};
}

Service update_marker_gate(std::filesystem::path marker, Service next) {
  auto shared_marker = std::make_shared<const std::filesystem::path>(std::move(marker));
  auto shared_next = std::make_shared<const Service>(std::move(next));
  return [shared_marker, shared_next](RequestContext& context) {
    return run_gate(shared_marker, shared_next, context);
  };
}

}  // namespace pellucor::serving
