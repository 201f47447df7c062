// One-time WebSocket tickets: 64 lower-case hex characters from 32 random bytes, valid for 30
// seconds, bound to the origin that asked for them, redeemed at most once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "frame/api_errors.hpp"
#include "frame/app_state.hpp"
#include "frame/errors.hpp"
#include "frame/http.hpp"

namespace pellucor::frame {

using TicketClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kTicketLifetime{30};
inline constexpr std::size_t kTicketRandomBytes = 32;

struct PendingTicket {
  std::string origin;
  TicketClock::time_point expires_at;
};

class TicketTable {
 public:
  std::mutex mutex;
  std::unordered_map<std::string, PendingTicket> entries;
};

// The answer's code and status, and its message.
struct TicketError : ErrorKind {
  std::string_view message;
};

// Purges expired tickets, then issues one unless `max_pending` live tickets remain.
[[nodiscard]] std::expected<std::string, TicketError> issue_ticket(TicketTable& table,
                                                                   std::uint64_t max_pending,
                                                                   std::string_view origin,
                                                                   TicketClock::time_point now);
// True (and the ticket is gone) when it exists, was issued to `origin` and has not expired.
[[nodiscard]] bool redeem_ticket(TicketTable& table, std::string_view ticket,
                                 std::string_view origin, TicketClock::time_point now);

// POST /api/v1/tickets: 200 {"ticket":"…","expires_in_seconds":30}, or 429 busy.
[[nodiscard]] boost::asio::awaitable<Response> post_ticket(const AppState& state,
                                                           RequestContext& context);

}  // namespace pellucor::frame
