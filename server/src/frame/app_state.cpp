// The router state's views for the modules' routes (see app_state.hpp).
#include "frame/app_state.hpp"

#include "runtime/archive_jobs.hpp"

namespace pellucor::frame {

runtime::ArchiveAccess archive_access(const AppState& state) {
  return {.archive = state.archive,
          .pool = state.blocking_pool,
          .memory_release = state.handles.memory_release};
}

}  // namespace pellucor::frame
