// The WebSocket opening handshake as bytes on the wire: a real pellucor-server answered over a
// plain TCP socket, so every header of the 101 and everything after it is seen as sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "routes/engine/upgraded_stream.hpp"
#include "support/http.hpp"
#include "support/server.hpp"
#include "support/websocket.hpp"

namespace pellucor::test {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// The key and accept value of RFC 6455's own example, and a second pair.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
constexpr const char* kOtherKey = "ZGVmZ2hpamtsbW5vcHFycw==";
constexpr const char* kOtherAccept = "r0M5DfaPnHOVP7HKWNJ05xr2h2k=";

constexpr int kSlots = 3;
const std::string kRefusalBody = R"({"code":"invalid_request","message":"Malformed request"})";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct Head {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case, in order

  [[nodiscard]] std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& [field, value] : fields) {
      if (field == name) found.push_back(value);
    }
    return found;
  }
};

// One TCP connection that reads with a deadline, so a missing answer fails instead of hanging.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval timeout{8, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // The status line and header fields of the next answer; an empty status line when none came.
  Head read_head() {
    boost::system::error_code error;
    const std::size_t length = asio::read_until(socket_, input_, "\r\n\r\n", error);
    Head head;
    if (error) return head;
    std::string text(asio::buffers_begin(input_.data()),
                     asio::buffers_begin(input_.data()) + static_cast<std::ptrdiff_t>(length));
    input_.consume(length);
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find("\r\n", start);
      const std::string line = text.substr(start, end - start);
      start = end + 2;
      if (line.empty()) break;
      if (head.status_line.empty()) {
        head.status_line = line;
        continue;
      }
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      head.fields.emplace_back(lower(line.substr(0, colon)), value);
    }
    return head;
  }

  // Exactly `count` bytes, or fewer when the connection ends or stays silent.
  std::string read_bytes(std::size_t count) {
    boost::system::error_code error;
    if (input_.size() < count)
      asio::read(socket_, input_, asio::transfer_exactly(count - input_.size()), error);
    const std::size_t taken = std::min(count, input_.size());
    std::string bytes(asio::buffers_begin(input_.data()),
                      asio::buffers_begin(input_.data()) + static_cast<std::ptrdiff_t>(taken));
    input_.consume(taken);
    return bytes;
  }

  // Ends our side and returns whatever the server still sends until it closes.
  std::string finish() {
    boost::system::error_code error;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
    asio::read(socket_, input_, error);
    std::string rest(asio::buffers_begin(input_.data()), asio::buffers_end(input_.data()));
    input_.consume(input_.size());
    return rest;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  asio::streambuf input_;
};

// One server-to-client text frame (unmasked, short), as RFC 6455 lays it out.
std::string server_text_frame(const std::string& payload) {
  return std::string{'\x81', static_cast<char>(payload.size())} + payload;
}

// One client-to-server text frame, masked as a client must.
std::string client_text_frame(const std::string& payload) {
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame{'\x81', static_cast<char>(0x80 | payload.size())};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
  }
  return frame;
}

std::string upgrade_request(const std::vector<std::string>& fields,
                            const std::string& version = "HTTP/1.1") {
  std::string request = "GET /api/v1/socket " + version + "\r\n";
  for (const auto& field : fields) request += field + "\r\n";
  return request + "\r\n";
}

const std::string kHost = "Host: 127.0.0.1";
const std::string kOriginField = std::string("Origin: ") + kTestOrigin;
const std::string kConnection = "Connection: Upgrade";
const std::string kUpgrade = "Upgrade: websocket";
const std::string kKeyField = std::string("Sec-WebSocket-Key: ") + kKey;
const std::string kVersion = "Sec-WebSocket-Version: 13";

class UpgradeServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServerOptions options;
    options.edit_config = [](json& config) {
      config["limits"]["requests_per_minute"] = 10000;
      config["limits"]["authentication_timeout_seconds"] = 1;
      config["limits"]["max_connections"] = kSlots;
    };
    std::string error;
    server_ = RunningServer::start(std::move(options), &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() { delete server_; }

  static RunningServer* server_;
};
RunningServer* UpgradeServer::server_ = nullptr;

