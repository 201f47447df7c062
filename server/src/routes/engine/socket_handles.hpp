// What the engine road uses of the running service, made once from the router state when the
// WebSocket route is built; every connection and its session keep a copy.
#pragma once

#include <memory>

#include "async/semaphore.hpp"
#include "async/shutdown_watch.hpp"
#include "frame/app_state.hpp"
#include "host/config.hpp"
#include "registry/engine_list.hpp"
#include "runtime/shared_handles.hpp"

namespace pellucor::async {
class WorkerPool;
}

namespace pellucor::frame {
class TicketTable;  // frame/tickets.hpp
}

namespace pellucor::engine::routes {

struct SocketHandles {
  std::shared_ptr<const host::Config> config;
  // The tickets the first message must redeem.
  std::shared_ptr<frame::TicketTable> tickets;
  // One per open WebSocket connection.
  std::shared_ptr<async::AsyncSemaphore> connection_slots;
  // One per open engine process.
  std::shared_ptr<async::AsyncSemaphore> engine_slots;
  std::shared_ptr<registry::EngineList> engine_list;
  std::shared_ptr<async::ShutdownWatch> shutdown;
  // Where each session marks itself busy.
  std::shared_ptr<runtime::EngineActivity> engine_activity;
  // Where an engine start that must wait for descriptors waits, off the connection's loop.
  std::shared_ptr<async::WorkerPool> file_pool;
};

[[nodiscard]] SocketHandles socket_handles(const frame::AppState& state);

}  // namespace pellucor::engine::routes
