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
// An exception that `work` throws reaches the caller from the co_await. The caller's frame stays
// suspended until `work` has returned, even when the caller is cancelled meanwhile, so `work` may
// refer to the caller's locals.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace pellucor::async {

template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(boost::asio::any_io_executor pool,
                                                                 Work work) {
  using Result = std::invoke_result_t<Work&>;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries while
  // the operation still runs.
  auto job = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> {
    co_return work();
  };
  co_return co_await boost::asio::co_spawn(pool, std::move(job), boost::asio::use_awaitable);
}

}  // namespace pellucor::async
