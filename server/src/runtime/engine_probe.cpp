// Engine validation for the routes: the probe, then the name the registry accepts.
#include "runtime/engine_probe.hpp"

#include <utility>

#include "registry/registration.hpp"

namespace pellucor::runtime {

engine::EngineProbeResources probe_resources(const SharedHandles& handles,
                                             const host::Config& config,
                                             boost::asio::any_io_executor blocking) {
  // Slots and the shutdown signal come from the run's shared handles, and limits and tablebase
  // folders from the configuration; only the executor is moved in.
  return {.engine_slots = handles.engine_slots,
          .limits = config.engine_limits,
          .tablebase_directories = config.tablebase_directories,
          .shutdown = handles.shutdown,
          .blocking = std::move(blocking)};
}

boost::asio::awaitable<std::expected<std::string, std::string>> validate_engine(
    engine::EngineProbeResources resources, const host::EngineConfig& candidate) {
  auto reported = co_await engine::probe_engine_name(std::move(resources), candidate);
  // A probe failure passes its message on unchanged. On success, the registry picks the usable
  // name from the reported name and the candidate's label.
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  co_return registry::usable_engine_name(*reported, candidate.label);
}

}  // namespace pellucor::runtime
