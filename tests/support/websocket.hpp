// A small blocking WebSocket client for integration tests against 127.0.0.1 (the engine road at
// /api/v1/socket), and the ticket request that opens it. Beast stays in the .cpp file.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/wait.hpp"

namespace pellucor::test {

// What `receive_close_status` gives for a Close frame that carries no status code.
inline constexpr int kCloseWithoutStatus = 0;

// POST /api/v1/tickets with the owner credential; the ticket, or "" (and a test failure).
[[nodiscard]] std::string issue_socket_ticket(unsigned short port, const std::string& owner_token,
                                              const std::string& origin = kTestOrigin);

class WebSocketClient {
 public:
  WebSocketClient();
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Upgrades `target` on 127.0.0.1:`port` with that Origin; false when the server refuses
  // (http_status() then holds its status) or the connection fails. A read that gets nothing
  // within `read_timeout` ends the connection.
  [[nodiscard]] bool connect(unsigned short port, const std::string& origin = kTestOrigin,
                             const std::string& target = "/api/v1/socket",
                             std::chrono::seconds read_timeout =
                                 std::chrono::duration_cast<std::chrono::seconds>(kWaitDeadline));
  [[nodiscard]] unsigned http_status() const;

  // Sends {"type":"authenticate","ticket":...}; true when the answer is the "ready" message.
  [[nodiscard]] bool authenticate(const std::string& ticket);

  void send(const nlohmann::json& message);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void send_ping();  // a Ping control frame without payload
  // Sends `text` as one text message cut into frames of the given sizes (which add up to it).
  void send_fragments(const std::string& text, const std::vector<std::size_t>& sizes);
  // The next message; {"closed": true} when the server closed or nothing came in time.
  [[nodiscard]] nlohmann::json receive();
  // Messages until one of `type` arrives (returned last) or the connection ends.
  [[nodiscard]] std::vector<nlohmann::json> receive_until(const std::string& type);
  // The status code of the Close frame that comes next from the server (kCloseWithoutStatus for
  // a Close without one); -1 when something else comes.
  [[nodiscard]] int receive_close_status();
  // Sends a close frame and waits for the server's.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellucor::test
