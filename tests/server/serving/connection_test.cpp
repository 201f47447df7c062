// The HTTP server's own work below the layers, against the real pellucor-server on loopback:
// requests it cannot read are answered with a JSON error instead of a silent close, absolute-form
// targets are served by their path, idle connections make way when descriptors run short, and
// the memory that large bodies took goes back to the system.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/websocket.hpp"

namespace pellucor::test {
namespace {

using namespace std::chrono_literals;

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

RawAnswer parse_raw_answer(const std::string& bytes) {
  RawAnswer answer;
  const auto end = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
  answer.status = std::stoi(bytes.substr(9, 3));
  answer.head = bytes.substr(0, end + 2);
  answer.body = bytes.substr(end + 4);
  return answer;
}

std::string error_body(std::string_view code, std::string_view message) {
  return R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"("})";
}

bool still_serving(RunningServer& server) {
  return !server.wait_for_exit(0ms) && http_get(server.port(), "/healthz").status == 200;
}

TEST(UnreadableRequests, AreAnsweredWithAJsonErrorBeforeTheConnectionCloses) {
  auto server = RunningServer::start();
  ASSERT_TRUE(server);
  const std::string malformed = error_body("invalid_request", "Malformed request");
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST /api/v1/engines HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"request line without target and version", "BAD\r\n\r\n", 400, malformed},
      {"HTTP/0.9 request", "GET /healthz\r\n", 400, malformed},
      {"unknown version", "GET /healthz HTTP/3.7\r\nHost: x\r\n\r\n", 400, malformed},
      {"line feeds only", "GET /healthz HTTP/1.1\nHost: x\n\n", 400, malformed},
      // Beast waits for CRLF CRLF here: only the bare line feed tells that none will come.
      {"header lines ending in line feeds", head + "Accept: */*\n\n", 400, malformed},
      {"header field without colon", head + "Accept\r\n\r\n", 400, malformed},
      {"HTTP/1.1 request without Host", "GET /healthz HTTP/1.1\r\n\r\n", 400, malformed},
      {"two Host fields", head + "Host: y\r\n\r\n", 400, malformed},
      {"two Host fields in HTTP/1.0", "GET /healthz HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", 400,
       malformed},
      {"Host naming a user", "GET /healthz HTTP/1.1\r\nHost: user@x\r\n\r\n", 400, malformed},
      {"Host that is no host name", "GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n", 400, malformed},
      {"conflicting lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       malformed},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400, malformed},
      {"length then chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, malformed},
      {"chunked then length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, malformed},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400,
       malformed},
      {"compressed and chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       error_body("unsupported_transfer_coding", "Transfer coding is not supported")},
      {"compressed with a length", post + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       501, error_body("unsupported_transfer_coding", "Transfer coding is not supported")},
      {"9 KB header block", head + "X-Filler: " + std::string(9 * 1024, 'a') + "\r\n\r\n", 431,
       error_body("invalid_request", "Request header is too large")},
      // More than the server reads at once: the rest is still arriving when it answers.
      {"256 KB header block", head + "X-Filler: " + std::string(256 * 1024, 'a') + "\r\n\r\n", 431,
       error_body("invalid_request", "Request header is too large")},
      {"9 KB target",
       "GET /api/v1/archive/explorer?fen=" + std::string(9 * 1024, 'p') +
           " HTTP/1.1\r\nHost: x\r\n\r\n",
       414, error_body("invalid_request", "Request target is too long")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = parse_raw_answer(raw_exchange(server->port(), c.bytes));
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_NE(answer.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
        << answer.head;
    EXPECT_NE(answer.head.find("\r\nConnection: close\r\n"), std::string::npos) << answer.head;
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_TRUE(still_serving(*server));
}

// The request line and the header fields, with their line ends and the empty line after them,
// may hold 8 KiB together, however the client's bytes arrive: a header of many small fields
// (which the server reads in more than one part) counts whole, as one long field does. Past the
// limit, 414 says that the request line itself did not end within it and 431 that it did and the
// fields took the rest, whatever the line's length.
TEST(UnreadableRequests, TheWholeHeaderMayHoldEightKiB) {
  auto server = RunningServer::start();
  ASSERT_TRUE(server);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::string plain_line = "GET /healthz HTTP/1.1\r\n";
  // The target of a request line of `line` bytes with its line end: /healthz with a query.
  const auto target_of = [&](std::size_t line) {
    const std::string around = "GET  HTTP/1.1\r\n";
    const std::string path = "/healthz?q=";
    if (line == 0) return std::string("/healthz");
    return path + std::string(line - around.size() - path.size(), 'q');
  };
  // What curl sends around the fields it is given, its own User-Agent and Accept left out, with
  // fields "X-Filler-1001: aaa…" of 100 bytes each with their line end, the last one taking what
  // is left, until the header holds `bytes`.
  const auto curl_with_header_of = [&](std::size_t line, std::size_t bytes) {
    const std::string target = target_of(line);
    const std::size_t around = ("GET " + target + " HTTP/1.1\r\n" + host + "\r\n").size();
    std::vector<std::string> args = {"-s", "-o", "/dev/null",   "-w", "%{http_code}", "--max-time",
                                     "30", "-H", "User-Agent:", "-H", "Accept:"};
    std::size_t left = bytes - around;
    for (int field = 1; left > 0; ++field) {
      const std::size_t size = left > 150 ? 100 : left;
      const std::string name = "X-Filler-" + std::to_string(1000 + field);
      const std::size_t overhead = name.size() + std::string(": \r\n").size();
      args.push_back("-H");
      args.push_back(name + ": " + std::string(size - overhead, 'a'));
      left -= size;
    }
    args.push_back("http://127.0.0.1:" + std::to_string(server->port()) + target);
    return run_process("/usr/bin/curl", args);
  };
  struct Case {
    const char* name;
    std::size_t line;  // the request line with its line end; 0: GET /healthz alone
    std::size_t bytes;
    const char* status;
  };
  const Case cases[] = {
      {"just under the limit", 0, 8191, "200"},
      {"at the limit", 0, 8192, "200"},
      {"just over the limit", 0, 8193, "431"},
      {"a hundred fields of 100 bytes", 0, plain_line.size() + host.size() + 2 + 100 * 100, "431"},
      {"a line of 6,024 bytes at the limit", 6024, 8192, "200"},
      {"a line of 6,024 bytes with 2,247 bytes of fields", 6024, 8271, "431"},
      {"a line of 3,024 bytes with 5,247 bytes of fields", 3024, 8271, "431"},
      // The server's first read takes 4,096 bytes: a line that ends in it, and one that does not.
      {"a line of 4,096 bytes over the limit", 4096, 8193, "431"},
      {"a line of 4,097 bytes over the limit", 4097, 8193, "431"},
      {"a line that ends on the limit's last byte", 8192, 8300, "431"},
      {"a line one byte longer than the limit", 8193, 8300, "414"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto curl = curl_with_header_of(c.line, c.bytes);
    EXPECT_EQ(curl.out, c.status) << curl.err;
  }
  EXPECT_TRUE(still_serving(*server));
}

TEST(UnreadableRequests, AbsoluteFormsAndEveryHostFormAreServed) {
  auto server = RunningServer::start();
  ASSERT_TRUE(server);
  const auto health = parse_raw_answer(raw_exchange(
      server->port(),
      "GET http://127.0.0.1/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(health.status, 200) << health.head;
  EXPECT_EQ(health.body, R"({"status":"ok"})");

  // Guarded routes see the path and the query; the authority plays no part.
  const auto headers = guarded_headers(server->owner_token());
  HttpRequest request;
  request.target = "HTTP://example.org:9/api/v1/engines";
  request.headers = headers;
  const auto engines = http_request(server->port(), request);
  EXPECT_EQ(engines.status, 200) << engines.body;
  EXPECT_EQ(engines.body, "[]");
  request.target = "https://example.org/api/v1/nothing?x=1";
  const auto unknown = http_request(server->port(), request);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_body("not_found", "Unknown endpoint"));

  // Every host form is served, and so is an HTTP/1.0 request that names none.
  for (const std::string host : {"Host: [::1]:8790\r\n", "Host: localhost\r\n", "Host:\r\n"}) {
    const auto answer = parse_raw_answer(raw_exchange(
        server->port(), "GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
    EXPECT_EQ(answer.status, 200) << host;
  }
  const auto without_host =
      parse_raw_answer(raw_exchange(server->port(), "GET /healthz HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(without_host.status, 200) << without_host.head;

  // An empty line before the request line is ignored rather than refused.
  const auto after_empty_line = parse_raw_answer(raw_exchange(
      server->port(), "\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(after_empty_line.status, 200) << after_empty_line.head;
  EXPECT_TRUE(still_serving(*server));
}

TEST(ChunkedBodies, FramingCostsNoMoreThanTheLimitAndBareLineFeedsFailAtOnce) {
  // A deadline far beyond the exchanges' own time-out, so that no answer below is the 408.
  ServerOptions options;
  options.edit_config = [](nlohmann::json& config) {
    config["limits"]["request_timeout_seconds"] = 300;
  };
  auto server = RunningServer::start(options);
  ASSERT_TRUE(server);
  std::string head =
      "Host: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n";
  for (const auto& [name, value] : guarded_headers(server->owner_token())) {
    head += name + ": " + value + "\r\n";
  }
  const std::string archive = "POST /api/v1/archive/import HTTP/1.1\r\n" + head + "\r\n";
  const std::string update = "POST /api/v1/updates/check HTTP/1.1\r\n" + head + "\r\n";
  const std::string too_large =
      error_body("request_too_large", "Request body exceeds the limit or could not be read");
  const std::string endless(256 * 1024, 'e');
  std::string many_extensions;  // 5 data bytes after 5,000 bytes of extensions, limit 4,096
  for (int i = 0; i < 5; ++i) many_extensions += "1;" + std::string(1000, 'e') + "\r\n{\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"chunk extension without end", archive + "1;" + endless, 413},
      {"trailer without end", archive + "2\r\n{}\r\n0\r\nX-Filler: " + endless, 413},
      {"extensions beyond the limit", update + many_extensions + "0\r\n\r\n", 413},
      {"chunk size line ending in a bare line feed", archive + "2\n{}\r\n0\r\n\r\n", 413},
      {"trailer ending in bare line feeds", archive + "2\r\n{}\r\n0\r\nX-Trailer: 1\n\n", 413},
      // Framing within its bounds reaches the handler (no update can be checked here).
      {"extension and trailer", update + "2;name=\"value\"\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n",
       409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = parse_raw_answer(raw_exchange(server->port(), c.bytes, 30s));
    EXPECT_EQ(answer.status, c.status) << answer.head;
    if (c.status == 413) {
      EXPECT_EQ(answer.body, too_large);
    }
  }
  EXPECT_TRUE(still_serving(*server));
}

// Whether the other side has ended the stream; what it sent before is read and dropped.
bool closed_by_peer(boost::asio::ip::tcp::socket& socket) {
  socket.non_blocking(true);
  char bytes[256];
  for (;;) {
    boost::system::error_code error;
    socket.read_some(boost::asio::buffer(bytes), error);
    if (error == boost::asio::error::eof || error == boost::asio::error::connection_reset) {
      return true;
    }
    if (error) return false;
  }
}

using Sockets = std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>>;

// The real server in `dir` under a hard limit of `descriptors` open descriptors, which it cannot
// raise (util-linux's prlimit).
std::unique_ptr<RunningServer> start_with_descriptor_limit(const TempDir& dir, int descriptors) {
  const std::filesystem::path prlimit = "/usr/bin/prlimit";
  EXPECT_TRUE(std::filesystem::exists(prlimit)) << "util-linux's prlimit is needed";
  ServerOptions options;
  options.exe = prlimit;
  options.args = {"--nofile=" + std::to_string(descriptors) + ":" + std::to_string(descriptors),
                  server_exe().string(), "serve", "--data-dir", dir.path().string()};
  std::string error;
  auto server = RunningServer::start(options, &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// `count` keep-alive connections that have been answered and now wait for another request.
Sockets answered_connections(boost::asio::io_context& io, unsigned short port, int count) {
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  Sockets sockets;
  for (int i = 0; i < count; ++i) {
    auto socket = std::make_unique<boost::asio::ip::tcp::socket>(io);
    socket->connect(endpoint);
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(*socket, boost::asio::buffer(request));
    std::string answer(128, '\0');
    boost::system::error_code read_error;
    socket->read_some(boost::asio::buffer(answer), read_error);
    EXPECT_FALSE(read_error) << i;
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

// Connects `count` more clients that send nothing.
void add_silent_connections(boost::asio::io_context& io, unsigned short port, int count,
                            Sockets& sockets) {
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < count; ++i) {
    auto socket = std::make_unique<boost::asio::ip::tcp::socket>(io);
    socket->connect(endpoint);
    sockets.push_back(std::move(socket));
  }
}

TEST(DescriptorShortage, IdleConnectionsMakeWayForANewRequest) {
  TempDir dir("descriptors");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  auto server = start_with_descriptor_limit(dir, 256);
  ASSERT_TRUE(server);
  boost::asio::io_context io;
  Sockets answered = answered_connections(io, server->port(), 4);
  // Then more connections that send nothing than the server has descriptors: without room made
  // for it, the next client waits in the listen queue until idle connections time out (30 s).
  Sockets silent;
  add_silent_connections(io, server->port(), 320, silent);

  // The deadline is below the idle limit, so that only the room made answers in time.
  for (int attempt = 0; attempt < 3; ++attempt) {
    HttpRequest request;
    request.target = "/healthz";
    request.timeout = 20s;
    const auto response = http_request(server->port(), request);
    EXPECT_EQ(response.status, 200) << response.error;
  }
  // The answered connections waited longest, and give way before any later one. A session
  // counts as waiting once its answer has been written, which on a busy machine may come after
  // some of the silent connections have begun to wait: more are opened, and so more give way,
  // until the answered ones have.
  const bool answered_closed = wait_until([&] {
    bool all = true;
    for (auto& socket : answered) all = closed_by_peer(*socket) && all;
    if (!all) add_silent_connections(io, server->port(), 8, silent);
    return all;
  });
  EXPECT_TRUE(answered_closed);
  EXPECT_FALSE(closed_by_peer(*silent.back()));
  EXPECT_FALSE(server->wait_for_exit(0ms));
  const auto stopped = server->stop();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
}

// Engines hold pipes and a pidfd besides their connection. With the descriptors filled by idle
// connections, each engine that starts makes idle connections give way, counted at its weight
// and, when a start still finds no descriptor, by relief and a second try.
TEST(DescriptorShortage, EnginesStartWhileIdleConnectionsFillTheDescriptors) {
  constexpr int kEngines = 12;
  TempDir dir("descriptors");
  ASSERT_TRUE(prepare_data_directory(dir.path(), [&](nlohmann::json& config) {
    config["limits"]["requests_per_minute"] = 10000;
    config["limits"]["max_connections"] = kEngines;
    config["engine_limits"]["max_processes"] = kEngines;
    config["engine_limits"]["handshake_ms"] = 10000;
    config["engines"] = nlohmann::json::array(
        {{{"id", "sf"}, {"label", "Stockfish"}, {"executable", "/usr/games/stockfish"}}});
  }));
  // 128 descriptors, of which the server gives 64 to connections; the rest is taken by the
  // service itself and falls short of twelve engines' pipes.
  auto server = start_with_descriptor_limit(dir, 128);
  ASSERT_TRUE(server);
  boost::asio::io_context io;
  Sockets idle = answered_connections(io, server->port(), 70);

  std::vector<std::unique_ptr<WebSocketClient>> sessions;
  for (int i = 0; i < kEngines; ++i) {
    SCOPED_TRACE(i);
    const std::string ticket = issue_socket_ticket(server->port(), server->owner_token());
    auto client = std::make_unique<WebSocketClient>();
    ASSERT_TRUE(client->connect(server->port())) << client->http_status();
    ASSERT_TRUE(client->authenticate(ticket));
    client->send({{"type", "open_engine"}, {"request_id", "o"}, {"engine_id", "sf"}});
    const auto opened = client->receive();
    EXPECT_EQ(opened.value("type", ""), "engine_opened") << opened.dump();
    sessions.push_back(std::move(client));
  }
  // The connections that waited longest made the room.
  EXPECT_TRUE(wait_until([&] { return closed_by_peer(*idle[0]); }));
  EXPECT_TRUE(still_serving(*server));
  sessions.clear();
  const auto stopped = server->stop();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
}

TEST(LargeBodies, MemoryGoesBackToTheSystemAfterwards) {
#if defined(__SANITIZE_ADDRESS__)
  // The server is instrumented too, and AddressSanitizer's allocator holds freed memory in its
  // quarantine instead of giving it back: there is nothing to measure.
  GTEST_SKIP() << "resident memory is not measurable under AddressSanitizer";
#endif
  auto server = RunningServer::start();
  ASSERT_TRUE(server);
  HttpRequest request;
  request.method = "POST";
  request.target = "/api/v1/archive/restore";
  request.headers = guarded_headers(server->owner_token());
  request.headers.emplace_back("Content-Type", "application/json");
  request.timeout = 120s;
  // Exactly the archive body limit, and valid JSON, so that the whole body is read and parsed
  // before the restore refuses it.
  request.body = "{}";
  const auto warm_up = http_request(server->port(), request);
  ASSERT_GE(warm_up.status, 400) << warm_up.error;
  const std::uint64_t idle = resident_bytes(server->pid());
  ASSERT_GT(idle, 0u);

  request.body = '"' + std::string(16 * 1024 * 1024 - 2, 'a') + '"';
  // Several at once, as each worker thread then frees into a malloc arena of its own.
  std::vector<std::future<int>> clients;
  for (int client = 0; client < 4; ++client) {
    clients.push_back(std::async(std::launch::async, [&] {
      int status = 0;
      for (int i = 0; i < 3; ++i) {
        const auto response = http_request(server->port(), request);
        if (response.status == 0 || response.status == 413) return response.status;
        status = response.status;
      }
      return status;
    }));
  }
  for (auto& client : clients) EXPECT_GE(client.get(), 400);

  std::uint64_t now = 0;
  EXPECT_TRUE(wait_until([&] {
    now = resident_bytes(server->pid());
    return now <= 2 * idle;
  })) << "idle "
      << idle << " bytes, now " << now;
  EXPECT_TRUE(still_serving(*server));
}

}  // namespace
}  // namespace pellucor::test