TEST_F(UpgradeServer, OneSwitchingProtocolsAnswerWithExactlyTheHandshakeAndGuardFields) {
  const std::string refusal =
      R"({"type":"error","code":"unauthorized","message":"Valid connection ticket required"})";
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    std::string accept;
  };
  const std::vector<Case> cases = {
      {"plain", {kHost, kOriginField, kConnection, kUpgrade, kKeyField, kVersion}, kAccept},
      {"tokens in other letter case among others",
       {kHost, kOriginField, "Connection: keep-alive, upgrade", "Upgrade: WebSocket",
        std::string("Sec-WebSocket-Key: ") + kOtherKey, kVersion},
       kOtherAccept},
      {"upgrade token in a second connection field",
       {kHost, kOriginField, "Connection: keep-alive", kConnection, kUpgrade, kKeyField, kVersion},
       kAccept},
      // Nothing is left to continue, so no interim "100 Continue" may precede the 101.
      {"expecting 100-continue",
       {kHost, kOriginField, kConnection, kUpgrade, kKeyField, kVersion, "Expect: 100-continue"},
       kAccept},
      // Neither is selected: the answer names no subprotocol and no extension.
      {"offering a subprotocol and compression",
       {kHost, kOriginField, kConnection, kUpgrade, kKeyField, kVersion,
        "Sec-WebSocket-Protocol: chat", "Sec-WebSocket-Extensions: permessage-deflate"},
       kAccept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_->port());
    connection.send(upgrade_request(c.fields));
    const Head head = connection.read_head();
    EXPECT_EQ(head.status_line, "HTTP/1.1 101 Switching Protocols");

    const std::map<std::string, std::string> fixed = {
        {"upgrade", "websocket"},
        {"connection", "Upgrade"},
        {"sec-websocket-accept", c.accept},
        {"access-control-allow-origin", kTestOrigin},
        {"vary", "Origin"},
        {"access-control-allow-methods", "GET, POST"},
        {"access-control-allow-headers", "Authorization, Content-Type, X-Pellucor-Protocol"},
        {"access-control-expose-headers",
         "Retry-After, X-Pellucor-Operations-Limit, X-Pellucor-Operations-Remaining, "
         "X-Pellucor-Operations-Reset-Ms, X-Pellucor-Engine-Busy"},
        {"x-pellucor-operations-limit", "10000"},
        {"x-pellucor-engine-busy", "0"},
        {"cache-control", "no-store"},
        {"x-content-type-options", "nosniff"},
    };
    const std::vector<std::string> counters = {"x-pellucor-operations-remaining",
                                               "x-pellucor-operations-reset-ms"};
    for (const auto& [name, value] : fixed) {
      EXPECT_EQ(head.values(name), std::vector<std::string>{value}) << name;
    }
    for (const auto& name : counters) {
      const auto values = head.values(name);
      ASSERT_EQ(values.size(), 1U) << name;
      EXPECT_EQ(values[0].find_first_not_of("0123456789"), std::string::npos) << values[0];
    }
    // The WebSocket layer would name itself and its version; no answer of the service does.
    EXPECT_TRUE(head.values("server").empty());
    EXPECT_EQ(head.fields.size(), fixed.size() + counters.size());
    for (const auto& [name, value] : head.fields) {
      EXPECT_TRUE(fixed.contains(name) || name == counters[0] || name == counters[1])
          << name << ": " << value;
    }

    // What follows the 101 is the WebSocket protocol itself: the client sends nothing, so the
    // authentication time limit passes and the refusal and a Close without status come.
    EXPECT_EQ(connection.read_bytes(2 + refusal.size()), server_text_frame(refusal));
    EXPECT_EQ(connection.read_bytes(2), std::string("\x88\x00", 2));
    EXPECT_EQ(connection.finish(), "");
  }
}

TEST_F(UpgradeServer, FrameSentWithTheRequestIsReadAfterThe101) {
  const std::string ticket = issue_socket_ticket(server_->port(), server_->owner_token());
  ASSERT_FALSE(ticket.empty());
  RawConnection connection(server_->port());
  connection.send(
      upgrade_request({kHost, kOriginField, kConnection, kUpgrade, kKeyField, kVersion}) +
      client_text_frame(json{{"type", "authenticate"}, {"ticket", ticket}}.dump()));
  EXPECT_EQ(connection.read_head().status_line, "HTTP/1.1 101 Switching Protocols");
  const std::string ready = R"({"type":"ready","protocol_version":"1"})";
  EXPECT_EQ(connection.read_bytes(2 + ready.size()), server_text_frame(ready));
}

