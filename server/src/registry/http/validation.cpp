// Engine validation on the engine driver: spawn, handshake or shutdown, name, shutdown.
#include "registry/http/validation.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine/engine_process.hpp"
#include "engine/uci_handshake.hpp"
#include "registry/registration.hpp"

namespace pellucor::registry {

boost::asio::awaitable<std::expected<std::string, std::string>> validate_engine(
    const frame::AppState& state, const host::EngineConfig& candidate) {
  // try_acquire does not wait: with every slot taken the validation fails at once with the limit
  // message. The permit is moved into the spawned process below.
  auto permit = state.engine_slots->try_acquire();
  if (!permit) co_return std::unexpected(std::string(kEngineProcessLimit));
  const auto executor = co_await boost::asio::this_coro::executor;
  auto process =
      engine::spawn_engine_process(executor, candidate, state.config->engine_limits,
                                   std::move(*permit), state.config->tablebase_directories);
  if (!process) co_return std::unexpected(process.error());
  const engine::EngineStep step =
      co_await engine::handshake_or_shutdown(*process, *state.handles.shutdown);
  // The name is copied before shutdown_engine, and the engine is shut down whatever the handshake
  // gave, so every process started here is stopped before any of the three returns below.
  const std::string reported = process->name;
  co_await engine::shutdown_engine(*process);
  // Stopping is tested before done, so a handshake cut short by the shutdown signal reports the
  // stopped message rather than step.failure.
  if (step.stopping()) co_return std::unexpected(std::string(kServerStoppedDuringValidation));
  if (!step.done()) co_return std::unexpected(step.failure);
  // Falls back to the candidate's label when the reported name is blank or holds a control
  // character.
  co_return usable_engine_name(reported, candidate.label);
}

}  // namespace pellucor::registry
