// The wake-up (see wake_slot.hpp).
#include "async/wake_slot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellucor::async {

namespace asio = boost::asio;

// Keeps the channels of frames destroyed unresumed until the loop is shut down. Made after the
// channels' service of its loop (each slot makes its channel first), it is shut down and
// destroyed before that service, which the channels' destructors use.
class WakeSlot::Keeper : public asio::execution_context::service {
 public:
  using key_type = Keeper;
  static inline asio::execution_context::id id;
  explicit Keeper(asio::execution_context& context) : service(context) {}

  void keep(std::list<Channel>& channel) noexcept {
    std::lock_guard lock(mutex_);
    kept_.splice(kept_.end(), channel);
  }

 private:
  void shutdown() override {
    std::list<Channel> kept;
    std::lock_guard lock(mutex_);
    kept.swap(kept_);
  }

  std::mutex mutex_;
  std::list<Channel> kept_;
};

WakeSlot::WakeSlot(const asio::any_io_executor& executor) {
  channel_.emplace_back(executor, 1);
  keeper_ = &asio::use_service<Keeper>(asio::query(executor, asio::execution::context));
}

void WakeSlot::wake() {
  std::lock_guard lock(mutex_);
  if (woken_ || left_) return;
  woken_ = true;
  channel_.front().close();
}

asio::awaitable<bool> WakeSlot::wait() {
  auto [error] = co_await channel_.front().async_receive(asio::as_tuple(asio::use_awaitable));
  resumed_ = true;
  co_return error == asio::experimental::error::channel_closed;
}

void WakeSlot::leave() noexcept {
  std::lock_guard lock(mutex_);
  left_ = true;
  // Resumed, the frame runs on its loop, outside any operation of the channel.
  if (resumed_) {
    channel_.clear();
  } else {
    keeper_->keep(channel_);
  }
}

}  // namespace pellucor::async
