// The request deadline's race, without sockets: a handler that fails with an exception is
// answered at once with a JSON error, and one that outlives the deadline still gets 408.
#include "frame/limits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "frame/errors.hpp"

namespace pellucor::frame {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Waits for `delay` on the handler's own executor.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The answer of the deadline layer around `next`, run on a loop of its own; nothing when the
// layer has not answered within 30 s.
std::optional<Response> answer_within_deadline(std::uint64_t deadline_seconds, Next next) {
  asio::io_context io;
  host::Limits limits;
  limits.request_timeout_seconds = deadline_seconds;
  RequestContext context;
  context.request.method(http::verb::get);
  context.request.target("/api/v1/engines");
  std::optional<Response> answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answer = co_await with_request_deadline(limits, context, next);
      },
      asio::detached);
  io.run_for(30s);
  return answer;
}

TEST(RequestDeadline, AnExceptionThatEscapesTheHandlerIsAnsweredAtOnce) {
  struct Case {
    std::string name;
    Next next;
  };
  const Case cases[] = {
      {"before its first wait",
       [](RequestContext&) -> asio::awaitable<Response> {
         throw std::runtime_error("handler failed");
         co_return Response{};
       }},
      {"after a wait",
       [](RequestContext&) -> asio::awaitable<Response> {
         co_await pause(10ms);
         throw std::runtime_error("handler failed");
       }},
      {"memory for a large block",
       [](RequestContext&) -> asio::awaitable<Response> {
         co_await pause(10ms);
         throw std::bad_alloc();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A deadline far beyond the test's wait: only an answer that does not wait for it arrives.
    const auto answer = answer_within_deadline(3600, c.next);
    ASSERT_TRUE(answer) << "the failure waited for the deadline";
    EXPECT_EQ(answer->result_int(), 500u);
    const auto body = nlohmann::json::parse(answer->body());
    EXPECT_EQ(body, nlohmann::json({{"code", "internal_error"},
                                    {"message", std::string(kMessageRequestFailed)}}));
  }
}

TEST(RequestDeadline, AHandlerThatOutlivesTheDeadlineIsAnswered408) {
  const auto answer = answer_within_deadline(1, [](RequestContext&) -> asio::awaitable<Response> {
    co_await pause(3600s);
    co_return Response{http::status::ok, 11};
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 408u);
  EXPECT_EQ(nlohmann::json::parse(answer->body())["message"], kMessageDeadlineExceeded);
}

}  // namespace
}  // namespace pellucor::frame
