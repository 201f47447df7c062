// The owner of the connections' cancellation, with sessions on real loopback sockets that wait
// the way the HTTP server's do: an idle close and a stop reach only a session that waits for its
// next request, a hard stop reaches every one, and the set knows when the last has closed.
#include "serving/connection_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "async/detached_with_signal.hpp"
#include "support/wait.hpp"

namespace pellucor::serving {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A session that reads one byte at a time until its socket fails: while `waiting`, between the
// marks the server's sessions set; otherwise busy, as if a request were being answered.
asio::awaitable<void> session(tcp::socket socket, ConnectionSet::Member member, bool waiting,
                              std::shared_ptr<std::atomic<int>> started,
                              std::shared_ptr<std::atomic<int>> ended) {
  char byte = 0;
  if (waiting) {
    member.mark_waiting();
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  }
  ++*started;
  try {
    for (;;) co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
  } catch (const std::exception&) {
  }
  ++*ended;
}

struct Connection {
  bool waiting;
  std::unique_ptr<tcp::socket> client;
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
};

class ConnectionSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    set_.hard_stop();
    EXPECT_TRUE(test::wait_until([&] { return set_.size() == 0; }));
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Connects a client and starts its session; `waiting` chooses what the session does.
  Connection& open(bool waiting) {
    auto& connection = connections_.emplace_back(Connection{waiting, nullptr});
    connection.client = std::make_unique<tcp::socket>(client_io_);
    connection.client->connect(acceptor_.local_endpoint());
    auto strand = asio::make_strand(io_);
    tcp::socket accepted(strand);
    acceptor_.accept(accepted);
    auto member = set_.add(strand);
    EXPECT_TRUE(member);
    auto signal = member->signal();
    asio::co_spawn(strand,
                   session(std::move(accepted), std::move(*member), waiting, connection.started,
                           connection.ended),
                   async::detached_with_signal(std::move(signal)));
    EXPECT_TRUE(test::wait_until([&] { return *connection.started == 1; }));
    return connection;
  }

  asio::io_context io_;
  asio::io_context client_io_;
  tcp::acceptor acceptor_{io_};
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  ConnectionSet set_;
  std::deque<Connection> connections_;
};

TEST_F(ConnectionSetTest, EachCancellationReachesTheSessionsItIsFor) {
  Connection& first_waiting = open(true);
  Connection& busy = open(false);
  Connection& second_waiting = open(true);
  Connection& third_waiting = open(true);
  EXPECT_EQ(set_.size(), 4u);

  // An idle close takes the longest waiting first and never a busy session.
  EXPECT_EQ(set_.close_oldest_idle(1), 1u);
  EXPECT_TRUE(test::wait_until([&] { return *first_waiting.ended == 1; }));
  EXPECT_TRUE(test::wait_until([&] { return set_.size() == 3; }));
  EXPECT_EQ(*second_waiting.ended, 0);
  EXPECT_EQ(set_.close_oldest_idle(5), 2u);
  EXPECT_TRUE(test::wait_until([&] { return set_.size() == 1; }));
  EXPECT_EQ(*busy.ended, 0);

  // A stop closes every waiting session and leaves the busy ones to finish.
  Connection& fourth_waiting = open(true);
  set_.stop();
  EXPECT_TRUE(test::wait_until([&] { return set_.size() == 1; }));
  EXPECT_EQ(*fourth_waiting.ended, 1);
  EXPECT_EQ(*third_waiting.ended, 1);
  EXPECT_EQ(*busy.ended, 0);
  EXPECT_EQ(set_.size(), 1u);

  // A hard stop ends the busy one too, and the wait for the last close completes.
  std::atomic<bool> all_closed{false};
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await set_.all_closed();
        all_closed = true;
      },
      asio::detached);
  set_.hard_stop();
  EXPECT_TRUE(test::wait_until([&] { return all_closed.load(); }));
  EXPECT_EQ(*busy.ended, 1);
}

}  // namespace
}  // namespace pellucor::serving
