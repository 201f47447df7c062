// The HTTP/1.1 server: one accept loop, one task per connection with keep-alive, the peer
// address on every request, header-read and idle limits, the HTTP/2 preface refused without an
// answer, a JSON error answer to every request that cannot be read, idle connections given up
// when descriptors run short (for the accept, and for any other path of the service through
// the process's relief, platform/descriptors.hpp), and a graceful end once the shutdown watch is
// set (no new connections, requests in progress finish, idle connections close, the run ends
// when no connection is left).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "async/shutdown_watch.hpp"
#include "platform/memory_release.hpp"
#include "serving/build_router.hpp"
#include "serving/connection_set.hpp"

namespace pellucor::serving {

struct ConnectionLimits {
  // A keep-alive connection that sends nothing for this long is closed.
  std::chrono::seconds idle{30};
  // Once its first byte has arrived, a request's header must be complete within this time.
  std::chrono::seconds header{10};
  // Writing one answer may take at most this long (a client that never reads is dropped).
  std::chrono::seconds write{30};
  // Above this many open connections, less the descriptors that child processes hold (an engine
  // holds five besides its connection), connections waiting for their next request are closed,
  // the longest waiting first, so that the descriptors left serve new requests and the rest of
  // the service (archive files, engine pipes, downloads).
  std::size_t max_open_connections = std::numeric_limits<std::size_t>::max();
};

// How many connections to keep open under a limit of `descriptor_limit` open descriptors: the
// limit less a reserve for everything else the service opens.
[[nodiscard]] std::size_t connections_for_descriptors(std::uint64_t descriptor_limit);

// Where an upgraded connection goes on to run; none: it stays where its HTTP requests ran.
using UpgradeExecutor = std::function<boost::asio::any_io_executor()>;

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // `memory_release`, when given, is asked for a release after every exchange with a large
  // body or answer.
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, Service service,
             std::shared_ptr<async::ShutdownWatch> shutdown, ConnectionLimits limits = {},
             UpgradeExecutor upgrade_executor = {},
             std::shared_ptr<platform::MemoryRelease> memory_release = nullptr);

  // Keep the server in a shared_ptr: connection tasks hold it until they end.
  // Accepts until the shutdown watch is set, then waits until every HTTP connection has ended.
  // An error is an accept failure that the server cannot continue after; the connections end
  // with it.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> run();

 private:
  class Session;  // one connection, defined in http_server.cpp

  // Serves a new connection in a session of its own.
  void start_session(boost::asio::ip::tcp::socket socket);
  // After a failed accept: makes way when descriptors ran out, then pauses a moment.
  boost::asio::awaitable<void> recover_from_accept_error(const boost::system::error_code& error);
  // For a path elsewhere in the service that ran out of descriptors: starts closing at least
  // `wanted` connections that wait for their next request (more when many are open), without
  // waiting for them. How many were chosen.
  std::size_t relieve_descriptor_shortage(std::size_t wanted);

  boost::asio::ip::tcp::acceptor acceptor_;
  Service service_;
  std::shared_ptr<async::ShutdownWatch> shutdown_;
  ConnectionLimits limits_;
  UpgradeExecutor upgrade_executor_;
  std::shared_ptr<platform::MemoryRelease> memory_release_;
  ConnectionSet connections_;
};

}  // namespace pellucor::serving
