// The healthcheck command against small listeners that answer as a test wants: the request it
// sends, the one answer that counts as ready, and the failures in the system's words.
#include "serving/healthcheck.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>
#include <thread>

#include "support/events.hpp"
#include "support/process.hpp"

namespace pellucor {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepts one connection, reads the request up to its blank line, answers `answer` and closes.
class OneShotResponder {
 public:
  // Binds to port 0 so the system picks a free port, then starts the one accepting thread at once,
  // so the listener is ready before the command connects.
  OneShotResponder(std::string answer, const char* ip = "127.0.0.1")
      : acceptor_(context_, {asio::ip::make_address(ip), 0}), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      boost::system::error_code error;
      tcp::socket socket(context_);
      // Returns without answering when the accept fails, so a responder that no command reached
      // still lets its thread end.
      acceptor_.accept(socket, error);
      if (error) return;
      // A read error is ignored: the answer is written whatever arrived, and `request_` keeps only
      // what was read.
      asio::read_until(socket, asio::dynamic_buffer(request_), "\r\n\r\n", error);
      asio::write(socket, asio::buffer(answer_), error);
      // Shutting down both directions ends the answer, so the command sees the end of the stream
      // right after the last byte.
      socket.shutdown(tcp::socket::shutdown_both, error);
    });
  }
  ~OneShotResponder() {
    boost::system::error_code error;
    acceptor_.close(error);
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Valid once the command has ended.
  [[nodiscard]] const std::string& request() {
    // Joining first means the thread has finished writing `request_` before it is read here.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::string answer_;
  std::string request_;
  std::thread thread_;
};

// Runs the real server executable, so each result carries the exit code and standard output of a
// separate process.
test::ProcessResult healthcheck(const std::string& address) {
  return test::run_server({"healthcheck", "--address", address});
}

std::string failure_message(const test::ProcessResult& result) {
  const auto event = test::find_event(result.out, "startup_failed");
  // Gives an empty string when there is no startup_failed event or it has no message, which the
  // callers then tell apart from a real message.
  return event ? event->fields.value("message", std::string{}) : std::string{};
}

TEST(HealthcheckTest, ReadyOnlyOnAnHttp11Status200) {
  struct Case {
    std::string answer;
    bool ready;
  };
  // An empty reason phrase still counts as ready; HTTP/1.0 and a four-digit status do not, so
  // readiness needs exactly the version HTTP/1.1 and the status 200.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 200 \r\n\r\n", true},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\n\r\n", false},
      {"HTTP/1.1 2000 OK\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    OneShotResponder responder(c.answer);
    const auto result = healthcheck("127.0.0.1:" + std::to_string(responder.port()));
    EXPECT_EQ(responder.request(),
              "GET /readyz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    if (c.ready) {
      EXPECT_EQ(result.exit_code, 0) << result.out;
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(failure_message(result), serving::kNotReady);
    }
  }
}

TEST(HealthcheckTest, SpeaksToIpv6Loopback) {
  boost::system::error_code error;
  asio::io_context context;
  tcp::acceptor probe(context);
  // Binds a throwaway listener to ::1 to learn whether IPv6 loopback exists, and skips the test
  // rather than failing when it does not.
  probe.open(tcp::v6(), error);
  if (!error) probe.bind({asio::ip::address_v6::loopback(), 0}, error);
  if (error) GTEST_SKIP() << "no IPv6 loopback on this machine";
  probe.close();
  OneShotResponder responder("HTTP/1.1 200 OK\r\n\r\n", "::1");
  // The IPv6 address goes in brackets, the only form the address parser takes with a port.
  const auto result = healthcheck("[::1]:" + std::to_string(responder.port()));
  EXPECT_EQ(result.exit_code, 0) << result.out;
}

TEST(HealthcheckTest, ReportsTheSystemErrorForAShortAnswerOrAClosedPort) {
  {
    // An answer cut off inside the status line must fail with a system error message, not with the
    // not-ready message.
    OneShotResponder responder("HTTP/1.1 2");
    const auto result = healthcheck("127.0.0.1:" + std::to_string(responder.port()));
    EXPECT_EQ(result.exit_code, 1);
    const auto message = failure_message(result);
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message, serving::kNotReady);
  }
  unsigned short closed_port = 0;
  {
    asio::io_context context;
    // The acceptor exists only within this block, so its port is free and unlistened once the
    // block ends, and the connection is refused.
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  const auto result = healthcheck("127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(failure_message(result), "Connection refused");
}

TEST(SocketAddressTest, AcceptsOnlyIpAddressesWithAPort) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Refused inputs include leading zeros, octets above 255, three-part addresses, signed or
  // out-of-range ports, zone ids, a bracketed IPv4 address and surrounding spaces.
  const Case cases[] = {
      {"127.0.0.1:8790", true},  {"0.0.0.0:0", true},        {"[::1]:65535", true},
      {"[::]:80", true},         {"127.0.0.1:65536", false}, {"127.0.0.1:", false},
      {"127.0.0.1", false},      {"localhost:80", false},    {"::1:80", false},
      {"[::1]80", false},        {"127.0.0.01:80", false},   {"127.0.0.256:80", false},
      {"127.0.1:80", false},     {"127.0.0.1:+80", false},   {"127.0.0.1:-1", false},
      {"[fe80::1%1]:80", false}, {"[127.0.0.1]:80", false},  {"", false},
      {" 127.0.0.1:80", false},  {"127.0.0.1:80 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serving::parse_socket_address(c.text).has_value(), c.valid) << c.text;
  }
  // The parsed IPv6 address has its brackets stripped and is marked as IPv6.
  const auto v6 = serving::parse_socket_address("[::1]:8790");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ip, "::1");
  EXPECT_TRUE(v6->is_v6);
  EXPECT_EQ(v6->port, 8790);
}

}  // namespace
}  // namespace pellucor
