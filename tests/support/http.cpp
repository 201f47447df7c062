// A blocking HTTP/1.1 client on Boost.Beast for tests: one request per connection, to 127.0.0.1.
#include "support/http.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fstream>
#include <sstream>

namespace pellucor::test {
namespace {

constexpr std::uint64_t kBodyLimit = std::uint64_t{1} << 30;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

tcp::endpoint loopback(unsigned short port) {
  return {asio::ip::make_address_v4("127.0.0.1"), port};
}

asio::awaitable<void> exchange(unsigned short port, const HttpRequest& request,
                               HttpResponse& response) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(request.timeout);
  auto [connect_error] =
      co_await stream.async_connect(loopback(port), asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    response.error = connect_error.message();
    co_return;
  }
  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  bool has_host = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "host")) has_host = true;
    message.insert(name, value);
  }
  if (!has_host) message.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  message.set(http::field::connection, "close");
  message.body() = request.body;
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    message.prepare_payload();
  }
  auto [write_error, written] =
      co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error) {
    response.error = write_error.message();
    co_return;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Far above any answer a test reads, but a stream that never ends fails instead of filling
  // memory.
  parser.body_limit(kBodyLimit);
  auto [read_error, read] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (read_error) {
    response.error = read_error.message();
    co_return;
  }
  const auto& answer = parser.get();
  response.status = static_cast<int>(answer.result_int());
  response.reason = std::string(answer.reason());
  for (const auto& field : answer) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = answer.body();
}

// Whether `answer` holds one whole HTTP response (see raw_response).
bool complete_response(const std::string& answer) {
  const auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::size_t body_start = head_end + 4;
  const std::string_view head(answer.data(), head_end);
  if (head.starts_with("HTTP/1.1 101") || head.starts_with("HTTP/1.0 101")) return true;
  std::size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos) {
    line_start += 2;
    const auto line_end = std::min(head.find("\r\n", line_start), head.size());
    const auto line = head.substr(line_start, line_end - line_start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const auto name = line.substr(0, colon);
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (iequals(name, "content-length")) {
        return answer.size() - body_start >= std::stoull(std::string(value));
      }
      if (iequals(name, "transfer-encoding") && value.find("chunked") != std::string_view::npos) {
        return answer.find("\r\n0\r\n\r\n", head_end) != std::string::npos;
      }
    }
    line_start = line_end == head.size() ? std::string_view::npos : line_end;
  }
  return false;  // the body runs until the server closes
}

// Reads until the server closes, the time-out, or `complete` says the answer is whole.
asio::awaitable<void> raw(unsigned short port, const std::string& bytes,
                          std::chrono::milliseconds timeout, std::string& answer,
                          bool (*complete)(const std::string&)) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  auto [connect_error] =
      co_await stream.async_connect(loopback(port), asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return;
  auto [write_error, written] =
      co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error) co_return;
  char chunk[16384];
  for (;;) {
    auto [read_error, n] =
        co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    answer.append(chunk, n);
    if (read_error || (complete != nullptr && complete(answer))) co_return;
  }
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

HttpResponse http_request(unsigned short port, const HttpRequest& request) {
  HttpResponse response;
  asio::io_context context;
  asio::co_spawn(context, exchange(port, request, response), [&](std::exception_ptr error) {
    if (error && response.error.empty()) response.error = "client failed";
  });
  context.run();
  return response;
}

std::vector<std::pair<std::string, std::string>> guarded_headers(const std::string& owner_token,
                                                                 const std::string& origin) {
  return {
      {"Origin", origin}, {"X-Pellucor-Protocol", "1"}, {"Authorization", "Bearer " + owner_token}};
}

HttpResponse http_get(unsigned short port, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest request;
  request.target = target;
  request.headers = std::move(headers);
  return http_request(port, request);
}

std::string raw_exchange(unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds timeout) {
  std::string answer;
  asio::io_context context;
  asio::co_spawn(context, raw(port, bytes, timeout, answer, nullptr), asio::detached);
  context.run();
  return answer;
}

bool server_has_read(unsigned short server_port, unsigned short client_port) {
  // Lines of /proc/net/tcp: "sl local_address rem_address st tx_queue:rx_queue ...", with
  // addresses as hexadecimal "IP:PORT".
  const auto port_of = [](const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? 0UL : std::stoul(address.substr(colon + 1), nullptr, 16);
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      if (port_of(local) != server_port || port_of(remote) != client_port) continue;
      const auto colon = queues.find(':');
      return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
    }
  }
  return false;
}

std::string raw_response(unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds timeout) {
  std::string answer;
  asio::io_context context;
  asio::co_spawn(context, raw(port, bytes, timeout, answer, &complete_response), asio::detached);
  context.run();
  return answer;
}

}  // namespace pellucor::test
