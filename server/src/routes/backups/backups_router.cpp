// The backup routes, the start of a run and the run's task (see backups_router.hpp).
#include "routes/backups/backups_router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "async/worker_pool.hpp"
#include "backups/copy.hpp"
#include "backups/folder.hpp"
#include "backups/listing.hpp"
#include "backups/run.hpp"
#include "frame/api_errors.hpp"
#include "frame/errors.hpp"
#include "frame/json_body.hpp"
#include "host/config.hpp"
#include "import/queue_handle.hpp"
#include "json/json.hpp"
#include "runtime/archive_jobs.hpp"
#include "runtime/backup_state.hpp"

namespace pellucor::backups::routes {

namespace {

using boost::asio::awaitable;
using frame::RequestContext;
using frame::Response;

// The settings path lies under the backups path, and the router registers each of the two as its
// own route for each verb.
constexpr std::string_view kBackupsPath = "/api/v1/archive/backups";
constexpr std::string_view kSettingsPath = "/api/v1/archive/backups/settings";
constexpr std::string_view kRequestWhat = "Request";
constexpr std::string_view kSettingsWhat = "Settings";

// Archive errors from the backup routes are answered under the backups family, not the archive
// family.
Response error_response(const archive::ArchiveError& error) {
  return frame::api_error_response(frame::ErrorFamily::backups, error);
}

// Used for refusals that are not archive errors, where the caller picks the error kind and the
// message.
Response refusal(frame::ErrorKind kind, std::string_view message) {
  return frame::api_error_response(kind, message);
}

// The object form {"action","file"} or the positional form [action, file].
std::expected<Request, json::JsonError> read_request(const nlohmann::json& value) {
  // The positional form needs exactly two strings: ["restore","a.db"] gives action "restore" and
  // file "a.db", while ["backup"] or ["backup",1] is refused as the wrong shape.
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
      return std::unexpected(json::JsonError{"invalid type: expected a tuple of two strings"});
    }
    return Request{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  // The object form is read through ObjectReader with "action" and "file" as its keys, and
  // kRequestWhat names it in error messages.
  auto reader = json::ObjectReader::open(value, std::string(kRequestWhat), {"action", "file"});
  if (!reader) return std::unexpected(reader.error());
  auto action = reader->text("action");
  if (!action) return std::unexpected(action.error());
  // The file is optional here and defaults to an empty text; only a restore goes on to check it,
  // through is_backup_file_name.
  auto file = reader->text("file", "");
  if (!file) return std::unexpected(file.error());
  return Request{std::move(*action), std::move(*file)};
}

// Runs `job()` on `pool` and waits for it; nullopt when it did not end normally.
template <typename Job>
awaitable<std::optional<std::invoke_result_t<Job&>>> run_folder_job(async::WorkerPool& pool,
                                                                    Job job) {
  // Every exception becomes nullopt, so a caller can tell a failed worker (nullopt) from the job's
  // own error (a filled optional holding an error).
  try {
    co_return co_await async::run_blocking(pool.get_executor(), std::move(job));
  } catch (...) {
    co_return std::nullopt;
  }
}

// Holds both permits until the final status is written; the import permit goes first.
awaitable<void> backup_task(Request request, async::SemaphorePermit backup_permit,
                            async::SemaphorePermit import_permit, BackupState state,
                            archive::ArchiveHandle archive,
                            std::shared_ptr<async::ShutdownWatch> shutdown,
                            std::shared_ptr<async::WorkerPool> pool) {
  // The job captures the request, the state and the watch by value; the StopCheck reads the
  // shutdown watch whenever run_backup_or_restore polls it, so a stop that begins mid-run can be
  // seen by the run.
  auto work = [request, state, shutdown](archive::Connection& connection) {
    const StopCheck stopping = [shutdown] { return shutdown->is_set(); };
    return run_backup_or_restore(connection, state, request, stopping);
  };
  auto result = co_await runtime::run_background_archive_job(archive, *pool, std::move(work));
  // Because the final status is stored before the backup permit is released, a new start cannot
  // take the permit and call mark_running only to have this run's end overwrite that status.
  if (result) {
    mark_complete(state, *result);
  } else {
    mark_failed(state, result.error().message);
  }
  import_permit.release();
  backup_permit.release();
}

// An import job in progress makes a restore unsafe even between batches, when the import
// permit is free: its next batch would land in the restored archive.
bool import_job_active(const import::ImportQueue& queue) {
  // The record is read under the progress mutex, so the flag is not read while another holder of
  // that mutex changes it.
  std::lock_guard lock(queue.progress->mutex);
  return queue.progress->record.active;
}

awaitable<Response> start_backup(const BackupHandles& handles, RequestContext& context) {
  auto value = frame::read_json_body(context);
  if (!value) co_return std::move(value.error());
  auto request = read_request(*value);
  if (!request) co_return frame::body_shape_error(request.error());

  // try_acquire does not wait: a second start while a run holds the permit is refused as busy at
  // once, and the permit is taken before any of the other checks.
  auto backup_permit = handles.backup_state.permit->try_acquire();
  if (!backup_permit) co_return refusal(frame::kBusyOneAtATime, kAlreadyRunning);
  if (handles.shutdown->is_set()) {
    co_return refusal(frame::kBackupRefused, frame::kMessageStopping);
  }
  // Only the two exact action texts are accepted; any other text, the empty one included, is
  // refused.
  if (request->action != kActionBackup && request->action != kActionRestore) {
    co_return refusal(frame::kBackupRefused, kChooseAction);
  }
  // Only a restore names a file to read, so only a restore has its file name checked.
  if (request->action == kActionRestore && !is_backup_file_name(request->file)) {
    co_return refusal(frame::kBackupRefused, kChooseListedFile);
  }
  if (!handles.archive) co_return refusal(frame::kBackupRefused, host::kArchiveDisabled);
  // A backup also needs the import permit, so no import batch runs while the archive is being
  // copied.
  auto import_permit = import::try_acquire_import_permit(handles.import_queue);
  if (!import_permit) co_return refusal(frame::kBusyOneAtATime, kWaitForImports);
  // The import permit is already held at this point, so the only thing left to refuse a restore is
  // an import job that is still active between batches.
  if (request->action == kActionRestore && import_job_active(handles.import_queue)) {
    co_return refusal(frame::kBusyOneAtATime, kWaitForImports);
  }

  const BackupState& backups = handles.backup_state;
  // The state is marked running before the task is spawned, so a status read right after the
  // started answer already shows this run.
  mark_running(backups, request->action);
  const auto executor = co_await boost::asio::this_coro::executor;
  // Both permits move into the task, which keeps them until its final status is stored; this
  // handler keeps none of them.
  auto task = backup_task(std::move(*request), std::move(*backup_permit), std::move(*import_permit),
                          backups, *handles.archive, handles.shutdown, handles.pool);
  // The task is detached and the answer does not wait for it; its outcome is recorded only through
  // mark_complete or mark_failed.
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  co_return frame::json_response(200, R"({"started":true})");
}

awaitable<Response> get_backups(const BackupHandles& handles, RequestContext&) {
  // The listing runs on the file pool with its own copy of the backup state.
  auto job = [backups = handles.backup_state] { return list_backup_files(backups); };
  auto listing = co_await run_folder_job(*handles.file_pool, std::move(job));
  // A worker that threw gives a kFolderWorkerFailed refusal, a listing error gives a
  // backups-family error, and otherwise the listing text is answered as it is.
  if (!listing) co_return refusal(frame::kBackupRefused, kFolderWorkerFailed);
  if (!*listing) co_return error_response(listing->error());
  co_return frame::json_response(200, std::move(**listing));
}

// With no folder the body is {"folder":null,"server_side":true}; a folder's path has any invalid
// UTF-8 replaced, so the body is always valid JSON.
std::string settings_body(const std::optional<std::filesystem::path>& folder) {
  nlohmann::json body = nlohmann::json::object();
  body["folder"] = folder ? nlohmann::json(json::replace_invalid_utf8(folder->string()))
                          : nlohmann::json(nullptr);
  body["server_side"] = true;
  return json::write_json(body);
}

awaitable<Response> get_backup_settings(const BackupHandles& handles, RequestContext&) {
  // Reading the folder needs no worker: backup_folder is read on the calling executor.
  co_return frame::json_response(200, settings_body(backup_folder(handles.backup_state)));
}

awaitable<Response> post_backup_settings(const BackupHandles& handles, RequestContext& context) {
  auto value = frame::read_json_body(context);
  if (!value) co_return std::move(value.error());
  // "folder" is the only key, and unlike the request's "file" it has no default, so a body without
  // it is refused.
  auto reader = json::ObjectReader::open(*value, std::string(kSettingsWhat), {"folder"});
  if (!reader) co_return frame::body_shape_error(reader.error());
  auto folder = reader->text("folder");
  if (!folder) co_return frame::body_shape_error(folder.error());

  const auto& engine_registry = handles.engine_registry;
  // Saving the folder rewrites the configuration file, so a missing registry or configuration path
  // refuses the change before any permit is taken.
  if (!engine_registry || !engine_registry->config_path) {
    co_return refusal(frame::kBackupRefused, kConfigurationNotWritable);
  }
  // The permit is taken before the hand-over and goes with the change: a request that gives up
  // waiting leaves its change to run on, and a later change admitted meanwhile could be saved
  // first and then overwritten by it while its own request was answered with success. Until the
  // change has ended, another change is refused as busy, and so is a backup or restore.
  auto permit = runtime::take_folder_change_permit(handles.backup_state);
  if (!permit) co_return error_response(permit.error());
  // The job owns copies of everything it touches, the permit included; mutable lets it move the
  // permit into set_backup_folder, which keeps it until the change has ended.
  auto job = [backups = handles.backup_state, text = std::move(*folder),
              path = *engine_registry->config_path, lock = engine_registry->config_write_lock,
              permit = std::move(*permit)]() mutable {
    return runtime::set_backup_folder(std::move(permit), backups, text, path, *lock);
  };
  auto saved = co_await run_folder_job(*handles.file_pool, std::move(job));
  // As with the listing, nullopt means the worker threw, and an error inside the optional is
  // set_backup_folder's own refusal.
  if (!saved) co_return refusal(frame::kBackupRefused, kSettingsWorkerFailed);
  if (!*saved) co_return error_response(saved->error());
  // The answer echoes the folder that set_backup_folder returns as saved, not the text that was
  // sent.
  co_return frame::json_response(200, settings_body(**saved));
}

}  // namespace

frame::RouteList backups_router(const frame::AppState& state) {
  namespace http = boost::beast::http;
  // The handles are built once and shared as const by all four routes, so every request of every
  // route sees the same state, pools and watch.
  auto handles = std::make_shared<const BackupHandles>(BackupHandles{
      .archive = state.archive,
      .pool = state.blocking_pool,
      .file_pool = state.file_pool,
      .backup_state = state.handles.backup_state,
      .import_queue = state.handles.import_queue,
      .shutdown = state.handles.shutdown,
      .engine_registry = state.engine_registry,
  });
  frame::RouteList routes;
  routes.push_back(
      {http::verb::get, std::string(kBackupsPath), frame::bind_handles(handles, &get_backups)});
  routes.push_back(
      {http::verb::post, std::string(kBackupsPath), frame::bind_handles(handles, &start_backup)});
  routes.push_back({http::verb::get, std::string(kSettingsPath),
                    frame::bind_handles(handles, &get_backup_settings)});
  routes.push_back({http::verb::post, std::string(kSettingsPath),
                    frame::bind_handles(handles, &post_backup_settings)});
  return routes;
}

}  // namespace pellucor::backups::routes
