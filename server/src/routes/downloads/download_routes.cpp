// Handlers of the download routes. They decide what may start and shape the answers; the work
// belongs to the job task. The job table and the live engine list are locked one at a time.
#include "routes/downloads/download_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "async/worker_pool.hpp"
#include "downloads/job.hpp"
#include "frame/api_errors.hpp"
#include "frame/errors.hpp"
#include "frame/json_body.hpp"
#include "frame/paths.hpp"
#include "json/json.hpp"
#include "routes/downloads/download_job_task.hpp"
#include "runtime/engine_probe.hpp"

namespace pellucor::downloads::routes {

namespace {

using boost::asio::awaitable;
using frame::RequestContext;
using frame::Response;
namespace http = boost::beast::http;

constexpr std::string_view kChooseSupportedPackage =
    "Choose a supported package from the engine catalog";
constexpr std::string_view kDownloadsNeedConfiguration =
    "Engine downloads require a persistent Ostrabine configuration";
constexpr std::string_view kDownloadNotFound = "Download not found";
constexpr std::string_view kCancellingMessage = "Cancelling download\u2026";
constexpr std::string_view kConfigurationChangedMessage =
    "Engine configuration changed. Resume to verify and register the installation.";

// Thin wrapper so each refusal in this file goes through the shared API error shape with one of
// the messages above.
Response error_response(frame::ErrorKind kind, std::string_view message) {
  return frame::api_error_response(kind, message);
}

// Builds one entry of the job list; an absent engine id or ETA becomes JSON null rather than being
// left out, so every entry has the same keys.
nlohmann::json job_list_value(const Job& job) {
  return nlohmann::json{
      {"cancelled", job.cancelled},
      {"downloaded", job.downloaded},
      {"engine_id", job.engine_id ? nlohmann::json(*job.engine_id) : nlohmann::json(nullptr)},
      {"eta_seconds", job.eta_seconds ? nlohmann::json(*job.eta_seconds) : nlohmann::json(nullptr)},
      {"id", job.id},
      {"message", job.message},
      {"phase", job.phase},
      {"speed", job.speed},
      {"total", job.total},
  };
}

// True only when an id is given and an engine with that id is in the live list. It takes only the
// live list's lock, so callers must not hold the job table lock when calling it.
bool engine_configured(const DownloadManager& manager, const std::optional<std::string>& id) {
  if (!id) return false;
  const auto& live = *manager.registry->registered_engines;
  std::lock_guard lock(live.mutex);
  for (const auto& engine : live.engines) {
    if (engine.id == *id) return true;
  }
  return false;
}

// The catalog is "available" only when the registry has an engine directory. Packages are listed
// for the catalog's listed platform, which is also the only platform a start accepts.
awaitable<Response> get_engine_download_catalog(const DownloadHandles& handles, RequestContext&) {
  nlohmann::json answer = {
      {"available", handles.download_manager->registry->engine_directory.has_value()},
      {"packages",
       handles.download_manager->catalog.json(handles.download_manager->catalog.listed_platform())},
      {"platform", std::string(handles.download_manager->catalog.listed_platform())},
  };
  co_return frame::json_response(200, json::write_json(answer));
}

awaitable<Response> get_engine_downloads(const DownloadHandles& handles, RequestContext&) {
  auto& manager = *handles.download_manager;
  // Jobs are copied under the table lock, which is released before the live list is locked, so the
  // two locks are never held together.
  std::vector<Job> jobs;
  {
    std::lock_guard lock(manager.jobs_mutex);
    for (const auto& [id, job] : manager.jobs) jobs.push_back(job);
  }
  {
    const auto& live = *manager.registry->registered_engines;
    std::lock_guard lock(live.mutex);
    for (auto& job : jobs) {
      // A ready job whose engine id is absent or no longer registered is shown as paused with a
      // resume hint. Only the copy changes: the table keeps the job as ready, so a later start can
      // resume it.
      if (job.phase != kPhaseReady) continue;
      const bool configured =
          job.engine_id && std::any_of(live.engines.begin(), live.engines.end(),
                                       [&](const auto& e) { return e.id == *job.engine_id; });
      if (!configured) {
        job.phase = kPhasePaused;
        job.message = kConfigurationChangedMessage;
      }
    }
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& job : jobs) list.push_back(job_list_value(job));
  co_return frame::json_response(200, json::write_json(nlohmann::json{{"jobs", std::move(list)}}));
}

// The body must be an object read as "start" with a "package" text field. Any read or shape
// failure becomes the refusal response, and success yields the package id.
std::expected<std::string, Response> read_start_body(const RequestContext& context) {
  auto value = frame::read_json_body(context);
  if (!value) return std::unexpected(std::move(value.error()));
  auto reader = json::ObjectReader::open(*value, "start", {"package"});
  if (!reader) return std::unexpected(frame::body_shape_error(reader.error()));
  auto package = reader->text("package");
  if (!package) return std::unexpected(frame::body_shape_error(package.error()));
  return std::move(*package);
}

// Returns a response only when the body is refused; an empty optional means the body passed.
std::optional<Response> read_empty_body(const RequestContext& context) {
  auto value = frame::read_json_body(context);
  if (!value) return std::move(value.error());
  if (auto reader = json::ObjectReader::open(*value, "empty", {}); !reader) {
    return frame::body_shape_error(reader.error());
  }
  return std::nullopt;
}

awaitable<Response> post_engine_download(const DownloadHandles& handles, RequestContext& context) {
  // The checks run in order: body, catalog package on the listed platform, persistent engine
  // directory, the one-at-a-time flag, then the download permit. Each failure returns before any
  // job is saved.
  auto package_id = read_start_body(context);
  if (!package_id) co_return std::move(package_id.error());
  auto& manager = *handles.download_manager;
  const auto package = manager.catalog.find(*package_id);
  if (!package || package->platform != manager.catalog.listed_platform()) {
    co_return error_response(frame::kMalformedRequest, kChooseSupportedPackage);
  }
  if (!manager.registry->engine_directory) {
    co_return error_response(frame::kNoPersistentConfiguration, kDownloadsNeedConfiguration);
  }
  auto running = DownloadRunningFlag::try_take(handles.download_manager);
  if (!running) co_return error_response(frame::kBusyOneAtATime, kAnotherDownload);
  // Free whenever the flag is, unless the shutdown already waits for it.
  auto task_permit = handles.download_permit->try_acquire();
  if (!task_permit) co_return error_response(frame::kShuttingDown, frame::kMessageStopping);
  std::optional<Job> previous;
  {
    std::lock_guard lock(manager.jobs_mutex);
    if (auto found = manager.jobs.find(*package_id); found != manager.jobs.end()) {
      previous = found->second;
    }
  }
  // Repeating a start for a package that is ready and still registered answers 200 with the
  // existing job and starts nothing. A paused job, or a ready one whose engine is gone, gets a new
  // job built from its previous record.
  if (previous && previous->phase == kPhaseReady && previous->engine_id &&
      engine_configured(manager, previous->engine_id)) {
    co_return frame::json_response(200, write_job_json(*previous));
  }
  const Job job = new_download_job(*package, previous);
  // The saved record and the job's task are one piece of work: a start given up at its deadline
  // leaves its save to run on, and a record saved with no task to run it would show a queued job
  // that never moves. So the task, made here but not started, goes with the save: once the record
  // is in place the work enters it in the table and starts the task on this request's executor;
  // when the save fails, or the pool drops the work unrun, the task goes with the work, and with
  // it the flag and the permit.
  const auto executor = co_await boost::asio::this_coro::executor;
  // The manager is captured by shared pointer, so it outlives a request that has already given up.
  // The task is an unstarted coroutine that now owns the running flag and the permit.
  auto start = [shared_manager = handles.download_manager, job, executor,
                task = download_job_task(handles, *package, std::move(*running),
                                         std::move(*task_permit))]() mutable {
    // The save comes first, so a failed save returns before the table is touched and no entry
    // exists without its record.
    auto saved = save_download_job(*shared_manager, job);
    if (!saved) return saved;
    {
      std::lock_guard lock(shared_manager->jobs_mutex);
      // This replaces any earlier job under the same id, such as the previous record read above.
      shared_manager->jobs[job.id] = job;
    }
    // The task is detached on the request's executor, so the 202 below does not wait for the
    // download.
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
    return saved;
  };
  // On a failed save, the error text becomes the message of a download-unavailable refusal; on
  // success the answer is 202 with the job as saved.
  if (auto started =
          co_await async::run_blocking(handles.file_pool->get_executor(), std::move(start));
      !started) {
    co_return error_response(frame::kDownloadUnavailable, started.error());
  }
  co_return frame::json_response(202, write_job_json(job));
}

awaitable<Response> post_engine_download_cancel(const DownloadHandles& handles,
                                                RequestContext& context) {
  // Cancel accepts only an empty JSON object as its body.
  if (auto refused = read_empty_body(context)) co_return std::move(*refused);
  // The job table stays locked while the cancelled record is written: on the file pool.
  auto cancel = [shared_manager = handles.download_manager,
                 id = std::string(context.path_param("id"))] {
    auto& manager = *shared_manager;
    std::lock_guard lock(manager.jobs_mutex);
    auto found = manager.jobs.find(id);
    // An unknown id answers 404 without saving anything.
    if (found == manager.jobs.end()) return error_response(frame::kNotFound, kDownloadNotFound);
    Job& job = found->second;
    // A ready job is returned unchanged, since there is nothing left to cancel. Any other job is
    // marked cancelled and rewritten, and every waiter on the cancel notifier is woken. A repeated
    // cancel does this again and still answers 200. The answer does not depend on whether the save
    // succeeded.
    if (job.phase != kPhaseReady) {
      job.cancelled = true;
      job.message = kCancellingMessage;
      (void)save_download_job(manager, job);
      manager.cancel_notifier->notify_all();
    }
    return frame::json_response(200, write_job_json(job));
  };
  co_return co_await async::run_blocking(handles.file_pool->get_executor(), std::move(cancel));
}

}  // namespace

frame::RouteList engine_downloads_router(const frame::AppState& state) {
  using http::verb;
  // The handles are built once and shared by all four routes. The probe resources are therefore
  // gathered once, when the router is made, not per request.
  auto handles = std::make_shared<const DownloadHandles>(DownloadHandles{
      .config = state.config,
      .download_manager = state.download_manager,
      .pool = state.blocking_pool,
      .file_pool = state.file_pool,
      .engine_setup_permit = state.handles.engine_setup_permit,
      .download_permit = state.handles.download_permit,
      .probe =
          runtime::probe_resources(state.handles, *state.config, state.file_pool->get_executor()),
  });
  // The cancel route's {id} segment is what the handler reads through path_param("id") and looks
  // up as the job key.
  return {
      {verb::get, std::string(frame::kEngineDownloadCatalogPath),
       frame::bind_handles(handles, &get_engine_download_catalog)},
      {verb::get, std::string(frame::kEngineDownloadsPath),
       frame::bind_handles(handles, &get_engine_downloads)},
      {verb::post, std::string(frame::kEngineDownloadsPath),
       frame::bind_handles(handles, &post_engine_download)},
      {verb::post, "/api/v1/engine-downloads/{id}/cancel",
       frame::bind_handles(handles, &post_engine_download_cancel)},
  };
}

}  // namespace pellucor::downloads::routes
