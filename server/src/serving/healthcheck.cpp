// The health-check client: one plain HTTP/1.1 request to /readyz over a fresh TCP connection, with
// a 2-second limit on connecting, writing and reading, and a look at the status line only. It
// runs as a command of its own, once, so it speaks through a blocking socket and poll(2).
#include "serving/healthcheck.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace pellucor::serving {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReadyRequest =
    "GET /readyz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
constexpr std::string_view kReadyAnswerStart = "HTTP/1.1 200 ";
constexpr auto kSocketTimeout = std::chrono::seconds(2);
// The texts the service's own network layer gives for these two ends of a step.
constexpr std::string_view kTimedOut = "The socket was closed due to a timeout";
constexpr std::string_view kEndOfFile = "End of file";

using Step = std::expected<void, std::string>;

std::unexpected<std::string> system_error(int code) {
  return std::unexpected(platform::os_error(code).message);
}

// Waits until `fd` is ready for `events` or the deadline passes.
Step wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(std::string(kTimedOut));
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return system_error(errno);
  }
}

Step connect_to(int fd, const sockaddr_storage& address, socklen_t length) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) return system_error(errno);
  if (auto ready = wait_ready(fd, POLLOUT, Clock::now() + kSocketTimeout); !ready) return ready;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return system_error(errno);
  if (error != 0) return system_error(error);
  return {};
}

Step send_all(int fd, std::string_view bytes) {
  const auto deadline = Clock::now() + kSocketTimeout;
  while (!bytes.empty()) {
    if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Fills `buffer` completely; an answer that ends sooner is an error.
Step receive_all(int fd, std::span<char> buffer) {
  const auto deadline = Clock::now() + kSocketTimeout;
  while (!buffer.empty()) {
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return ready;
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got == 0) return std::unexpected(std::string(kEndOfFile));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return system_error(errno);
    }
    buffer = buffer.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> healthcheck(std::string_view address) {
  const auto parsed = parse_socket_address(address);
  if (!parsed) return std::unexpected(std::string(kInvalidSocketAddress));
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (parsed->is_v6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(parsed->port);
    if (::inet_pton(AF_INET6, parsed->ip.c_str(), &v6.sin6_addr) != 1) {
      return std::unexpected(std::string(kInvalidSocketAddress));
    }
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(parsed->port);
    if (::inet_pton(AF_INET, parsed->ip.c_str(), &v4.sin_addr) != 1) {
      return std::unexpected(std::string(kInvalidSocketAddress));
    }
    length = sizeof v4;
  }

  const platform::UniqueFd socket(
      ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return system_error(errno);
  if (auto step = connect_to(socket.get(), storage, length); !step) return step;
  if (auto step = send_all(socket.get(), kReadyRequest); !step) return step;
  std::array<char, kReadyAnswerStart.size()> answer{};
  if (auto step = receive_all(socket.get(), answer); !step) return step;
  if (std::string_view(answer.data(), answer.size()) != kReadyAnswerStart) {
    return std::unexpected(std::string(kNotReady));
  }
  return {};
}

}  // namespace pellucor::serving
