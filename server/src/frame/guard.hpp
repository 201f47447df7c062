// The request guard: the middleware in front of every route. Health paths pass untouched; every
// other request must come from an allowed origin, is charged to a per-client, per-minute budget
// (requests refused for their origin to one of their own), and — except preflights and the
// WebSocket path — must carry the protocol header and the owner credential. On the way out it
// rewrites 405 and non-JSON 400 answers, logs one `request` line and adds the CORS, budget,
// engine-busy and cache headers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "frame/app_state.hpp"
#include "frame/http.hpp"
#include "frame/paths.hpp"

namespace pellucor::frame {

// `RefusedOrigin` is never a request's class: it is the budget that requests refused for their
// origin are charged to, with the ordinary limit.
enum class OperationClass : std::uint8_t {
  Ordinary = 0,
  ArchiveRead = 1,
  Preflight = 2,
  RefusedOrigin = 3
};

using GuardClock = std::chrono::steady_clock;

// Fixed one-minute windows per (client address, class). At most 1024 keys of one class.
class BudgetTable {
 public:
  static constexpr std::size_t kMaxKeysPerClass = 1024;
  static constexpr std::chrono::seconds kWindow{60};

  struct Window {
    GuardClock::time_point window_start;
    std::uint32_t count = 0;
  };
  using Key = std::pair<boost::asio::ip::address, OperationClass>;

  std::mutex mutex;
  std::map<Key, Window> entries;
};

struct BudgetCharge {
  bool over_budget = false;
  std::uint64_t retry_seconds = 0;  // meaningful only when over budget
};

struct OperationsHeaders {
  std::uint64_t remaining = 0;
  std::uint64_t reset_ms = 0;
};

[[nodiscard]] OperationClass classify_operation(http::verb method, std::string_view path);
[[nodiscard]] std::uint32_t budget_limit(const host::Limits& limits, OperationClass operation);
[[nodiscard]] BudgetCharge charge_request_budget(BudgetTable& table, const host::Limits& limits,
                                                 const boost::asio::ip::address& client,
                                                 OperationClass operation,
                                                 GuardClock::time_point now);
// Always describes the client's ordinary window.
[[nodiscard]] OperationsHeaders operations_headers(BudgetTable& table, std::uint32_t limit,
                                                   const boost::asio::ip::address& client,
                                                   GuardClock::time_point now);
// "Bearer <token>" compared with the expected credential in time that depends only on the
// expected credential's length.
[[nodiscard]] bool check_owner_credential(const Request& request, std::string_view expected);
[[nodiscard]] bool preflight_method_allowed(std::optional<std::string_view> method);
[[nodiscard]] bool preflight_headers_allowed(std::optional<std::string_view> headers);

inline constexpr std::string_view kProtocolHeader = "x-pellucor-protocol";
inline constexpr std::string_view kRequestEvent = "request";

[[nodiscard]] boost::asio::awaitable<Response> request_guard(const AppState& state,
                                                             RequestContext& context,
                                                             const Next& next);

}  // namespace pellucor::frame
