// The trial run of an engine as the registration and download routes use it: the engine
// module's probe under the running service's slots, limits, tablebases and stop signal, and the
// registry's rule for the name it reported.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "engine/validation.hpp"
#include "host/config.hpp"
#include "runtime/shared_handles.hpp"

namespace pellucor::runtime {

// The engine-process slots and the stop signal of the run, with the configuration's engine
// limits and tablebase folders; `blocking` runs a start that must wait for descriptors.
[[nodiscard]] engine::EngineProbeResources probe_resources(const SharedHandles& handles,
                                                           const host::Config& config,
                                                           boost::asio::any_io_executor blocking);

// The engine's usable name, or the failure message (see engine::probe_engine_name).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> validate_engine(
    engine::EngineProbeResources resources, const host::EngineConfig& candidate);

}  // namespace pellucor::runtime
