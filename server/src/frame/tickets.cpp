// Issue and redemption each run under one holding of the table's mutex, so a ticket can never
// be redeemed twice, even by two sockets presenting it at the same moment.
#include "frame/tickets.hpp"

#include "platform/random.hpp"

namespace pellucor::frame {

namespace {
// Reported with kTicketUnavailable when the system random source yields no bytes.
constexpr std::string_view kMessageNoRandom = "Could not create a connection ticket";
}  // namespace

std::expected<std::string, TicketError> issue_ticket(TicketTable& table, std::uint64_t max_pending,
                                                     std::string_view origin,
                                                     TicketClock::time_point now) {
  std::lock_guard lock(table.mutex);
  // Expired entries are purged first, so stale tickets never count against max_pending. An entry
  // whose expiry equals now counts as expired, which matches the strict test in redeem_ticket.
  std::erase_if(table.entries, [&](const auto& entry) { return entry.second.expires_at <= now; });
  if (table.entries.size() >= max_pending) {
    return std::unexpected(TicketError{kBusyRetryLater, kMessageTooManyTickets});
  }
  auto bytes = platform::random_bytes(kTicketRandomBytes);
  if (!bytes) return std::unexpected(TicketError{kTicketUnavailable, kMessageNoRandom});
  // The 32 random bytes become 64 lower-case hex characters. A key that already exists is
  // overwritten with the new origin and expiry.
  std::string ticket = platform::to_lower_hex(*bytes);
  table.entries.insert_or_assign(ticket, PendingTicket{std::string(origin), now + kTicketLifetime});
  return ticket;
}

bool redeem_ticket(TicketTable& table, std::string_view ticket, std::string_view origin,
                   TicketClock::time_point now) {
  std::lock_guard lock(table.mutex);
  // A ticket issued at time t expires at t plus 30 seconds. Redeemed from its own origin at t plus
  // 29 seconds, it succeeds and is erased. At exactly t plus 30 seconds it is refused and stays in
  // the table until the next issue purges it.
  const auto found = table.entries.find(std::string(ticket));
  if (found == table.entries.end() || found->second.origin != origin ||
      !(now < found->second.expires_at)) {
    return false;
  }
  table.entries.erase(found);
  return true;
}

boost::asio::awaitable<Response> post_ticket(const AppState& state, RequestContext& context) {
  // A request without an Origin header binds its ticket to the empty origin, and the redeeming
  // side must then present the empty origin too.
  const std::string_view origin = header_text(context.request, "origin").value_or("");
  auto ticket = issue_ticket(*state.tickets, state.config->limits.max_pending_tickets, origin,
                             TicketClock::now());
  if (!ticket) {
    co_return api_error_response(ticket.error(), ticket.error().message);
  }
  std::string body = R"({"ticket":")";
  body += *ticket;
  // The 30 is written out here and has to move together with kTicketLifetime.
  body += R"(","expires_in_seconds":30})";
  co_return json_response(200, std::move(body));
}

}  // namespace pellucor::frame
