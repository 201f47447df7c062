// Engine validation for the routes: the probe, then the name the registry accepts.
#include "frame/engine_probe.hpp"

#include <boost/asio/thread_pool.hpp>

#include "registry/registration.hpp"

namespace pellucor::frame {

// The blocking executor is the blocking pool, so a probe's blocking steps queue with archive jobs
// and tablebase probes.
engine::EngineProbeResources probe_resources(const AppState& state) {
  return {.engine_slots = state.engine_slots,
          .limits = state.config->engine_limits,
          .tablebase_directories = state.config->tablebase_directories,
          .shutdown = state.handles.shutdown,
          .blocking = state.blocking_pool->get_executor()};
}

// A probe error passes through unchanged. A reported name is handed to the registry with the
// candidate's label, and its result is returned as is.
boost::asio::awaitable<std::expected<std::string, std::string>> validate_engine(
    const AppState& state, const host::EngineConfig& candidate) {
  auto reported = co_await engine::probe_engine_name(probe_resources(state), candidate);
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  co_return registry::usable_engine_name(*reported, candidate.label);
}

}  // namespace pellucor::frame
