// A blocking HTTP/1.1 client for tests on plain loopback sockets: one request per connection, to
// 127.0.0.1, under one deadline for connecting, sending and reading. Tests only need the bytes
// and a small parser of the answer, so no HTTP library is compiled in.
#include "support/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pellucor::test {
namespace {

// Far above any answer a test reads, but a stream that never ends fails instead of filling
// memory.
constexpr std::size_t kBodyLimit = std::size_t{1} << 30;

using Clock = std::chrono::steady_clock;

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

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A socket that is closed when it goes away.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events`; false at the deadline or on a poll error.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd watch{fd, events, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// A non-blocking socket connected to 127.0.0.1:`port`, or -1 with the reason in `error`.
int connect_loopback(unsigned short port, Clock::time_point deadline, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      error = std::strerror(errno);
      ::close(fd);
      return -1;
    }
    if (!wait_ready(fd, POLLOUT, deadline)) {
      error = "Connection timed out";
      ::close(fd);
      return -1;
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) {
      error = std::strerror(failure);
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Sends all of `bytes`; false (with the reason) on an error or at the deadline.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline, std::string& error) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_ready(fd, POLLOUT, deadline)) {
        error = "Sending timed out";
        return false;
      }
    } else {
      error = std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Reads into `answer` until the peer closes or `complete` says the answer is whole (true), or a
// read error, the deadline or the size limit (false, with the reason).
bool read_answer(int fd, std::string& answer, Clock::time_point deadline,
                 bool (*complete)(const std::string&), std::string& error) {
  char chunk[16384];
  for (;;) {
    if (complete != nullptr && complete(answer)) return true;
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      answer.append(chunk, static_cast<std::size_t>(got));
      if (answer.size() > kBodyLimit) {
        error = "Answer exceeds the test client's limit";
        return false;
      }
    } else if (got == 0) {
      return true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!wait_ready(fd, POLLIN, deadline)) {
        error = "Reading timed out";
        return false;
      }
    } else {
      error = std::strerror(errno);
      return false;
    }
  }
}

// The value of the first header `name` in `head` (the lines after the status line), if any.
std::optional<std::string_view> header_in(std::string_view head, std::string_view name) {
  std::size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos) {
    line_start += 2;
    const auto line_end = std::min(head.find("\r\n", line_start), head.size());
    const auto line = head.substr(line_start, line_end - line_start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      return trimmed(line.substr(colon + 1));
    }
    line_start = line_end == head.size() ? std::string_view::npos : line_end;
  }
  return std::nullopt;
}

bool is_chunked(std::string_view head) {
  const auto encoding = header_in(head, "transfer-encoding");
  if (!encoding) return false;
  std::string lower(*encoding);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("chunked") != std::string::npos;
}

// The body of a chunked answer that starts at `at`; std::nullopt while it is incomplete or
// when it is malformed.
std::optional<std::string> dechunked(const std::string& answer, std::size_t at) {
  std::string body;
  for (;;) {
    const auto size_end = answer.find("\r\n", at);
    if (size_end == std::string::npos) return std::nullopt;
    std::size_t size = 0;
    try {
      size = std::stoull(answer.substr(at, size_end - at), nullptr, 16);
    } catch (...) {
      return std::nullopt;
    }
    at = size_end + 2;
    if (size == 0) {
      // Trailer fields, then the empty line that ends the message.
      for (;;) {
        const auto line_end = answer.find("\r\n", at);
        if (line_end == std::string::npos) return std::nullopt;
        if (line_end == at) return body;
        at = line_end + 2;
      }
    }
    if (answer.size() < at + size + 2) return std::nullopt;
    body.append(answer, at, size);
    at += size + 2;
  }
}

// Whether `answer` holds one whole HTTP response (see raw_response).
bool complete_response(const std::string& answer) {
  const auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::string_view head(answer.data(), head_end);
  if (head.starts_with("HTTP/1.1 101") || head.starts_with("HTTP/1.0 101")) return true;
  if (const auto length = header_in(head, "content-length")) {
    try {
      return answer.size() - (head_end + 4) >= std::stoull(std::string(*length));
    } catch (...) {
      return false;
    }
  }
  if (is_chunked(head)) return dechunked(answer, head_end + 4).has_value();
  return false;  // the body runs until the server closes
}

// Fills `response` from the bytes of a whole answer; false (with the reason) when they are not
// an HTTP/1.x response.
bool parse_response(const std::string& answer, HttpResponse& response) {
  const auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    response.error = answer.empty() ? "No answer" : "Incomplete answer head";
    return false;
  }
  const std::string_view head(answer.data(), head_end);
  const auto status_end = std::min(head.find("\r\n"), head.size());
  const std::string_view status_line = head.substr(0, status_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    response.error = "Bad status line";
    return false;
  }
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(status_line[i]))) {
      response.error = "Bad status line";
      return false;
    }
    status = status * 10 + (status_line[i] - '0');
  }
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t line_start = status_end;
  while (line_start < head.size()) {
    line_start += 2;
    const auto line_end = std::min(head.find("\r\n", line_start), head.size());
    const auto line = head.substr(line_start, line_end - line_start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      response.error = "Bad header line";
      return false;
    }
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trimmed(line.substr(colon + 1))));
    line_start = line_end;
  }
  std::string body;
  const std::size_t body_start = head_end + 4;
  if (is_chunked(head)) {
    auto decoded = dechunked(answer, body_start);
    if (!decoded) {
      response.error = "Incomplete chunked body";
      return false;
    }
    body = std::move(*decoded);
  } else if (const auto length = header_in(head, "content-length")) {
    std::size_t size = 0;
    try {
      size = std::stoull(std::string(*length));
    } catch (...) {
      response.error = "Bad Content-Length";
      return false;
    }
    if (answer.size() - body_start < size) {
      response.error = "Incomplete body";
      return false;
    }
    body = answer.substr(body_start, size);
  } else {
    body = answer.substr(body_start);
  }
  response.status = status;
  response.reason = std::string(trimmed(status_line.substr(12)));
  response.headers = std::move(headers);
  response.body = std::move(body);
  return true;
}

// The request's bytes: the caller's headers in their order, then Host (unless given),
// "Connection: close" and the body's length.
std::string request_bytes(unsigned short port, const HttpRequest& request) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "host")) has_host = true;
    out += name + ": " + value + "\r\n";
  }
  if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  out += "Connection: close\r\n";
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += request.body;
  return out;
}

// Connects, sends `bytes` and reads the answer as read_answer does; whatever came.
std::string exchange_raw(unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds timeout, bool (*complete)(const std::string&)) {
  const auto deadline = Clock::now() + timeout;
  std::string error;
  const Socket socket(connect_loopback(port, deadline, error));
  std::string answer;
  if (socket.fd() < 0 || !send_all(socket.fd(), bytes, deadline, error)) return answer;
  (void)read_answer(socket.fd(), answer, deadline, complete, error);
  return answer;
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
  const auto deadline = Clock::now() + request.timeout;
  const Socket socket(connect_loopback(port, deadline, response.error));
  if (socket.fd() < 0) return response;
  if (!send_all(socket.fd(), request_bytes(port, request), deadline, response.error)) {
    return response;
  }
  std::string answer;
  if (!read_answer(socket.fd(), answer, deadline, &complete_response, response.error)) {
    return response;
  }
  (void)parse_response(answer, response);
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
  return exchange_raw(port, bytes, timeout, nullptr);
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
  return exchange_raw(port, bytes, timeout, &complete_response);
}

}  // namespace pellucor::test
