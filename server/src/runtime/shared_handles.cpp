// Engine activity, the quiet test the import queue uses, and the all-or-nothing quiescence that
// an update install needs.
#include "runtime/shared_handles.hpp"

namespace pellucor::runtime {

EngineActivityGuard::~EngineActivityGuard() { set_engine_active(*this, false); }

void set_engine_active(EngineActivityGuard& guard, bool active) {
  if (guard.busy_ == active) return;
  guard.busy_ = active;
  const auto now = EngineActivity::Clock::now();
  {
    std::lock_guard lock(guard.activity_->mutex);
    guard.activity_->last_change = now;
  }
  guard.activity_->active.fetch_add(active ? 1 : -1, std::memory_order_acq_rel);
}

bool engines_quiet_at(const EngineActivity& activity, EngineActivity::Clock::time_point now) {
  if (activity.active.load(std::memory_order_acquire) != 0) return false;
  std::lock_guard lock(activity.mutex);
  if (activity.last_change > now) return false;
  return now - activity.last_change >= EngineActivity::kQuietPeriod;
}

bool engines_quiet(const SharedHandles& handles) {
  return engines_quiet_at(*handles.engine_activity, EngineActivity::Clock::now());
}

std::optional<UpdateQuiescence> try_acquire_update_quiescence(const SharedHandles& handles) {
  if (is_shutting_down(handles)) return std::nullopt;
  // The backup permit is only looked at: a backup that starts right after this test is refused
  // by the backup routes themselves while the import permit is held.
  if (handles.backup_state.permit->available() == 0) return std::nullopt;
  auto engine_slots = handles.engine_slots->try_acquire(handles.max_processes);
  if (!engine_slots) return std::nullopt;
  auto engine_setup = handles.engine_setup_permit->try_acquire();
  if (!engine_setup) return std::nullopt;
  auto import_permit = handles.import_queue.import_permit->try_acquire();
  if (!import_permit) return std::nullopt;
  return UpdateQuiescence{std::move(*engine_slots), std::move(*engine_setup),
                          std::move(*import_permit)};
}

}  // namespace pellucor::runtime
