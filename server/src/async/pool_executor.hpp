// The executors a worker pool hands out (worker_pool.hpp): its io_context's executor, or a strand
// on it, behind a gate that the pool closes when it is joined.
//
// The join destroys the work that never started with the context's shutdown, and Asio 1.81 empties
// the context's queue there after letting go of the queue's mutex: a post from another thread at
// that moment would race the emptying. So every post through these executors passes the gate,
// which counts the posts on their way in; the join closes it, waits for those in flight, and only
// then empties the queue. What reaches the queue without them (the completions of timers and
// sockets on the pool, a strand's own posts of its next handler) comes from the pool's threads,
// which the join has ended first, or from inside a post the gate already counts.
// What is posted once the gate is closed is destroyed at once on the poster's thread, as the join
// would have destroyed it. A strand on the pool is gated as a whole, before its own queue (which
// the same shutdown empties), so Asio's strand on the pool's executor does not compile (below).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace pellucor::async {

// The posts on their way into one pool, and whether it still takes them. A post costs two atomic
// additions on one word.
class PostGate {
 public:
  // Counts a post in, or refuses it once the gate is closed.
  [[nodiscard]] bool enter() noexcept {
    if ((posts_.fetch_add(1, std::memory_order_acquire) & kClosed) == 0) return true;
    leave();
    return false;
  }
  // The post is in the queue (or ran, or failed): whatever it wrote there is seen by the join.
  void leave() noexcept { posts_.fetch_sub(1, std::memory_order_release); }
  // Refuses every later post.
  void close() noexcept { posts_.fetch_or(kClosed, std::memory_order_acq_rel); }
  // Once closed, returns when the posts already in have left. Never called from a handler that a
  // post runs inline (on a thread of the pool), which would wait for itself.
  void wait_for_posts_in_flight() const noexcept;

 private:
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> posts_{0};
};

template <typename Property, typename Executor>
concept QueryableOn = boost::asio::can_query<const Executor&, Property>::value;
template <typename Property, typename Executor>
concept RequirableOn = boost::asio::can_require<const Executor&, Property>::value;

// `Inner` (the context's executor, or a strand on it) behind the pool's gate.
template <typename Inner>
class PoolExecutor {
 public:
  PoolExecutor(Inner inner, PostGate& gate) noexcept : inner_(std::move(inner)), gate_(&gate) {}

  template <typename Function>
  void execute(Function&& function) const {
    if (!gate_->enter()) {
      // Destroyed here, with whatever it holds, as the join destroys what it finds queued.
      if constexpr (std::is_rvalue_reference_v<Function&&>) {
        [[maybe_unused]] const std::decay_t<Function> dropped(std::forward<Function>(function));
      }
      return;
    }
    const Leave leave{gate_};
    inner_.execute(std::forward<Function>(function));
  }

  // Every property is the inner executor's.
  template <QueryableOn<Inner> Property>
  decltype(auto) query(const Property& property) const noexcept {
    return boost::asio::query(inner_, property);
  }
  template <RequirableOn<Inner> Property>
  auto require(const Property& property) const {
    using Required = std::decay_t<decltype(boost::asio::require(inner_, property))>;
    return PoolExecutor<Required>(boost::asio::require(inner_, property), *gate_);
  }

  [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
  [[nodiscard]] PostGate& gate() const noexcept { return *gate_; }
  [[nodiscard]] bool running_in_this_thread() const noexcept {
    return inner_.running_in_this_thread();
  }

  friend bool operator==(const PoolExecutor& a, const PoolExecutor& b) noexcept {
    return a.gate_ == b.gate_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const PoolExecutor& a, const PoolExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  struct Leave {
    PostGate* gate;
    ~Leave() { gate->leave(); }
  };

  Inner inner_;
  PostGate* gate_;
};

using PoolLoopExecutor = PoolExecutor<boost::asio::io_context::executor_type>;
using PoolStrand = PoolExecutor<boost::asio::strand<boost::asio::io_context::executor_type>>;

// A strand on the pool, gated before its own queue.
[[nodiscard]] inline PoolStrand make_pool_strand(const PoolLoopExecutor& pool) {
  return {boost::asio::make_strand(pool.inner()), pool.gate()};
}

}  // namespace pellucor::async

// Asio's strand on the pool's executor would queue a handler in the strand before the gate counts
// it, where the join's shutdown could meet it: left undefined, so that `asio::make_strand` on a
// pool's executor does not compile. Use `make_pool_strand` or `serial_executor`.
template <>
class boost::asio::strand<pellucor::async::PoolLoopExecutor>;
