// A tiny blocking HTTP/1.1 client for integration tests against 127.0.0.1 (one request per
// connection, "Connection: close").
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/wait.hpp"

namespace pellucor::test {

// The browser application's origin, which the guarded API routes accept.
inline constexpr const char* kTestOrigin = "http://localhost:8788";

struct HttpResponse {
  int status = 0;  // 0 when the request failed; `error` then says why
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::string error;

  // The first header of that name (case-insensitive), or "".
  [[nodiscard]] std::string header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // Host is added unless given
  std::string body;
  std::chrono::milliseconds timeout = kWaitDeadline;
};

[[nodiscard]] HttpResponse http_request(unsigned short port, const HttpRequest& request);
[[nodiscard]] HttpResponse http_get(unsigned short port, const std::string& target,
                                    std::vector<std::pair<std::string, std::string>> headers = {});

// The headers of a guarded API request: the origin, the protocol version and the owner's token.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> guarded_headers(
    const std::string& owner_token, const std::string& origin = kTestOrigin);

// Sends `bytes` as they are and returns everything the server answers until it closes (or the
// time-out): for malformed requests and raw protocol tests.
[[nodiscard]] std::string raw_exchange(
    unsigned short port, const std::string& bytes,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether the service listening on `server_port` has read everything that the client at
// `client_port` sent it on loopback (its end of the connection has nothing left to read): the
// state a test waits for before it relies on a request being in progress.
[[nodiscard]] bool server_has_read(unsigned short server_port, unsigned short client_port);

// Sends `bytes` as they are and returns the server's first answer as soon as it is complete:
// the head, and the body as its Content-Length (or chunked framing) says; a 101 answer ends
// with its head. Whatever came is returned when the server closes first or at the time-out. For
// raw protocol tests on connections that the server keeps open after answering.
[[nodiscard]] std::string raw_response(unsigned short port, const std::string& bytes,
                                       std::chrono::milliseconds timeout = kWaitDeadline);

}  // namespace pellucor::test
