// The WebSocket upgrade handler of the engine road.
#include "routes/engine/socket_route.hpp"

#include <boost/beast/core/string.hpp>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "frame/api_errors.hpp"
#include "frame/errors.hpp"
#include "frame/router.hpp"
#include "routes/engine/connection.hpp"
#include "text/ascii.hpp"

namespace pellucor::engine::routes {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using frame::Request;
using frame::RequestContext;
using frame::Response;

namespace {

// The only WebSocket version this server speaks, named back to a client that asks for another.
constexpr std::string_view kWebSocketVersion = "13";

// A plain-text refusal; the guard turns the 400 into its JSON form on the way out.
Response plain_refusal(http::status status, std::string_view text) {
  Response response{status, 11};
  response.set(http::field::content_type, frame::kPlainTextMediaType);
  response.body() = std::string(text);
  return response;
}

// Whether any "connection" field holds the token "upgrade", letter case ignored.
bool connection_has_upgrade(const Request& request) {
  const auto [first, last] = request.equal_range(http::field::connection);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view token =
          text::trim_chars(rest.substr(0, comma), text::kHttpOptionalSpace);
      if (beast::iequals(token, "upgrade")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The value of a field that must appear exactly once; nullopt when it is missing or repeated.
std::optional<std::string_view> single_field(const Request& request, http::field name) {
  const auto [first, last] = request.equal_range(name);
  if (first == last || std::next(first) != last) return std::nullopt;
  return std::string_view(first->value());
}

std::string_view field_or_empty(const Request& request, http::field name) {
  const auto it = request.find(name);
  return it == request.end() ? std::string_view{} : std::string_view(it->value());
}

bool is_base64_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

bool valid_websocket_key(std::string_view key) {
  // 16 bytes make 22 digits and two pad characters.
  constexpr std::size_t kDigits = 22;
  if (key.size() != kDigits + 2 || key.substr(kDigits) != "==") return false;
  for (std::size_t i = 0; i < kDigits; ++i) {
    if (!is_base64_digit(key[i])) return false;
  }
  return true;
}

boost::asio::awaitable<Response> get_socket(const SocketHandles& handles, RequestContext& context) {
  const Request& request = context.request;
  if (request.method() != http::verb::get) co_return frame::method_not_allowed_response();
  if (!connection_has_upgrade(request)) co_return plain_refusal(http::status::bad_request, {});
  const auto upgrade = single_field(request, http::field::upgrade);
  if (!upgrade || !beast::iequals(*upgrade, "websocket")) {
    co_return plain_refusal(http::status::bad_request, {});
  }
  const auto key = single_field(request, http::field::sec_websocket_key);
  if (!key || !valid_websocket_key(*key)) co_return plain_refusal(http::status::bad_request, {});
  if (single_field(request, http::field::sec_websocket_version) != kWebSocketVersion) {
    // Already in the JSON form, because RFC 6455 wants the refusal to name the version we speak.
    Response refusal =
        frame::api_error_response(frame::kMalformedRequest, frame::kMessageMalformedRequest);
    refusal.set(http::field::sec_websocket_version, kWebSocketVersion);
    co_return refusal;
  }
  // Only an HTTP/1.1 connection can switch protocols.
  if (request.version() != 11) {
    co_return plain_refusal(http::status::upgrade_required, kNoUpgradeState);
  }
  if (!single_field(request, http::field::host)) {
    co_return plain_refusal(http::status::bad_request, {});
  }
  auto slot = handles.connection_slots->try_acquire();
  if (!slot) {
    co_return frame::api_error_response(frame::kBusyRetryLater, frame::kMessageConnectionLimit);
  }
  std::string origin(field_or_empty(request, http::field::origin));

  // The answer carries only what the layers on the way out add (the guard's fields); the
  // WebSocket layer writes the 101 with its handshake fields when the connection task starts.
  Response response{http::status::switching_protocols, 11};

  // The slot travels with the connection; dropped unused (the 101 never written), it returns.
  auto held_slot = std::make_shared<async::SemaphorePermit>(std::move(*slot));
  context.upgrade = [held_slot, handles, origin, request](
                        beast::tcp_stream stream, beast::flat_buffer leftover,
                        Response answer) -> boost::asio::awaitable<void> {
    start_websocket_connection(std::move(stream), std::move(leftover), request, std::move(answer),
                               handles, origin, std::move(*held_slot));
    co_return;
  };
  co_return response;
}

frame::Handler socket_handler(const frame::AppState& state) {
  return frame::bind_handles(std::make_shared<const SocketHandles>(socket_handles(state)),
                             &get_socket);
}

SocketHandles socket_handles(const frame::AppState& state) {
  return {.config = state.config,
          .tickets = state.tickets,
          .connection_slots = state.handles.connection_slots,
          .engine_slots = state.handles.engine_slots,
          .engine_list = state.handles.engine_list,
          .shutdown = state.handles.shutdown,
          .engine_activity = state.handles.engine_activity,
          .file_pool = state.file_pool};
}

}  // namespace pellucor::engine::routes
