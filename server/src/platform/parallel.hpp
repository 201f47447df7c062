// Work on the games of one request spread over a few threads, with the results and the failure
// that the same work done in order would give.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/resources.hpp"

namespace pellucor::platform {

// At most this many threads work on one request's games, and each of them gets at least
// kGamesPerThread games: a game takes well under a millisecond, so smaller requests are not
// worth a thread, and a shared machine keeps cores for engines and the other requests.
inline constexpr unsigned kMaxGameThreads = 8;
inline constexpr std::size_t kGamesPerThread = 16;

// How many threads `run_in_parallel` should use for `games` games.
inline unsigned parallel_threads(std::size_t games) {
  // The processors this process may run on, not the machine's: under `taskset` or in a container
  // the threads beyond them only take turns. Read once, since asking costs a system call, which
  // is a noticeable part of a single game's preparation.
  static const unsigned processors = usable_processor_count();
  const std::size_t useful = std::max<std::size_t>(1, games / kGamesPerThread);
  return static_cast<unsigned>(std::min<std::size_t>({useful, processors, kMaxGameThreads}));
}

// Calls `work(i)` for every i below `count` on up to `threads` threads (the caller's included),
// each index once. `work` answers false for a failure: indexes above the lowest failed one need
// no work any more and may be skipped, indexes below it are all done. An exception thrown by
// `work` stops the others the same way and is rethrown here once every thread has ended, so the
// caller sees what it would have seen without threads.
template <typename Work>
void run_in_parallel(std::size_t count, unsigned threads, Work work) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{count};
  std::mutex exception_mutex;
  std::exception_ptr exception;
  std::size_t exception_index = count;
  const auto take_work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count || i > first_failure.load(std::memory_order_relaxed)) return;
      bool ok = false;
      try {
        ok = work(i);
      } catch (...) {
        const std::lock_guard lock(exception_mutex);
        if (i < exception_index) {
          exception_index = i;
          exception = std::current_exception();
        }
      }
      if (!ok) {
        std::size_t seen = first_failure.load(std::memory_order_relaxed);
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    if (threads > 1) helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(take_work);
      } catch (const std::system_error&) {
        break;  // no thread to spare: the threads already started and the caller's do it all
      }
    }
    take_work();
  }
  if (exception && exception_index <= first_failure.load()) std::rethrow_exception(exception);
}

// The results of `work(i)` for every i below `count` in index order, worked out as
// `run_in_parallel` spreads them over `parallel_threads(count)` threads, or the error of the
// lowest failing index.
template <typename T, typename E, typename Work>
std::expected<std::vector<T>, E> collect_in_parallel(std::size_t count, Work work) {
  std::vector<std::optional<std::expected<T, E>>> results(count);
  run_in_parallel(count, parallel_threads(count), [&](std::size_t i) {
    results[i] = work(i);
    return results[i]->has_value();
  });
  std::vector<T> values;
  values.reserve(count);
  for (auto& result : results) {
    // Indexes after the first failure may have been skipped; that failure comes first in order.
    if (!result) break;
    if (!*result) return std::unexpected(std::move(result->error()));
    values.push_back(std::move(**result));
  }
  return values;
}

}  // namespace pellucor::platform
