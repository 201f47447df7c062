// Blocking work awaited from a coroutine: `run_blocking(pool, work)` runs `work()` on a thread of
// the blocking pool and waits for its result without holding the caller's thread.
//
// A coroutine that serves a connection runs on an I/O loop, which every other connection and
// engine session of that loop shares: whatever may wait on the file system or open a descriptor
// (reading or writing config.json, listing a folder, saving a job record) goes to the pool. It is
// also the one place where a descriptor shortage can be waited out: a loop thread only asks for
// relief and fails its open, while a pool thread waits for the room and tries again
// (platform/descriptors.hpp).
//
// The wait may be cancelled (a request's deadline, a client gone, a lost race): it then ends at
// once with `operation_aborted`, and the work, already handed over, still runs to its end on the
// pool with its result dropped, or is destroyed unrun when the pool stops first. So `work` owns
// everything it uses: it captures values and shared handles, never the caller's locals, and a
// permit that must cover the whole of the work moves into it. Only a task that nothing can
// cancel (spawned detached, racing nothing, as the download job's) may let its work refer to its
// frame: its wait ends only once the work has run or was dropped unrun. An exception that `work`
// throws reaches the caller from the co_await. Pass `work` named, never as a lambda written in the
// co_await expression: g++ 12 destroys such a temporary twice.
//
// The hand-over is a post to the pool and a wake-up through a channel of the caller's executor,
// never a coroutine spawned onto the pool and awaited: Boost 1.81's co_spawn rethrows a
// cancellation on the pool thread once that coroutine has returned, which ends the process, and
// its cancellation handler may reach into the waiter's frame after it is gone. The caller runs on
// a serial executor (async/serial_executor.hpp), since the wait is raced against deadlines and
// the stop request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellucor::async {

// How a hand-over ended for its waiter.
enum class HandOverEnd {
  ran,        // the work ran to its end
  dropped,    // the pool destroyed the work unrun (it was stopping)
  abandoned,  // the wait was cancelled first; the work runs on alone, or is dropped
};

// Posts `work` to `pool` and waits until it has run or was dropped, or until the wait is
// cancelled. `work` must not throw. When the result is `ran`, everything the work wrote is
// visible to the caller. Compiled once, whatever the work.
[[nodiscard]] boost::asio::awaitable<HandOverEnd> hand_over(
    boost::asio::any_io_executor pool, std::move_only_function<void() noexcept> work);

// Throws the `operation_aborted` error that a cancelled wait ends with.
[[noreturn]] void throw_abandoned();

template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(boost::asio::any_io_executor pool,
                                                                 Work work) {
  using Result = std::invoke_result_t<Work&>;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  struct Outcome {
    std::optional<Value> value;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  auto job = [outcome, work = std::move(work)]() mutable noexcept {
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
        outcome->value.emplace();
      } else {
        outcome->value.emplace(work());
      }
    } catch (...) {
      outcome->failure = std::current_exception();
    }
  };
  const HandOverEnd end = co_await hand_over(std::move(pool), std::move(job));
  if (end != HandOverEnd::ran) throw_abandoned();
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome->value);
}

}  // namespace pellucor::async
