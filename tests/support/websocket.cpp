// The blocking WebSocket test client on Boost.Beast (see websocket.hpp).
#include "support/websocket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/http.hpp"

namespace pellucor::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

// Posts with the headers from guarded_headers; any status other than 200 records a test failure
// and gives "". The body is parsed without exceptions, so text that is not JSON becomes a
// discarded value and falls into the no-ticket branch.
std::string issue_socket_ticket(unsigned short port, const std::string& owner_token,
                                const std::string& origin) {
  HttpRequest request;
  request.method = "POST";
  request.target = "/api/v1/tickets";
  request.headers = guarded_headers(owner_token, origin);
  const auto response = http_request(port, request);
  EXPECT_EQ(response.status, 200) << response.error << response.body;
  if (response.status != 200) return {};
  const auto answer = json::parse(response.body, nullptr, false);
  if (!answer.is_object() || !answer.contains("ticket") || !answer["ticket"].is_string()) {
    ADD_FAILURE() << "no ticket in " << response.body;
    return {};
  }
  return answer["ticket"].get<std::string>();
}

// io must stay declared before ws, because members are built in declaration order and ws is built
// from io. status stays 0 until a handshake has read a response.
struct WebSocketClient::Impl {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  unsigned status = 0;
};

WebSocketClient::WebSocketClient() : impl_(std::make_unique<Impl>()) {}
WebSocketClient::~WebSocketClient() = default;

bool WebSocketClient::connect(unsigned short port, const std::string& origin,
                              const std::string& target, std::chrono::seconds read_timeout) {
  beast::error_code error;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->ws.next_layer().connect(endpoint, error);
  if (error) return false;
  // SO_RCVTIMEO makes a blocking read fail once nothing arrives within the timeout, which receive
  // turns into {"closed": true}. Only whole seconds are used: 10 s gives {10, 0}.
  const timeval timeout{static_cast<time_t>(read_timeout.count()), 0};
  ::setsockopt(impl_->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout,
               sizeof timeout);
  // The decorator adds the Origin header to the upgrade request that handshake sends next.
  impl_->ws.set_option(
      websocket::stream_base::decorator([origin](websocket::request_type& request) {
        request.set(beast::http::field::origin, origin);
      }));
  websocket::response_type response;
  impl_->ws.handshake(response, "127.0.0.1", target, error);
  // Taken whether or not the handshake succeeded, so a refused upgrade leaves the server's status
  // here for http_status().
  impl_->status = response.result_int();
  return !error;
}

unsigned WebSocketClient::http_status() const { return impl_->status; }

bool WebSocketClient::authenticate(const std::string& ticket) {
  send(json{{"type", "authenticate"}, {"ticket", ticket}});
  const json ready = receive();
  // A failed read yields {"closed": true}, which has no "type", so the comparison is with "" and
  // the result is false.
  return ready.value("type", "") == "ready";
}

void WebSocketClient::send(const json& message) { send_text(message.dump()); }

void WebSocketClient::send_text(const std::string& text) {
  beast::error_code error;
  // Set before every write because send_binary and send_fragments change the frame mode of the
  // stream.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), error);
  EXPECT_FALSE(error) << error.message();
}

void WebSocketClient::send_binary(const std::string& bytes) {
  beast::error_code error;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes), error);
  // Back to text mode, so later writes that do not set a mode still send text.
  impl_->ws.text(true);
  EXPECT_FALSE(error) << error.message();
}

void WebSocketClient::send_ping() {
  beast::error_code error;
  impl_->ws.ping({}, error);
  EXPECT_FALSE(error) << error.message();
}

void WebSocketClient::send_fragments(const std::string& text,
                                     const std::vector<std::size_t>& sizes) {
  auto& ws = impl_->ws;
  ws.text(true);
  // With auto-fragmenting off, each write_some goes out as exactly one frame; only the last one
  // carries the final flag. For "hello" with sizes {3, 2}: "hel" not final, then "lo" final.
  ws.auto_fragment(false);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    beast::error_code error;
    ws.write_some(i + 1 == sizes.size(), asio::buffer(text.data() + offset, sizes[i]), error);
    EXPECT_FALSE(error) << error.message();
    offset += sizes[i];
  }
  ws.auto_fragment(true);
}

int WebSocketClient::receive_close_status() {
  beast::flat_buffer buffer;
  beast::error_code error;
  impl_->ws.read(buffer, error);
  // A data message also ends the read, without error, and so gives -1; only the closed error
  // counts as a Close frame.
  if (error != websocket::error::closed) return -1;
  // A Close without a status leaves the code at zero, the value of kCloseWithoutStatus.
  return impl_->ws.reason().code;
}

json WebSocketClient::receive() {
  beast::flat_buffer buffer;
  beast::error_code error;
  impl_->ws.read(buffer, error);
  if (error) return json{{"closed", true}};
  auto message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  if (message.is_discarded()) return json{{"unreadable", beast::buffers_to_string(buffer.data())}};
  return message;
}

std::vector<json> WebSocketClient::receive_until(const std::string& type) {
  std::vector<json> messages;
  for (;;) {
    messages.push_back(receive());
    const json& last = messages.back();
    // Every read has the socket's timeout, so a silent server ends the loop through the closed
    // marker.
    if (last.contains("closed") || (last.is_object() && last.value("type", "") == type)) break;
  }
  return messages;
}

void WebSocketClient::close() {
  beast::error_code error;
  // Sends a normal close and reads until the server's Close; an error is ignored.
  impl_->ws.close(websocket::close_code::normal, error);
}

}  // namespace pellucor::test
