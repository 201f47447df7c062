// The request and response types of every HTTP handler, and the per-request context that the
// connection hands down the layers: the peer address, path parameters, and the connection's
// own steps that a layer may need (collecting the body, taking the socket over after a 101).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellucor::frame {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Why a body could not be collected: over its limit, or a broken or closed transfer.
enum class BodyReadError { too_large, failed };

// Collects the rest of the request body, at most `limit` bytes after transfer decoding.
using BodyReader =
    std::function<boost::asio::awaitable<std::expected<std::string, BodyReadError>>(std::uint64_t)>;

// Takes the connection over after a handler answered 101, with the bytes read beyond the request
// and that answer as the layers left it. The answer is not written: the upgrade writes its own
// 101 with the answer's fields. The HTTP session ends.
using UpgradeTask = std::function<boost::asio::awaitable<void>(
    boost::beast::tcp_stream, boost::beast::flat_buffer, Response)>;

struct RequestContext {
  // Method, target, version and header fields as they arrived; the body is empty until the body
  // limit has collected it. Trailer fields of a chunked body never reach this copy.
  Request request;
  std::optional<boost::asio::ip::address> peer;
  // Filled by the router for `{name}` segments of the matched route.
  std::vector<std::pair<std::string, std::string>> path_params;
  // Unset when the connection has no body to give (unit tests of the layers).
  BodyReader read_body;
  // Set by a handler that answers 101 and takes the connection over (and writes the 101).
  UpgradeTask upgrade;

  [[nodiscard]] std::string_view path() const;
  [[nodiscard]] std::string_view path_param(std::string_view name) const;
};

// The path of a request target, without the query; "/" when the target has no path.
[[nodiscard]] std::string_view target_path(std::string_view target);

// The rest of a layered request path: what a layer calls to pass the request on.
using Next = std::function<boost::asio::awaitable<Response>(RequestContext&)>;

// A header's text when its value holds only tab and bytes 0x20 to 0x7E; nullopt otherwise
// (missing or holding any other byte).
[[nodiscard]] std::optional<std::string_view> header_text(const Request& request,
                                                          std::string_view name);

// The content types of the service's answers: JSON, and the plain text of a refusal.
inline constexpr std::string_view kJsonMediaType = "application/json";
inline constexpr std::string_view kPlainTextMediaType = "text/plain; charset=utf-8";

// 200-style answer with a JSON body that the caller already wrote.
[[nodiscard]] Response json_response(unsigned status, std::string body);

}  // namespace pellucor::frame
