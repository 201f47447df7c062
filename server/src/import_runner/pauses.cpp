// The import's pauses (see pauses.hpp).
#include "import_runner/pauses.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "async/semaphore.hpp"
#include "import/progress.hpp"

namespace pellucor::import::runner {

namespace asio = boost::asio;

namespace {
// The set-up permit counts as taken whenever no unit of it is available.
bool setup_permit_taken(const runtime::SharedHandles& shared) {
  return shared.engine_setup_permit->available() == 0;
}
// Any nonzero count of active engine work counts as busy.
bool engine_busy(const runtime::SharedHandles& shared) {
  return shared.engine_activity->active.load() != 0;
}
}  // namespace

// The order of the checks gives the shown reason: shutdown first, then engine set-up. An archive
// request counts only once the engines are quiet, and `request_count` may be absent, in which case
// it never blocks. With engines not quiet, a nonzero activity count means searching; otherwise the
// import is inside the quiet period. nullopt means the import may run.
std::optional<std::string_view> import_wait_reason(const runtime::SharedHandles& shared,
                                                   const archive::ArchiveHandle& archive) {
  if (runtime::is_shutting_down(shared)) return kReasonShutdown;
  if (setup_permit_taken(shared)) return kReasonEngineSetup;
  if (runtime::engines_quiet(shared)) {
    if (archive.request_count && archive.request_count->load() != 0) return kReasonArchiveRequest;
    return std::nullopt;
  }
  if (engine_busy(shared)) return kReasonEngineSearching;
  return kReasonQuietPeriod;
}

// Each pass checks shutdown, then the wait reasons, and only then tries the import permit without
// blocking. A permit held elsewhere shows kPausedForPermit. Every unsuccessful pass waits
// kPauseRetest, cut short by shutdown, and the caller keeps the returned permit for as long as it
// needs.
asio::awaitable<std::expected<async::SemaphorePermit, std::string>> acquire_import_permit(
    const ImportQueue& queue, const archive::ArchiveHandle& archive,
    const runtime::SharedHandles& shared) {
  for (;;) {
    if (runtime::is_shutting_down(shared)) {
      co_return std::unexpected(std::string(kInterruptedRetained));
    }
    if (auto reason = import_wait_reason(shared, archive)) {
      set_import_status(queue, ImportPhase::waiting,
                        std::string(kPausedWaitingFor) + std::string(*reason));
    } else if (auto permit = queue.import_permit->try_acquire()) {
      co_return std::move(*permit);
    } else {
      set_import_status(queue, ImportPhase::waiting, std::string(kPausedForPermit));
    }
    if (co_await wait_or_shutdown(kPauseRetest, shared)) {
      co_return std::unexpected(std::string(kInterruptedRetained));
    }
  }
}

// Unlike import_wait_reason, running archive requests are not checked here; only shutdown, engine
// set-up and engine quiet decide. The status is captured on the first pause and put back on
// resume, so the caller's batch text returns once the wait ends.
std::expected<void, std::string> wait_for_import_turn(const runtime::SharedHandles& shared,
                                                      const ImportQueue& queue) {
  std::optional<ImportStatus> saved;
  for (;;) {
    if (runtime::is_shutting_down(shared)) {
      return std::unexpected(std::string(kInterruptedForRestart));
    }
    if (!setup_permit_taken(shared) && runtime::engines_quiet(shared)) {
      if (saved) set_import_status(queue, *saved);
      return {};
    }
    // The conditions are read again below because they may change after the check above;
    // kReasonSettle covers engines that became quiet in between.
    if (!saved) saved = import_status(queue);
    std::string_view reason;
    if (runtime::is_shutting_down(shared)) {
      reason = kReasonShutdown;
    } else if (setup_permit_taken(shared)) {
      reason = kReasonEngineSetup;
    } else if (runtime::engines_quiet(shared)) {
      reason = kReasonSettle;
    } else if (engine_busy(shared)) {
      reason = kReasonEngineSearching;
    } else {
      reason = kReasonQuietPeriod;
    }
    set_import_status(queue, ImportPhase::waiting,
                      std::string(kPausedWaitingFor) + std::string(reason));
    // This blocks the calling thread, which is why the check belongs on pool threads and not on
    // the coroutine's executor.
    std::this_thread::sleep_for(kPauseRetest);
  }
}

// The handles are cloned and the queue captured by value, so the returned check can outlive the
// caller's references.
WaitForTurn make_wait_for_turn(const runtime::SharedHandles& shared, const ImportQueue& queue) {
  return [shared = runtime::clone_shared_handles(shared), queue]() {
    return wait_for_import_turn(shared, queue);
  };
}

asio::awaitable<bool> wait_or_shutdown(std::chrono::milliseconds duration,
                                       const runtime::SharedHandles& shared) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  auto first = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         shared.shutdown->wait_set());
  // Index 1 means the shutdown wait finished first; the flag is read again so that a shutdown
  // arriving just as the timer fires is also reported.
  co_return first.index() == 1 || runtime::is_shutting_down(shared);
}

}  // namespace pellucor::import::runner
