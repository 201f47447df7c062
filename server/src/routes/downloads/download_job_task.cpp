// The download job's task. Its blocking work runs off the loop: the transfer, extraction and
// hashing on the blocking pool, the job record and config.json on the file pool. The stop request
// reaches it through a wake signal that mirrors the shutdown watch.
#include "routes/downloads/download_job_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/semaphore.hpp"
#include "async/worker_pool.hpp"
#include "downloads/job.hpp"
#include "platform/files.hpp"
#include "registry/config_edits.hpp"
#include "runtime/engine_probe.hpp"

namespace pellucor::downloads::routes {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Sets `stop` when the service begins to stop, until `done` is cancelled at the job's end.
awaitable<void> mirror_shutdown(std::shared_ptr<async::ShutdownWatch> shutdown,
                                std::shared_ptr<WakeSignal> stop,
                                std::shared_ptr<asio::steady_timer> done) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (shutdown->wait_set() || done->async_wait(asio::as_tuple(asio::use_awaitable)));
  } catch (const std::exception&) {
  }
  if (shutdown->is_set()) stop->set();
}

awaitable<std::expected<void, std::string>> install_on_pool(const DownloadHandles& handles,
                                                            const CatalogPackage& package,
                                                            std::shared_ptr<WakeSignal> stop) {
  auto job = [manager = handles.download_manager, package, stop] {
    return install_download_package(*manager, package, *stop);
  };
  try {
    co_return co_await async::run_blocking(handles.pool->get_executor(), std::move(job));
  } catch (const std::exception&) {
    co_return std::unexpected(std::string(kDownloadWorkerFailed));
  }
}

// The UCI check and the registration, under the engine-setup permit that the run holds in
// `permit` until `let_go`.
awaitable<std::expected<void, std::string>> register_installation(
    const DownloadHandles& handles, const CatalogPackage& package,
    std::optional<async::SemaphorePermit>& permit, const std::function<void()>& let_go) {
  auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
  auto& manager = *handles.download_manager;
  const auto& engine_registry = *manager.registry;
  const std::string id(package.id);
  permit = handles.engine_setup_permit->try_acquire();
  if (!permit) co_return fail(kSetupPermitTaken);
  if (!engine_registry.engine_directory) co_return fail(kNoEngineDirectoryMessage);
  const auto executable =
      *engine_registry.engine_directory / std::string(package.id) / std::string(package.executable);
  auto canonical = platform::canonical_path(executable);
  if (!canonical) co_return fail(kInstalledExecutableUnavailable);
  if (!registry::is_inside_engine_directory(engine_registry, *canonical)) {
    co_return fail(kInstalledOutsideEngineDirectory);
  }
  host::EngineConfig candidate = download_candidate(package, *canonical);
  const auto pool = handles.file_pool->get_executor();
  // The work below refers to this frame: nothing cancels the task, so each wait ends only once
  // its work has run (async/blocking.hpp). The engine list stays locked while the job record is
  // written: on the file pool.
  auto adopt = [&]() -> std::optional<std::expected<std::string, std::string>> {
    std::lock_guard engines_lock(engine_registry.registered_engines->mutex);
    for (const auto& engine : engine_registry.registered_engines->engines) {
      if (registry::is_same_engine(engine, candidate.executable, candidate.args)) {
        return finish_download_with_existing_engine(manager, id, engine.id, let_go);
      }
    }
    return std::nullopt;
  };
  if (auto adopted = co_await async::run_blocking(pool, std::move(adopt))) {
    if (!*adopted) co_return std::unexpected(adopted->error());
    co_return std::expected<void, std::string>{};
  }
  if (!engine_registry.config_path) co_return fail(registry::kConfigurationUnavailable);
  auto read = [&path = *engine_registry.config_path] { return registry::read_config_file(path); };
  auto snapshot = co_await async::run_blocking(pool, std::move(read));
  if (!snapshot) co_return fail(kConfigReadFailed);
  auto name = co_await runtime::validate_engine(handles.probe, candidate);
  if (!name) co_return std::unexpected(name.error());
  candidate.label = std::move(*name);
  const auto shutdown = handles.probe.shutdown;
  auto finish = [&] {
    return finish_download_job(manager, id,
                               DownloadRegistration{
                                   .engine = std::move(candidate),
                                   .config_snapshot = std::move(*snapshot),
                                   .config = handles.config,
                                   .stopping = [shutdown] { return shutdown->is_set(); },
                                   .package_id = id,
                               },
                               let_go);
  };
  auto finished = co_await async::run_blocking(pool, std::move(finish));
  if (!finished) co_return std::unexpected(finished.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace

awaitable<void> download_job_task(DownloadHandles handles, CatalogPackage package,
                                  DownloadRunningFlag running, async::SemaphorePermit permit) {
  auto& manager = *handles.download_manager;
  const auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<WakeSignal>();
  auto done = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto watcher = mirror_shutdown(handles.probe.shutdown, stop, done);
  asio::co_spawn(executor, std::move(watcher), asio::detached);

  // The run lets go of the download-running flag, the download permit and the engine-setup
  // permit once its end is stored, in the same hold of the job table's lock: whoever sees the end
  // can start another download, open the engine's settings or remove it at once, and the
  // shutdown's wait for the permits still comes after the last save. The flag goes last, so that
  // a download started as soon as it is free finds the permit free too. After an abnormal end all
  // three go with the frame.
  std::optional<DownloadRunningFlag> running_flag(std::move(running));
  std::optional<async::SemaphorePermit> download_permit(std::move(permit));
  std::optional<async::SemaphorePermit> setup_permit;
  const std::function<void()> let_go = [&] {
    setup_permit.reset();
    download_permit.reset();
    running_flag.reset();
  };
  std::expected<void, std::string> outcome;
  try {
    outcome = co_await install_on_pool(handles, package, stop);
    if (outcome) outcome = co_await register_installation(handles, package, setup_permit, let_go);
  } catch (const std::exception&) {
    outcome = std::unexpected(std::string(kDownloadWorkerFailed));
  }
  if (!outcome) {
    auto record = [&] { record_job_failure(manager, package.id, outcome.error(), let_go); };
    co_await async::run_blocking(handles.file_pool->get_executor(), std::move(record));
  }
  done->cancel();
}

}  // namespace pellucor::downloads::routes
