// The live, ordered list of configured engines, shared by the frame, the engine sessions and the
// engine registry. Kept free of the network stack so the registry's core code can edit it.
#pragma once

#include <mutex>
#include <vector>

#include "host/config.hpp"

namespace pellucor::registry {

// Hold the lock only to copy, look up or apply a finished edit.
struct EngineList {
  explicit EngineList(std::vector<host::EngineConfig> initial) : engines(std::move(initial)) {}
  [[nodiscard]] std::vector<host::EngineConfig> snapshot() const {
    std::lock_guard lock(mutex);
    return engines;
  }
  mutable std::mutex mutex;
  std::vector<host::EngineConfig> engines;
};

}  // namespace pellucor::registry
