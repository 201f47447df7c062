// The trial run of an engine before it is registered: start it within the engine-process
// slots, race its UCI handshake against the shutdown signal, read its name, shut it down.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/semaphore.hpp"
#include "async/shutdown_watch.hpp"
#include "host/config.hpp"

namespace pellucor::engine {

inline constexpr std::string_view kEngineProcessLimit =
    "Engine process limit reached. Close another engine and try again.";
inline constexpr std::string_view kServerStoppedDuringValidation =
    "Server stopped during validation";

// What a trial run needs of the running service.
struct EngineProbeResources {
  std::shared_ptr<async::AsyncSemaphore> engine_slots;
  host::EngineLimits limits;
  std::vector<std::filesystem::path> tablebase_directories;
  std::shared_ptr<async::ShutdownWatch> shutdown;
  // Where blocking steps run, off the loop (the service's file pool): the start may wait there
  // for descriptor relief (see start_engine_process), and the registry's routes do their file
  // work there.
  boost::asio::any_io_executor blocking;
};

// The name the engine reported in its handshake (the registry decides what of it is usable), or
// the failure message. Never waits for a slot; an engine it started is always shut down before it
// returns.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> probe_engine_name(
    EngineProbeResources resources, const host::EngineConfig& candidate);

}  // namespace pellucor::engine
