// The deadline races the inner chain against a timer; the losing branch is cancelled, which
// abandons a body read or a handler wherever it waits. An exception that escapes the chain is
// answered at once: the race waits for a branch that succeeds, so left to escape it would hold
// the client until the deadline and end in a 408.
#include "frame/limits.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <variant>

#include "frame/api_errors.hpp"
#include "frame/errors.hpp"

namespace pellucor::frame {

namespace {

// Longest wait a timer can express without overflowing the clock.
constexpr std::uint64_t kMaxTimerSeconds = 100ULL * 365 * 24 * 3600;

// The chain, with a failure that escapes it turned into the answer. Its own cancellation (the
// deadline won, the client is gone) still ends it as cancellation.
boost::asio::awaitable<Response> answered_on_failure(const host::Limits& limits,
                                                     RequestContext& context, const Next& next) {
  try {
    co_return co_await limit_request_body(limits, context, next);
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return api_error_response(kRequestFailed, kMessageRequestFailed);
}

}  // namespace

std::uint64_t body_limit_for(const host::Limits& limits, std::string_view path) {
  return path.starts_with(kArchivePrefix) ? kArchiveBodyLimit : limits.max_request_bytes;
}

bool path_takes_body(std::string_view path) {
  return path == kUpdateInstallPath || path == kUpdateCheckPath ||
         path.starts_with(kEngineRegistrationsPath) || path.starts_with(kEngineDownloadsPath) ||
         path.starts_with(kEngineManagementPrefix);
}

boost::asio::awaitable<Response> limit_request_body(const host::Limits& limits,
                                                    RequestContext& context, const Next& next) {
  const std::string_view path = context.path();
  if (context.read_body) {
    auto body = co_await context.read_body(body_limit_for(limits, path));
    if (!body) {
      co_return api_error_response(kRequestTooLarge, kMessageBodyTooLarge);
    }
    context.request.body() = std::move(*body);
  }
  if (!context.request.body().empty() && !path.starts_with(kArchivePrefix) &&
      !path_takes_body(path)) {
    co_return api_error_response(kMalformedRequest, kMessageNoBodyAccepted);
  }
  co_return co_await next(context);
}

boost::asio::awaitable<Response> with_request_deadline(const host::Limits& limits,
                                                       RequestContext& context, const Next& next) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(
      std::chrono::seconds(std::min(limits.request_timeout_seconds, kMaxTimerSeconds)));
  auto result = co_await (answered_on_failure(limits, context, next) ||
                          timer.async_wait(boost::asio::use_awaitable));
  if (auto* response = std::get_if<Response>(&result)) co_return std::move(*response);
  co_return api_error_response(kRequestTimeout, kMessageDeadlineExceeded);
}

}  // namespace pellucor::frame
