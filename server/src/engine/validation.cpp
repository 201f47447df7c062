// Engine validation on the engine driver: spawn, handshake or shutdown, name, shutdown.
#include "engine/validation.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine/engine_process.hpp"
#include "engine/uci_handshake.hpp"

namespace pellucor::engine {

boost::asio::awaitable<std::expected<std::string, std::string>> probe_engine_name(
    EngineProbeResources resources, const host::EngineConfig& candidate) {
  // Never waits: with no free slot the probe fails at once. The permit is handed to the process
  // start.
  auto permit = resources.engine_slots->try_acquire();
  if (!permit) co_return std::unexpected(std::string(kEngineProcessLimit));
  const auto executor = co_await boost::asio::this_coro::executor;
  auto process =
      co_await start_engine_process(resources.blocking, executor, candidate, resources.limits,
                                    std::move(*permit), resources.tablebase_directories);
  if (!process) co_return std::unexpected(std::move(process.error().message));
  const EngineStep step = co_await handshake_or_shutdown(*process, *resources.shutdown);
  // The name is copied before shutdown, and the copy is only returned if the handshake succeeded.
  std::string reported = process->name;
  // Shutdown comes before the step is judged, so stopping and failed handshakes also end the
  // engine.
  co_await shutdown_engine(*process);
  if (step.stopping()) co_return std::unexpected(std::string(kServerStoppedDuringValidation));
  if (!step.done()) co_return std::unexpected(step.failure.message);
  co_return reported;
}

}  // namespace pellucor::engine
