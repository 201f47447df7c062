// The guard's fixed order matters: the origin is tested before the charge so that refused
// origins count in a budget of their own, preflights are answered before the stopping test, and
// the rewrites run before the event line so the logged status is the one the client sees.
#include "frame/guard.hpp"

#include <boost/beast/http/field.hpp>
#include <charconv>

#include "engine/protocol.hpp"
#include "frame/api_errors.hpp"
#include "frame/errors.hpp"
#include "frame/limits.hpp"
#include "host/events.hpp"

namespace pellucor::frame {

// A refused client is told the version it must speak, as the message's last word.
static_assert(kMessageProtocolMismatch.ends_with(engine::kProtocolVersion) &&
                  kMessageProtocolMismatch[kMessageProtocolMismatch.size() -
                                           engine::kProtocolVersion.size() - 1] == ' ',
              "the protocol refusal must name engine::kProtocolVersion");

namespace {

// Matched case-sensitively with exactly one space, so "bearer x" or "Bearer  x" presents no token.
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kAllowMethods = "GET, POST";
// The same three names that preflight_headers_allowed accepts.
constexpr std::string_view kAllowHeaders = "Authorization, Content-Type, X-Pellucor-Protocol";
// Exposed so browser scripts can read the budget, retry and engine-busy headers the guard sets on
// every answer.
constexpr std::string_view kExposeHeaders =
    "Retry-After, X-Pellucor-Operations-Limit, X-Pellucor-Operations-Remaining, "
    "X-Pellucor-Operations-Reset-Ms, X-Pellucor-Engine-Busy";

// 24 bytes hold any 64-bit value (at most 20 digits), so to_chars cannot run out of room.
std::string decimal(std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// A negative span is clamped to 0. Otherwise the value is truncated, so 1.999 ms reports 1.
std::uint64_t whole_ms(GuardClock::duration elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

// The backup GET is tested first, so it stays Ordinary even where it would also match the archive
// prefix. RefusedOrigin is never returned here; only the guard charges it.
OperationClass classify_operation(http::verb method, std::string_view path) {
  if (method == http::verb::options) return OperationClass::Preflight;
  if (method == http::verb::get) {
    if (path == kArchiveBackupPath) return OperationClass::Ordinary;
    if (path.starts_with(kArchivePrefix) || path == kEngineDownloadCatalogPath ||
        path.starts_with(kEngineDownloadsPath) || path.starts_with(kEngineManagementPrefix)) {
      return OperationClass::ArchiveRead;
    }
  }
  if (method == http::verb::post && path == kArchiveExportPath) {
    return OperationClass::ArchiveRead;
  }
  return OperationClass::Ordinary;
}

// RefusedOrigin uses the ordinary number but is keyed separately, so refusals never spend the
// owner's budget.
std::uint32_t budget_limit(const host::Limits& limits, OperationClass operation) {
  switch (operation) {
    case OperationClass::ArchiveRead:
      return limits.archive_reads_per_minute;
    case OperationClass::Preflight:
      return limits.preflight_requests_per_minute;
    case OperationClass::Ordinary:
    case OperationClass::RefusedOrigin:
      break;
  }
  return limits.requests_per_minute;
}

// A fixed window: it starts at a key's first charge and ends only when pruned after kWindow.
// Windows dated after `now` are never pruned. When a class already holds kMaxKeysPerClass keys, a
// new client is refused for 60 s without an entry. A limit of 0 refuses every request.
BudgetCharge charge_request_budget(BudgetTable& table, const host::Limits& limits,
                                   const boost::asio::ip::address& client, OperationClass operation,
                                   GuardClock::time_point now) {
  const std::uint32_t limit = budget_limit(limits, operation);
  std::lock_guard lock(table.mutex);
  std::erase_if(table.entries, [&](const auto& entry) {
    return entry.second.window_start <= now &&
           now - entry.second.window_start >= BudgetTable::kWindow;
  });
  const BudgetTable::Key key{client, operation};
  auto found = table.entries.find(key);
  if (found == table.entries.end()) {
    std::size_t same_class = 0;
    for (const auto& entry : table.entries) same_class += entry.first.second == operation;
    if (same_class >= BudgetTable::kMaxKeysPerClass) return BudgetCharge{true, 60};
    found = table.entries.emplace(key, BudgetTable::Window{now, 0}).first;
  }
  auto& window = found->second;
  if (window.count < limit) {
    ++window.count;
    return BudgetCharge{false, 0};
  }
  // A window dated after `now` gives no usable elapsed time, so a full minute is asked.
  if (window.window_start > now) return BudgetCharge{true, 60};
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - window.window_start).count();
  // Seconds truncate: for a window started 45.3 s ago the client waits 60 - 45 = 15 s, and at 59.8
  // s it waits 60 - 59 = 1 s. The clamp keeps at least 1 s.
  const std::int64_t retry = 60 - elapsed;
  return BudgetCharge{true, static_cast<std::uint64_t>(retry < 1 ? 1 : retry)};
}

// Reads only the Ordinary window, whatever class the request was charged to. With limit 100, count
// 30 and 12,345 ms elapsed, it reports 70 remaining and 47,655 ms to reset. With no window, or one
// 60 s old or more, it reports the full limit and 0.
OperationsHeaders operations_headers(BudgetTable& table, std::uint32_t limit,
                                     const boost::asio::ip::address& client,
                                     GuardClock::time_point now) {
  std::lock_guard lock(table.mutex);
  const auto found = table.entries.find({client, OperationClass::Ordinary});
  if (found != table.entries.end()) {
    const auto elapsed = whole_ms(now - found->second.window_start);
    if (elapsed <= 59'999) {
      const std::uint32_t count = found->second.count;
      return OperationsHeaders{count > limit ? 0 : limit - count, 60'000 - elapsed};
    }
  }
  return OperationsHeaders{limit, 0};
}

bool check_owner_credential(const Request& request, std::string_view expected) {
  std::string_view presented;
  if (const auto text = header_text(request, "authorization")) {
    if (text->starts_with(kBearerPrefix)) {
      presented = text->substr(kBearerPrefix.size());
    }
  }
  // Every byte of the expected credential is visited whatever the presented token holds, and
  // any difference in length, however large, leaves a bit set.
  std::size_t accumulator = expected.size() ^ presented.size();
  // Presented bytes beyond the expected length are never read, but the length difference has
  // already set bits. For "abc" against "abd" only the last byte differs, and the result is false.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char other = i < presented.size() ? presented[i] : 0;
    accumulator |= static_cast<unsigned char>(expected[i]) ^ other;
  }
  return accumulator == 0;
}

// Only the exact upper-case "GET" or "POST" passes. A missing header fails.
bool preflight_method_allowed(std::optional<std::string_view> method) {
  return method && (*method == "GET" || *method == "POST");
}

// An absent header passes. Each comma-separated item is trimmed of spaces and tabs and
// ASCII-lowered, so "Content-Type, AUTHORIZATION" passes. An empty item, as in "content-type,",
// fails. kProtocolHeader can only match if it is spelled in lower case.
bool preflight_headers_allowed(std::optional<std::string_view> headers) {
  if (!headers) return true;
  std::string_view rest = *headers;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    std::string lowered(item);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered != "content-type" && lowered != kProtocolHeader && lowered != "authorization") {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    rest = rest.substr(comma + 1);
  }
}

boost::asio::awaitable<Response> request_guard(const AppState& state, RequestContext& context,
                                               const Next& next) {
  // This one time point both charges the budget and measures the logged elapsed time.
  const auto start = GuardClock::now();
  const std::string_view path = context.path();
  // Health and readiness skip every check: no origin, budget, CORS headers or event line.
  if (path == kHealthzPath || path == kReadyzPath) co_return co_await next(context);

  // A request without a peer address is charged to loopback, so all such requests share one
  // budget.
  const auto client = context.peer.value_or(boost::asio::ip::address_v4::loopback());
  const auto method = context.request.method();
  const host::Config& config = *state.config;

  // Origins compare as exact strings, with no case folding or slash trimming.
  const std::string_view origin = header_text(context.request, "origin").value_or("");
  bool allowed = false;
  for (const auto& candidate : config.allowed_origins) allowed = allowed || candidate == origin;
  if (!allowed) {
    // The owner's browser and any page open in it call from the same address. Charged to the
    // owner's budget, a page's requests would lock the owner out, though each is refused anyway.
    // Refusals carry no event line and no CORS header, over budget or not.
    const auto refused = charge_request_budget(*state.budgets, config.limits, client,
                                               OperationClass::RefusedOrigin, start);
    // Both refusals return here, before the rewrites, the event line and the headers below.
    if (!refused.over_budget) co_return api_error_response(kOriginDenied, kMessageOriginNotAllowed);
    Response limited = api_error_response(kRateLimited, kMessageBudgetExceeded);
    limited.set(http::field::retry_after, decimal(refused.retry_seconds));
    co_return limited;
  }
  // Kept before any await: the request's header fields may not outlive the body collection.
  const std::string origin_text(origin);
  // Every allowed request is charged, including those refused below for protocol, credential or
  // shutdown. Preflights spend their own class.
  const auto charge = charge_request_budget(*state.budgets, config.limits, client,
                                            classify_operation(method, path), start);

  Response response;
  if (charge.over_budget) {
    response = api_error_response(kRateLimited, kMessageBudgetExceeded);
  } else if (method == http::verb::options) {
    if (preflight_method_allowed(header_text(context.request, "access-control-request-method")) &&
        preflight_headers_allowed(header_text(context.request, "access-control-request-headers"))) {
      // 204 over HTTP/1.1 with no body.
      response = Response{http::status::no_content, 11};
    } else {
      response = api_error_response(kPreflightDenied, kMessageUnsupportedPreflight);
    }
  } else if (runtime::is_shutting_down(state.handles)) {
    response = api_error_response(kShuttingDown, kMessageStopping);
  } else if (path != kSocketPath &&
             header_text(context.request, kProtocolHeader) != engine::kProtocolVersion) {
    // A missing header reads as nothing, which never equals the version, so it is refused too.
    response = api_error_response(kProtocolMismatch, kMessageProtocolMismatch);
  } else if (path != kSocketPath &&
             !check_owner_credential(context.request, config.owner_credential)) {
    response = api_error_response(kUnauthorized, kMessageCredentialRequired);
  } else {
    // Only this branch reaches the handler, and it runs under the request deadline.
    response = co_await with_request_deadline(config.limits, context, next);
  }

  // A handler's JSON 400 keeps its code. A 400 whose Content-Type is anything but exactly
  // kJsonMediaType (a charset parameter included) is replaced by the generic one.
  if (response.result_int() == 405) {
    response = api_error_response(kMethodNotAllowed, kMessageUnsupportedMethod);
  } else if (response.result_int() == 400) {
    const auto type = response.find(http::field::content_type);
    if (type == response.end() || type->value() != kJsonMediaType) {
      response = api_error_response(kMalformedRequest, kMessageMalformedRequest);
    }
  }

  const unsigned status = response.result_int();
  host::log_event(kRequestEvent,
                  {{"elapsed_ms", whole_ms(GuardClock::now() - start)}, {"status", status}});

  // Only the request's allowed origin is echoed back. Vary tells caches that the answer differs by
  // origin.
  response.set(http::field::access_control_allow_origin, origin_text);
  response.set(http::field::vary, "Origin");
  response.set(http::field::access_control_allow_methods, kAllowMethods);
  response.set(http::field::access_control_allow_headers, kAllowHeaders);
  response.set(http::field::access_control_expose_headers, kExposeHeaders);
  // Retry-After comes from this request's own charge and is set only when that charge refused it.
  if (charge.over_budget) response.set(http::field::retry_after, decimal(charge.retry_seconds));
  const std::uint32_t limit = config.limits.requests_per_minute;
  // A fresh time point is used, and the remaining count already includes this request's charge
  // when it was Ordinary.
  const auto operations = operations_headers(*state.budgets, limit, client, GuardClock::now());
  response.set("X-Pellucor-Operations-Limit", decimal(limit));
  response.set("X-Pellucor-Operations-Remaining", decimal(operations.remaining));
  response.set("X-Pellucor-Operations-Reset-Ms", decimal(operations.reset_ms));
  // Busy as soon as any process slot is taken: with a maximum of 2 and 1 available, it reports
  // "1".
  const bool engine_busy =
      state.handles.engine_slots->available() < config.engine_limits.max_processes;
  response.set("X-Pellucor-Engine-Busy", engine_busy ? "1" : "0");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  co_return response;
}

}  // namespace pellucor::frame
