// The mark is a service of the context: it lives and dies with it, and asking for it needs no
// registry of our own.
#include "async/serial_executor.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "async/pool_executor.hpp"

namespace pellucor::async {

namespace asio = boost::asio;

namespace {

class OneThreadMark : public asio::execution_context::service {
 public:
  using key_type = OneThreadMark;
  static inline asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

// The strands this service makes: on a type-erased executor (the accepted connections), on a
// loop, or on a pool.
bool is_strand(const asio::any_io_executor& executor) {
  return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         executor.target<PoolStrand>() != nullptr;
}

}  // namespace

void mark_one_thread(asio::execution_context& context) {
  (void)asio::use_service<OneThreadMark>(context);
}

bool runs_on_one_thread(const asio::any_io_executor& executor) {
  return asio::has_service<OneThreadMark>(asio::query(executor, asio::execution::context));
}

bool runs_serially(const asio::any_io_executor& executor) {
  return is_strand(executor) || runs_on_one_thread(executor);
}

bool running_in_this_thread(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->running_in_this_thread();
  }
  if (const auto* loop = executor.target<asio::io_context::executor_type>()) {
    return loop->running_in_this_thread();
  }
  if (const auto* strand = executor.target<PoolStrand>()) return strand->running_in_this_thread();
  if (const auto* pool = executor.target<PoolLoopExecutor>()) return pool->running_in_this_thread();
  return true;
}

asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (runs_serially(executor)) return executor;
  // A strand on a pool is gated before its own queue (pool_executor.hpp).
  if (const auto* pool = executor.target<PoolLoopExecutor>()) return make_pool_strand(*pool);
  return asio::make_strand(executor);
}

}  // namespace pellucor::async
