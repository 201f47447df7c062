// Shared helpers of the engine registry's integration tests: an engines folder with copies of
// Debian's engines, authorised API calls against a running server, polling a registration, and
// a small WebSocket client.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/server.hpp"

namespace pellucor::test::registry {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The Origin header value that connect installs through a decorator, so every socket handshake
// request carries it.
inline constexpr const char* kOrigin = "http://localhost:8788";

// Creates the destination's parent folders first and overwrites any file already there. It then
// replaces the permissions with the owner's read, write and execute bits only, so the copy can be
// started as an engine.
inline void copy_executable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

// A tiny UCI engine as a shell script that reports `name` (raw bytes) and answers the handshake.
inline void write_script_engine(const fs::path& path, const std::string& name) {
  // The name goes inside single quotes with no escaping. It reaches printf's %s as written only
  // when it holds no single quote.
  std::ofstream out(path);
  out << "#!/bin/sh\nwhile read -r line; do\n  case \"$line\" in\n"
      << "    uci) printf 'id name %s\\nuciok\\n' '" << name << "';;\n"
      << "    isready) echo readyok;;\n    quit) exit 0;;\n  esac\ndone\n";
  // Closing before the permission change flushes the script text, so the file is complete before
  // anything can run it.
  out.close();
  fs::permissions(path, fs::perms::owner_all);
}

// Every call carries the owner's guarded headers. A body and its Content-Type are sent only for a
// POST or a non-empty body, so an empty POST still declares JSON. An empty content_type sends the
// body without that header.
inline HttpResponse api(const RunningServer& server, const std::string& method,
                        const std::string& target, const std::string& body = {},
                        const std::string& content_type = "application/json") {
  HttpRequest request;
  request.method = method;
  request.target = target;
  request.headers = guarded_headers(server.owner_token());
  if (!body.empty() || method == "POST") {
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    request.body = body;
  }
  return http_request(server.port(), request);
}

// Parsing with exceptions off turns a non-JSON answer into a discarded value instead of a throw.
inline json body_of(const HttpResponse& response) {
  return json::parse(response.body, nullptr, false);
}

// The parsed body comes back whatever the status. The status is written out only when a pointer is
// given.
inline json start_registration(const RunningServer& server, const json& proposal,
                               int* status = nullptr) {
  const auto response = api(server, "POST", "/api/v1/engine-registrations", proposal.dump());
  if (status != nullptr) *status = response.status;
  return body_of(response);
}

// Polls until the request leaves "validating" (bounded; not a timing assertion).
inline json wait_for_outcome(const RunningServer& server, const std::string& id) {
  // At most 300 polls, 50 ms apart, which is roughly fifteen seconds. If the request is still
  // validating at the end, that last answer is returned, so callers must check the status
  // themselves.
  json last;
  for (int i = 0; i < 300; ++i) {
    last = body_of(api(server, "GET", "/api/v1/engine-registrations/" + id));
    if (last.value("status", "") != "validating") return last;
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

// A blocking WebSocket client of the engine protocol whose reads give up after a few seconds.
class SocketClient {
 public:
  // First fetches a ticket with the owner's headers; a missing ticket becomes an empty string. It
  // then opens TCP, performs the WebSocket handshake and authenticates. Success means the first
  // message received has type "ready".
  bool connect(const RunningServer& server) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    HttpRequest request;
    request.method = "POST";
    request.target = "/api/v1/tickets";
    request.headers = guarded_headers(server.owner_token());
    const auto ticket = body_of(http_request(server.port(), request)).value("ticket", "");
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.port());
    beast::error_code error;
    ws_.next_layer().connect(endpoint, error);
    if (error) return false;
    // A ten-second SO_RCVTIMEO on the raw socket makes a blocking read fail instead of hanging
    // when the server stays silent.
    timeval timeout{10, 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ws_.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& r) { r.set(beast::http::field::origin, kOrigin); }));
    ws_.handshake("127.0.0.1", "/api/v1/socket", error);
    if (error) return false;
    send({{"type", "authenticate"}, {"ticket", ticket}});
    return receive().value("type", "") == "ready";
  }
  // Write errors are dropped. A broken connection shows up at the next receive as the closed
  // marker.
  void send(const json& message) {
    const std::string text = message.dump();
    ws_.text(true);
    boost::beast::error_code error;
    ws_.write(boost::asio::buffer(text), error);
  }
  // Any read error, including the receive timeout or a close, becomes {"closed": true}. Text that
  // is not JSON becomes a discarded value.
  json receive() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code error;
    ws_.read(buffer, error);
    if (error) return json{{"closed", true}};
    return json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
  }
  // Stops at the first message of the wanted type or at the closed marker. If 10000 reads pass
  // without either, the last message read is returned.
  json receive_until(const std::string& type) {
    json message;
    for (int i = 0; i < 10000; ++i) {
      message = receive();
      if (message.value("type", "") == type || message.contains("closed")) break;
    }
    return message;
  }

 private:
  // The io_context must be declared before the stream, because members are built in declaration
  // order and ws_ is constructed from io_.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

}  // namespace pellucor::test::registry