TEST_F(UpgradeServer, BadHandshakesAreRefusedBeforeAny101) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    bool names_version = false;  // the refusal says which WebSocket version is spoken
  };
  const std::string bad = "HTTP/1.1 400 Bad Request";
  auto without = [](const std::string& left_out, std::vector<std::string> extra = {}) {
    std::vector<std::string> fields;
    for (const auto& field : {kHost, kOriginField, kConnection, kUpgrade, kKeyField, kVersion}) {
      if (field != left_out) fields.push_back(field);
    }
    fields.insert(fields.end(), extra.begin(), extra.end());
    return upgrade_request(fields);
  };
  auto with_key = [&](const std::string& key) {
    return without(kKeyField, {"Sec-WebSocket-Key: " + key});
  };
  auto with_version = [&](std::vector<std::string> versions) {
    return without(kVersion, std::move(versions));
  };
  const std::vector<Case> cases = {
      {"no connection field", without(kConnection), bad},
      {"connection without upgrade", without(kConnection, {"Connection: keep-alive"}), bad},
      {"no upgrade field", without(kUpgrade), bad},
      {"upgrade to another protocol", without(kUpgrade, {"Upgrade: h2c"}), bad},
      {"upgrade listing more than websocket", without(kUpgrade, {"Upgrade: websocket, h2c"}), bad},
      {"two upgrade fields", without({}, {kUpgrade}), bad},
      {"no key", without(kKeyField), bad},
      {"empty key", with_key(""), bad},
      {"key of 15 bytes", with_key("AAAAAAAAAAAAAAAAAAAA"), bad},
      {"key of 17 bytes", with_key("AAAAAAAAAAAAAAAAAAAAAAA="), bad},
      {"key without padding", with_key("dGhlIHNhbXBsZSBub25jZQ"), bad},
      {"key with a character outside base64", with_key("dGhlIHNhbXBsZSBub25j*Q=="), bad},
      {"key in the URL-safe alphabet", with_key("dGhlIHNhbXBsZSBub25j_Q=="), bad},
      {"key that is not base64 at all", with_key("the sample nonce"), bad},
      {"key longer than any accepted", with_key(std::string(64, 'A')), bad},
      {"two keys", without({}, {std::string("Sec-WebSocket-Key: ") + kOtherKey}), bad},
      {"no version", without(kVersion), bad, true},
      {"version 8", with_version({"Sec-WebSocket-Version: 8"}), bad, true},
      {"version list", with_version({"Sec-WebSocket-Version: 13, 8"}), bad, true},
      {"two version fields", with_version({kVersion, kVersion}), bad, true},
      {"no host", without(kHost), bad},
      {"two hosts", without({}, {"Host: 127.0.0.2"}), bad},
      {"HTTP/1.0",
       upgrade_request({kHost, kOriginField, kConnection, kUpgrade, kKeyField, kVersion},
                       "HTTP/1.0"),
       "HTTP/1.1 426 Upgrade Required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_->port());
    connection.send(c.request);
    const Head head = connection.read_head();
    EXPECT_EQ(head.status_line, c.status_line);
    const auto length = head.values("content-length");
    ASSERT_EQ(length.size(), 1U);
    const std::string body = connection.read_bytes(std::stoul(length[0]));
    if (c.status_line == bad) {
      EXPECT_EQ(head.values("content-type"), std::vector<std::string>{"application/json"});
      EXPECT_EQ(body, kRefusalBody);
    } else {
      EXPECT_EQ(body, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    EXPECT_EQ(head.values("sec-websocket-version"),
              c.names_version ? std::vector<std::string>{"13"} : std::vector<std::string>{});
    EXPECT_TRUE(head.values("sec-websocket-accept").empty());
    EXPECT_TRUE(head.values("upgrade").empty());
    // Nothing else follows: no 101 and no WebSocket frame.
    EXPECT_EQ(connection.finish(), "");
  }
  // No refusal kept a connection slot (a slot of an earlier test may still be on its way back).
  bool all_free = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!all_free && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::unique_ptr<WebSocketClient>> clients;
    all_free = true;
    for (int i = 0; i < kSlots && all_free; ++i) {
      clients.push_back(std::make_unique<WebSocketClient>());
      all_free = clients.back()->connect(server_->port());
    }
    if (!all_free) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(all_free);
}

// The head of the handshake answer leaves once it is whole, without its `Server` fields and
// with everything else as written: other fields whose names hold the word, and the body.
TEST(AnswerHead, LeavesWholeWithoutItsServerFields) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"one piece",
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nServer: Boost.Beast/345\r\n"
        "Connection: Upgrade\r\n\r\n"},
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
      {"pieces, a name in capitals, the word in the body",
       {"HTTP/1.1 400 Bad Request\r\nSERVER: x\r\n", "Content-Length: 7\r\n\r", "\nServer:"},
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 7\r\n\r\nServer:"},
      {"names that only hold the word",
       {"HTTP/1.1 101 X\r\nX-Server: a\r\nServer-Timing: b\r\nserver: c\r\n\r\n"},
       "HTTP/1.1 101 X\r\nX-Server: a\r\nServer-Timing: b\r\n\r\n"},
      {"no fields", {"HTTP/1.1 101 X\r\n\r\n"}, "HTTP/1.1 101 X\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i) {
      bytes += c.pieces[i];
      EXPECT_FALSE(engine::routes::finish_answer_head(bytes)) << i;
    }
    bytes += c.pieces.back();
    EXPECT_TRUE(engine::routes::finish_answer_head(bytes));
    EXPECT_EQ(bytes, c.sent);
  }
}

}  // namespace
}  // namespace pellucor::test
