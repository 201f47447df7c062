// The WebSocket upgrade handler.
#include "frame/websocket_upgrade.hpp"

#include <openssl/evp.h>

#include <boost/beast/core/string.hpp>
#include <memory>

#include "engine/connection.hpp"
#include "frame/errors.hpp"
#include "frame/router.hpp"

namespace pellucor::frame {

namespace beast = boost::beast;

namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A plain-text refusal; the guard turns the 400 into its JSON form on the way out.
Response plain_refusal(http::status status, std::string_view text) {
  // Version 11 is HTTP/1.1 in Beast's numbering. An empty text gives an empty body.
  Response response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(text);
  return response;
}

// Strips only spaces and tabs at both ends, so an all-blank view comes back empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether any "connection" field holds the token "upgrade", letter case ignored.
bool connection_has_upgrade(const Request& request) {
  const auto [first, last] = request.equal_range(http::field::connection);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    // Each field is split on commas, so "keep-alive, Upgrade" yields the tokens "keep-alive" and
    // "Upgrade", and the second one matches. An empty token between two commas matches nothing,
    // and the scan goes on.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view token = trim(rest.substr(0, comma));
      if (beast::iequals(token, "upgrade")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Reads only the first field of that name. A missing field and an empty one give the same empty
// view.
std::string_view field_or_empty(const Request& request, http::field name) {
  const auto it = request.find(name);
  return it == request.end() ? std::string_view{} : std::string_view(it->value());
}

}  // namespace

std::string websocket_accept_value(std::string_view key) {
  std::string input(key);
  input += kWebSocketGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  // SHA-1 gives 20 bytes, which base64 turns into 4 * ((20 + 2) / 3) = 28 characters. The extra
  // byte holds the terminating zero that EVP_EncodeBlock writes. The resize drops that byte, or
  // empties the result if encoding reports nothing.
  std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                                      static_cast<int>(length));
  encoded.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return encoded;
}

boost::asio::awaitable<Response> get_socket(const AppState& state, RequestContext& context) {
  const Request& request = context.request;
  // The checks run in a fixed order, so a request failing several gets the answer of the first:
  // 405, then 400 for each missing handshake part, then 426, and only then the connection limit.
  if (request.method() != http::verb::get) co_return method_not_allowed_response();
  if (!connection_has_upgrade(request)) co_return plain_refusal(http::status::bad_request, {});
  if (!beast::iequals(field_or_empty(request, http::field::upgrade), "websocket")) {
    co_return plain_refusal(http::status::bad_request, {});
  }
  if (request.find(http::field::sec_websocket_key) == request.end()) {
    co_return plain_refusal(http::status::bad_request, {});
  }
  if (field_or_empty(request, http::field::sec_websocket_version) != "13") {
    co_return plain_refusal(http::status::bad_request, {});
  }
  // Only an HTTP/1.1 connection can switch protocols.
  if (request.version() < 11) {
    co_return plain_refusal(http::status::upgrade_required, kNoUpgradeState);
  }
  // try_acquire does not wait: when every slot is taken, the answer is 429 at once rather than a
  // queued upgrade.
  auto slot = state.connection_slots->try_acquire();
  if (!slot) {
    co_return api_error_response(429, kCodeBusy, kMessageConnectionLimit);
  }
  // Copied into an owned string because the upgrade callback outlives this handler and the request
  // it reads from.
  std::string origin(field_or_empty(request, http::field::origin));

  Response response{http::status::switching_protocols, 11};
  response.set(http::field::upgrade, "websocket");
  response.set(http::field::connection, "upgrade");
  response.set(http::field::sec_websocket_accept,
               websocket_accept_value(field_or_empty(request, http::field::sec_websocket_key)));

  // The slot travels with the connection; dropped unused (the 101 never written), it returns.
  auto held_slot = std::make_shared<SemaphorePermit>(std::move(*slot));
  // The callback holds its own copies of the request, the origin and the state, because it
  // outlives this coroutine and receives the raw stream and the buffered leftover bytes only when
  // it is called.
  auto held_state = std::make_shared<const AppState>(state);
  context.upgrade = [held_slot, held_state, origin, request](
                        beast::tcp_stream stream,
                        beast::flat_buffer leftover) -> boost::asio::awaitable<void> {
    engine::start_websocket_connection(std::move(stream), std::move(leftover), request, *held_state,
                                       origin, std::move(*held_slot));
    co_return;
  };
  co_return response;
}

}  // namespace pellucor::frame
