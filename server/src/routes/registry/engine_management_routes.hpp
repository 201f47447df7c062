// The engine-management routes: read and save one engine's settings (with a trial start of the
// engine) and remove an engine, optionally with its downloaded files.
#pragma once

#include <memory>

#include "async/semaphore.hpp"
#include "engine/validation.hpp"
#include "frame/router.hpp"
#include "host/config.hpp"
#include "registry/engine_registry.hpp"
#include "registry/installations.hpp"

namespace pellucor::registry::routes {

// What the registration and engine-management routes use, made once from the router state.
struct RegistryHandles {
  std::shared_ptr<const host::Config> config;
  std::shared_ptr<EngineRegistry> engine_registry;
  // The engines Ostrabine installed itself (the downloads' side of removing an engine).
  std::shared_ptr<EngineInstallations> installations;
  // One validation or settings check at a time.
  std::shared_ptr<async::AsyncSemaphore> engine_setup_permit;
  // The engine-process slots (all of them for a removal), limits, tablebase folders and stop
  // signal of an engine's trial start.
  engine::EngineProbeResources probe;
};

[[nodiscard]] RegistryHandles registry_handles(const frame::AppState& state);

[[nodiscard]] frame::RouteList engine_management_router(const frame::AppState& state);

}  // namespace pellucor::registry::routes
