// The serving run. Start-up happens on the calling thread before any worker starts; then one
// io_context is run by the calling thread and a few workers (upgraded WebSocket connections
// move on to loops of their own), the main select races the server's own end against the
// signals and the shutdown watch, and the drain takes its permits in a fixed order under one
// deadline.
#include "serving/serve.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "async/blocking.hpp"
#include "async/loop_runner.hpp"
#include "async/serial_executor.hpp"
#include "async/worker_pool.hpp"
#include "desktop/tray.hpp"
#include "host/command_line.hpp"
#include "host/events.hpp"
#include "host/run_failure.hpp"
#include "import_runner/queue_task.hpp"
#include "platform/files.hpp"
#include "platform/resources.hpp"
#include "runtime/update_control.hpp"
#include "serving/build_router.hpp"
#include "serving/connection_loops.hpp"
#include "serving/healthcheck.hpp"
#include "serving/http_server.hpp"
#include "serving/tray_services.hpp"
#include "text/socket_address.hpp"

namespace pellucor::serving {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using host::Config;
using host::DataDirectoryLock;
using host::log_event;

namespace {

constexpr unsigned kMaxWorkerThreads = 8;
// Two even on one processor, so that a handler that blocks for a moment does not stop the rest.
constexpr unsigned kMinWorkerThreads = 2;

// The listen address, already accepted by the configuration's validation with the same reader.
std::optional<tcp::endpoint> listen_endpoint(std::string_view text) {
  const auto parsed = text::parse_socket_address(text);
  if (!parsed) return std::nullopt;
  boost::system::error_code error;
  const auto address = asio::ip::make_address(parsed->ip, error);
  if (error) return std::nullopt;
  return tcp::endpoint(address, parsed->port);
}

std::string format_endpoint(const tcp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  return text::format_socket_address({address.to_string(), address.is_v6(), endpoint.port()});
}

// The server's run as a task of its own: the main select and the drain both wait for its end.
struct ServerRun {
  std::shared_ptr<async::ShutdownWatch> ended = async::ShutdownWatch::create();
  std::expected<void, std::string> result;
};

awaitable<void> acquire_and_release(const std::shared_ptr<async::AsyncSemaphore>& semaphore) {
  // A closed semaphore counts as acquired.
  auto permit = co_await semaphore->acquire();
}

// What the drain closes and ends last, once every task of the service has stopped: the archive
// and the pools.
struct StopTargets {
  std::optional<archive::ArchiveHandle> archive;
  std::shared_ptr<async::WorkerPool> blocking_pool;
  std::shared_ptr<async::WorkerPool> file_pool;
};

awaitable<void> drain(std::shared_ptr<ServerRun> server, const runtime::SharedHandles& handles,
                      StopTargets targets) {
  // The server's own error does not skip the rest: a backup or import may still be writing,
  // and the lock must not be released before they have stopped.
  co_await server->ended->wait_set();
  // The import queue's task holds its run gate for its whole life, so this waits until the
  // task has ended (at once when the queue never started).
  co_await acquire_and_release(handles.import_queue.run_gate);
  {
    // Waits for a backup, a restore or a backup-folder change, then refuses every later one:
    // the tray may still ask for a folder change until it is stopped, after `stopped`.
    auto backup = co_await handles.backup_state.permit->acquire();
    handles.backup_state.permit->close();
  }
  auto connection_slots = co_await handles.connection_slots->acquire_all();
  auto explorer = co_await handles.explorer_permit->acquire();
  // Held until the drain ends, so no tablebase call starts again before the lock is released.
  auto tablebase_idle = co_await tablebases::wait_for_tablebase_idle(handles.tablebases);
  // A download's transfer and install write into the data directory; held like the above, so a
  // request admitted just before the stop starts none.
  auto download = co_await handles.download_permit->acquire();
  co_await acquire_and_release(handles.engine_setup_permit);
  // Every task has stopped, but work that requests gave up on at their deadline still runs on
  // the pools, and writes: an archive job, a download's job record, a setting in config.json.
  // The archive closes behind the job that holds it (the jobs not started yet are refused), and
  // the pools end once their threads have returned from what they run (what is not started is
  // dropped), so that nothing writes the data directory once its lock is given up.
  if (targets.archive) {
    targets.archive->connection->refuse_new_holders();
    auto close = [connection = targets.archive->connection] { connection->close(); };
    co_await async::run_blocking(targets.blocking_pool->get_executor(), std::move(close));
  }
  targets.blocking_pool->stop();
  targets.file_pool->stop();
  co_await targets.blocking_pool->wait_ended();
  co_await targets.file_pool->wait_ended();
  if (explorer) explorer->release();
  if (connection_slots) connection_slots->release();
}

// The drain, which never throws but for its own cancellation (the deadline won the race): an
// exception ends it at once with the exception's text, which the main select hands to the run's
// escape handler. Left to propagate, it would only hold the race until the deadline, and the
// process would end as if the stop had merely been slow.
awaitable<std::optional<std::string>> drain_on_shutdown(std::shared_ptr<ServerRun> server,
                                                        const runtime::SharedHandles& handles,
                                                        StopTargets targets) {
  try {
    co_await drain(std::move(server), handles, std::move(targets));
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
    co_return std::string(error.what());
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
  co_return std::nullopt;
}

// Ends the process as a failed run, for an exception that escaped a thread of the service (the
// main loop, a pool) or ended one of its long-lived tasks (the main select, the import queue,
// the explorer worker). A task may be gone with it without a trace, the accept loop or the main
// select's wait for a stop among them, and a service that went on without it would listen and
// answer nobody, or ignore every stop. Ended, with `startup_failed` and exit code 1 as any failed
// run, it is seen and restarted by whoever supervises it. Nothing of the run is waited for, in the
// windowed build no message box either; the lock goes with the process. A second escape
// meanwhile waits for that end.
async::EscapeHandler end_run_on_escape() {
  auto once = std::make_shared<std::once_flag>();
  return [once](std::string_view what) {
    std::call_once(*once, [what] { host::end_failed_run(what); });
    return async::AfterEscape::end;
  };
}

// Sets the stop request when the serving run is left, however: the tasks already started on the
// pools (the explorer's worker) stop waiting for it, and the watch keeps no wait of a pool that
// is destroyed before it (a start that fails once the worker runs, on a port in use, left one).
struct StopRequestOnExit {
  explicit StopRequestOnExit(std::shared_ptr<async::ShutdownWatch> stop) : watch(std::move(stop)) {}
  StopRequestOnExit(const StopRequestOnExit&) = delete;
  StopRequestOnExit& operator=(const StopRequestOnExit&) = delete;
  ~StopRequestOnExit() { watch->set(); }
  std::shared_ptr<async::ShutdownWatch> watch;
};

struct MainOutcome {
  std::expected<void, std::string> result;
};

awaitable<MainOutcome> main_select(std::shared_ptr<HttpServer> server_object,
                                   runtime::SharedHandles handles, StopTargets targets,
                                   asio::signal_set& signals, DataDirectoryLock& lock,
                                   std::uint64_t shutdown_seconds,
                                   const async::EscapeHandler& on_escape) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<ServerRun>();
  asio::co_spawn(
      executor,
      [server, server_object]() -> awaitable<void> {
        try {
          server->result = co_await server_object->run();
        } catch (const std::exception& error) {
          server->result = std::unexpected(std::string(error.what()));
        }
        server->ended->set();
      },
      asio::detached);

  auto cause = co_await (server->ended->wait_set() ||
                         signals.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         handles.shutdown->wait_set());
  // The server also watches the stop signal and may finish its part first: only a server that
  // ended while no stop was asked for skips the shutdown sequence.
  if (cause.index() == 0 && !handles.shutdown->is_set()) {
    // The server ended by itself: no shutdown sequence; its result is the run's.
    co_return MainOutcome{server->result};
  }

  handles.shutdown->set();
  log_event(host::kEventShutdownStarted);
  asio::steady_timer deadline(executor, std::chrono::seconds(shutdown_seconds));
  auto drained = co_await (drain_on_shutdown(server, handles, std::move(targets)) ||
                           deadline.async_wait(asio::use_awaitable));
  if (drained.index() == 0 && std::get<0>(drained)) (void)on_escape(*std::get<0>(drained));
  if (drained.index() == 1) {
    log_event(host::kEventShutdownDeadline, {{"seconds", shutdown_seconds}}, host::WhenFull::wait);
    // Abandoned work may still be writing on the pools: the process ends now, so the
    // data-directory lock goes only with the process, never while such work survives it.
    log_event(host::kEventStopped, {}, host::WhenFull::wait);
    std::fflush(stdout);
    std::_Exit(EXIT_SUCCESS);
  }
  lock.lock_file.release();
  log_event(host::kEventStopped, {}, host::WhenFull::wait);
  co_return MainOutcome{{}};
}

}  // namespace

std::expected<void, std::string> serve(commands::ServeRequest request, const RunHooks& hooks) {
  // Idle connections must not take the descriptors that new requests, the archive and the
  // engines need (the process settings have raised the limit already).
  ConnectionLimits connection_limits;
  if (const auto descriptors = platform::open_file_limit()) {
    connection_limits.max_open_connections = connections_for_descriptors(*descriptors);
  }
  if (request.tray) desktop::prepare_toolkit();
  // One thread per processor the process may use: more threads than that only take turns on
  // the same processors, and a request whose thread is preempted waits a whole time slice.
  const unsigned threads =
      std::clamp(platform::usable_processor_count(), kMinWorkerThreads, kMaxWorkerThreads);
  // Before everything the upgraded connections may hold objects of (the shared handles, the
  // server), so that it is destroyed after them.
  ConnectionLoops upgraded_loops(threads);
  const Config& loaded = request.config;
  const auto endpoint = listen_endpoint(loaded.listen);
  if (!endpoint) return std::unexpected(std::string(kInvalidSocketAddress));
  const std::uint64_t shutdown_seconds = loaded.limits.shutdown_timeout_seconds;

  auto canonical = platform::canonical_path(request.configuration_path);
  if (!canonical) return std::unexpected(canonical.error().message);

  const auto data_directory = host::identify_data_directory(request.lock);
  const async::EscapeHandler on_escape = end_run_on_escape();
  BuildValues build{.version = request.version,
                    .update_channel = hooks.update_channel.value_or(updates::built_in_channel()),
                    .catalog = hooks.catalog.value_or(downloads::Catalog{}),
                    .https = hooks.https.value_or(downloads::HttpsClientSettings{}),
                    .download_job_saved = hooks.download_job_saved,
                    .data_directory = data_directory,
                    .on_escape = on_escape};
  // The helper is told the version this run reports, so that a test build's own is compared.
  build.update_channel.version = request.version;
  auto built = build_router(request.config, *canonical, std::move(build));
  if (!built) return std::unexpected(built.error());
  const StopRequestOnExit stop_on_exit{built->handles.shutdown};
  Service service = std::move(built->service);
  if (request.update_marker) {
    service = update_marker_gate(*request.update_marker, std::move(service));
  }

  asio::io_context io(static_cast<int>(threads));

  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(endpoint->protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(*endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(error.message());
  const auto local = acceptor.local_endpoint(error);
  if (error) return std::unexpected(error.message());
  const std::string local_text = format_endpoint(local);

  runtime::configure_updates(
      built->handles,
      updates::InstallTarget{request.lock.path, request.configuration_path, local_text},
      request.tray && !request.docker, request.docker);
  // Joined below, after the drain has waited for the queue task's end; on a failed start the
  // destructor joins it once the stop request has ended the task's current step.
  import::runner::ImportRunner import_runner(on_escape);
  if (auto started = import::runner::start_import_queue(
          built->handles.import_queue, runtime::clone_shared_handles(built->handles), import_runner,
          data_directory, loaded.automatic_import, request.update_marker, hooks.import_observer);
      !started) {
    return std::unexpected(started.error());
  }
  std::optional<desktop::TrayHandle> tray;
  if (request.tray) {
    auto started = start_tray(loaded, request.lock.path, *canonical, local_text, built->handles,
                              built->state->engine_registry, host::is_windowed_build(),
                              request.version, hooks.status_view_observer);
    if (!started) {
      built->handles.shutdown->set();
      return std::unexpected(started.error());
    }
    tray = std::move(*started);
  }

  // Registered before `listening` is announced, so a supervisor that signals as soon as it sees
  // the line always gets the orderly stop.
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  log_event(host::kEventListening, {{"address", local_text}, {"version", request.version}});

  auto server = std::make_shared<HttpServer>(
      std::move(acceptor), std::move(service), built->handles.shutdown, connection_limits,
      [&upgraded_loops] { return upgraded_loops.next(); }, built->handles.memory_release);
  std::optional<MainOutcome> outcome;
  StopTargets stop_targets{built->state->archive, built->state->blocking_pool,
                           built->state->file_pool};
  // On a strand: the main select, the drain and the server's accept loop race their waits.
  asio::co_spawn(async::serial_executor(io.get_executor()),
                 main_select(server, built->handles, std::move(stop_targets), signals, request.lock,
                             shutdown_seconds, on_escape),
                 [&](std::exception_ptr exception, MainOutcome result) {
                   async::report_task_end(exception, on_escape);
                   outcome = std::move(result);
                   io.stop();
                 });
  const auto run_loop = [&io, &on_escape] { run_io_loop(io, on_escape); };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      workers.emplace_back(run_loop);
    } catch (const std::exception&) {
      break;  // no thread to spare (memory, a process limit): the loop runs on those it has
    }
  }
  run_loop();
  for (auto& worker : workers) worker.join();
  // Nothing of the connections runs on while the rest is taken down.
  upgraded_loops.stop();
  tray.reset();
  // After an orderly stop the drain has already waited for the queue task; a server that ended
  // by itself leaves it running, and it is asked to stop before its threads are joined.
  built->handles.shutdown->set();
  import_runner.stop_and_join();
  // An update check may still wait for its helper (the drain does not wait for it): the helper
  // is killed and the thread joined. An install's thread has ended by now, since the drain waited
  // for the permits it holds.
  updates::stop_update_work(*built->handles.update_context);
  // The pools' threads end before the loop is destroyed: work that a request gave up on may
  // still be running, and it wakes its waiter through an object of the loop. Work not yet
  // started is dropped unrun.
  for (const auto& pool : {built->state->blocking_pool, built->state->file_pool}) {
    pool->stop();
    pool->join();
  }
  // Last, since the work stopped above may still have asked for a release.
  built->handles.memory_release->stop();
  if (!outcome) return std::unexpected(std::string("HTTP server failed"));
  return outcome->result;
}

}  // namespace pellucor::serving
