// Connections are served in a loop of: wait for the first byte (idle limit, raced against the
// shutdown watch), read the header (header limit), run the service, write the answer. The body
// is read only when a layer asks for it, so the guard decides before a byte of it is accepted.
// A request that cannot be read is answered with a JSON error and the connection closes after
// a short wait for whatever the client still sends, so that the answer is not lost to a reset.
#include "serving/http_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "frame/api_errors.hpp"
#include "frame/errors.hpp"
#include "platform/resources.hpp"

namespace pellucor::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Far more connections than a loopback client ever opens; the count only serves the drain.
constexpr std::uint64_t kConnectionCapacity = std::uint64_t{1} << 40;
constexpr std::size_t kFirstReadBytes = 4096;
// Beast's own read size for a header that arrives in parts.
constexpr std::size_t kHeaderReadBytes = 65536;
// How long a connection that is closed before its request was read to the end keeps reading
// (and dropping) what the client still sends. Closing a socket with unread data makes the
// system send a reset, which can destroy the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);
// A request or answer body of this size leaves enough freed memory behind to be worth giving
// back to the system; smaller ones are the everyday traffic.
constexpr std::size_t kLargeExchangeBytes = 256 * 1024;
// Lets the handler's own buffers be freed first, and many large requests in a row share one
// release.
constexpr auto kMemoryReleaseDelay = std::chrono::seconds(1);
// Descriptors kept for everything but HTTP connections: at least this many, or an eighth of
// the limit when that is more.
constexpr std::uint64_t kReservedDescriptors = 64;

// A refusal of a request that could not be read, before any layer saw it.
struct Refusal {
  frame::ErrorKind kind;
  std::string_view message;
};

constexpr Refusal kMalformed{frame::kMalformedRequest, frame::kMessageMalformedRequest};
constexpr Refusal kTargetTooLong{frame::kTargetTooLong, frame::kMessageTargetTooLong};
constexpr Refusal kHeaderTooLarge{frame::kHeaderTooLarge, frame::kMessageHeaderTooLarge};
constexpr Refusal kUnsupportedCoding{frame::kTransferCodingUnsupported,
                                     frame::kMessageUnsupportedTransferCoding};

using Parser = http::request_parser<http::string_body>;

std::string_view buffered(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The HTTP/2 connection preface. Beast refuses its version before the parser has a method or
// target, so it is recognised in the bytes themselves.
bool is_http2_preface(const beast::flat_buffer& buffer) {
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n";
  const auto data = buffered(buffer);
  return !data.empty() && data.substr(0, kPreface.size()) == kPreface.substr(0, data.size());
}

bool holds_complete_header(const beast::flat_buffer& buffer) {
  return buffered(buffer).find("\r\n\r\n") != std::string_view::npos;
}

// A line feed without a carriage return before it. Beast waits for CRLF CRLF to end a header,
// so a header whose lines end in a bare LF would otherwise wait for the header limit and close
// without an answer. The buffer holds only header bytes not yet parsed, and Beast never leaves
// the CR of a CRLF behind, so a line feed at the very start is bare too.
bool has_bare_line_feed(const beast::flat_buffer& buffer) {
  const auto data = buffered(buffer);
  for (auto at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (at == 0 || data[at - 1] != '\r') return true;
  }
  return false;
}

// Reads until the parser holds the whole header, like http::async_read_header, but looks at
// the bytes between reads so that bare line feeds are refused as soon as they arrive.
awaitable<boost::system::error_code> read_request_header(beast::tcp_stream& stream,
                                                         beast::flat_buffer& buffer,
                                                         Parser& parser) {
  for (;;) {
    if (buffer.size() != 0) {
      boost::system::error_code error;
      buffer.consume(parser.put(buffer.data(), error));
      if (error != http::error::need_more) co_return error;
      if (has_bare_line_feed(buffer)) co_return http::error::bad_line_ending;
    }
    auto [error, count] = co_await stream.async_read_some(
        buffer.prepare(beast::read_size(buffer, kHeaderReadBytes)), kTuple);
    if (error == asio::error::eof) {
      co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (error) co_return error;
    buffer.commit(count);
  }
}

// The answer to a header that Beast could not read; nothing when no one is there to answer
// (the client left or was too slow).
std::optional<Refusal> refusal_for(const boost::system::error_code& error, const Parser& parser) {
  if (error.category() != make_error_code(http::error::bad_target).category()) {
    return std::nullopt;
  }
  if (error == http::error::end_of_stream) return std::nullopt;
  if (error == http::error::header_limit) {
    // The request line never ended within the limit: it is the target that is too long.
    if (parser.get().method_string().empty()) return kTargetTooLong;
    return kHeaderTooLarge;
  }
  return kMalformed;
}

// Only the chunked coding is read. Any other coding, alone or before chunked, would hand the
// handlers encoded bytes as if they were the body.
std::optional<Refusal> refusal_for_transfer_coding(const http::request_header<>& header) {
  bool present = false;
  std::size_t codings = 0;
  bool only_chunked = true;
  const auto [first, last] = header.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    present = true;
    std::string_view rest = field->value();
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      // The list syntax allows empty elements; they name nothing.
      if (item.empty()) continue;
      ++codings;
      if (!beast::iequals(item, "chunked")) only_chunked = false;
    }
  }
  if (!present || (codings == 1 && only_chunked)) return std::nullopt;
  // No coding at all, or chunked applied twice: a broken header, not a coding we lack.
  if (codings == 0 || only_chunked) return kMalformed;
  return kUnsupportedCoding;
}

// The origin form of an absolute-form target ("http://host/path?query" gives "/path?query"),
// which clients send to proxies and servers must accept. The authority is not used, as the
// Host header is not. Nothing for every other target, which keeps its own handling.
std::optional<std::string> origin_form(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
  const auto parsed = boost::urls::parse_absolute_uri(target);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return std::nullopt;
  }
  std::string path(parsed->encoded_path());
  if (path.empty()) path.push_back('/');
  if (parsed->has_query()) {
    path += '?';
    path += parsed->encoded_query();
  }
  return path;
}

bool transient_accept_error(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
         error == boost::system::errc::too_many_files_open_in_system ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory ||
         error == asio::error::connection_reset || error == asio::error::interrupted;
}

bool out_of_descriptors(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors ||
         error == boost::system::errc::too_many_files_open_in_system;
}

// The same connection served by `executor`; unchanged when the socket cannot be handed over.
beast::tcp_stream move_stream(beast::tcp_stream stream, const asio::any_io_executor& executor) {
  auto& socket = stream.socket();
  boost::system::error_code error;
  const auto local = socket.local_endpoint(error);
  if (error) return stream;
  const auto handle = socket.release(error);
  if (error) return stream;
  tcp::socket moved(executor);
  moved.assign(local.protocol(), handle, error);
  if (error) {
    // The descriptor is ours alone now; closing it is all that is left to do with it.
    ::close(handle);
    return beast::tcp_stream(tcp::socket(executor));
  }
  return beast::tcp_stream(std::move(moved));
}

std::int64_t now_ticks() {
  // Never 0, which marks a connection that is not waiting.
  return std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

std::size_t connections_for_descriptors(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = std::max(kReservedDescriptors, descriptor_limit / 8);
  const std::uint64_t connections =
      descriptor_limit > 2 * reserve ? descriptor_limit - reserve : descriptor_limit / 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, connections));
}

// What the server needs to close a connection that waits for its next request. Every connection
// runs on its own strand, so `idle` and the signal are only touched there; the accept loop reads
// only the atomics.
struct HttpServer::Connection {
  explicit Connection(asio::any_io_executor strand) : executor(std::move(strand)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal idle_read;
  bool idle = false;
  // Steady-clock ticks at which the wait for the next request began; 0 while not waiting.
  std::atomic<std::int64_t> idle_since{0};
  // Chosen for closing by the accept loop; not counted or chosen again until it waits anew.
  std::atomic<bool> closing{false};
};

HttpServer::HttpServer(tcp::acceptor acceptor, Service service,
                       std::shared_ptr<async::ShutdownWatch> shutdown, ConnectionLimits limits,
                       UpgradeExecutor upgrade_executor)
    : acceptor_(std::move(acceptor)),
      service_(std::move(service)),
      shutdown_(std::move(shutdown)),
      limits_(limits),
      upgrade_executor_(std::move(upgrade_executor)),
      open_connections_(async::AsyncSemaphore::create(kConnectionCapacity)) {}

awaitable<std::expected<void, std::string>> HttpServer::run() {
  auto self = shared_from_this();
  std::expected<void, std::string> result;
  while (!shutdown_->is_set()) {
    auto accepted =
        co_await (acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), kTuple) ||
                  shutdown_->wait_set());
    if (accepted.index() == 1) break;
    auto [error, socket] = std::move(std::get<0>(accepted));
    if (error) {
      if (transient_accept_error(error)) {
        // Out of descriptors: idle connections make way for the one waiting to be accepted
        // (and for the service's own files), instead of every new client waiting until some
        // idle connection times out.
        std::size_t closed = 0;
        if (out_of_descriptors(error)) {
          std::lock_guard lock(connections_mutex_);
          closed =
              close_oldest_idle_connections(std::max<std::size_t>(1, connections_.size() / 32));
        }
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(closed != 0 ? 5 : 50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      result = std::unexpected(error.message());
      break;
    }
    auto permit = open_connections_->try_acquire();
    if (!permit) continue;  // the socket closes: the server is ending
    // Engine lines and answers are small writes that must not wait for the peer's delayed
    // acknowledgement (up to 40 ms on Linux) behind Nagle's algorithm.
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Registered here rather than in the connection's task, so that the count the limit is
    // held against is exact when the next connection is accepted.
    auto connection = std::make_shared<Connection>(socket.get_executor());
    ConnectionList::iterator registered;
    {
      std::lock_guard lock(connections_mutex_);
      registered = connections_.insert(connections_.end(), connection);
      keep_under_connection_limit();
    }
    asio::co_spawn(
        socket.get_executor(),
        [self, socket = std::move(socket), connection = std::move(connection), registered,
         permit = std::move(*permit)]() mutable {
          return self->serve_connection(std::move(socket), std::move(connection), registered,
                                        std::move(permit));
        },
        asio::detached);
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (!result) co_return result;
  // Requests in progress finish and then close; idle connections close now.
  close_idle_connections();
  auto all = co_await open_connections_->acquire_all();
  co_return result;
}

void HttpServer::close_idle_connections() {
  std::lock_guard lock(connections_mutex_);
  for (const auto& connection : connections_) {
    asio::post(connection->executor, [connection] {
      if (connection->idle) connection->idle_read.emit(asio::cancellation_type::terminal);
    });
  }
}

void HttpServer::keep_under_connection_limit() {
  const std::size_t limit = limits_.max_open_connections;
  if (connections_.size() <= limit) return;
  std::size_t open = 0;
  for (const auto& connection : connections_) {
    if (!connection->closing.load(std::memory_order_relaxed)) ++open;
  }
  if (open <= limit) return;
  const std::size_t target = limit - std::min(limit, std::max<std::size_t>(1, limit / 32));
  close_oldest_idle_connections(open - target);
}

std::size_t HttpServer::close_oldest_idle_connections(std::size_t count) {
  std::vector<std::pair<std::int64_t, const std::shared_ptr<Connection>*>> waiting;
  for (const auto& connection : connections_) {
    const auto since = connection->idle_since.load(std::memory_order_relaxed);
    if (since != 0 && !connection->closing.load(std::memory_order_relaxed)) {
      waiting.emplace_back(since, &connection);
    }
  }
  count = std::min(count, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count),
                    waiting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < count; ++i) {
    auto connection = *waiting[i].second;
    connection->closing.store(true, std::memory_order_relaxed);
    asio::post(connection->executor, [connection] {
      if (connection->idle) {
        connection->idle_read.emit(asio::cancellation_type::terminal);
      } else {
        // A request arrived meanwhile: the connection stays.
        connection->closing.store(false, std::memory_order_relaxed);
      }
    });
  }
  return count;
}

void HttpServer::release_memory_soon() {
  if (memory_release_pending_.exchange(true)) return;
  asio::co_spawn(
      acceptor_.get_executor(),
      [self = shared_from_this()]() -> awaitable<void> {
        asio::steady_timer delay(co_await asio::this_coro::executor, kMemoryReleaseDelay);
        co_await delay.async_wait(kTuple);
        // Cleared first: a large request that ends during the release asks for another.
        self->memory_release_pending_.store(false);
        platform::release_free_memory();
      },
      asio::detached);
}

awaitable<void> HttpServer::serve_connection(tcp::socket socket,
                                             std::shared_ptr<Connection> connection,
                                             ConnectionList::iterator registered,
                                             async::SemaphorePermit) {
  auto self = shared_from_this();
  boost::system::error_code error;
  const auto remote = socket.remote_endpoint(error);
  std::optional<asio::ip::address> peer;
  if (!error) peer = remote.address();

  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool upgraded = false;
  // The request was not read to its end: the client may still be sending.
  bool unread_input = false;
  try {
    while (!shutdown_->is_set()) {
      if (buffer.size() == 0) {
        // Marked idle before the last look at the watch: a stop that comes after this look
        // finds the mark and cancels the read.
        connection->idle = true;
        connection->closing.store(false, std::memory_order_relaxed);
        connection->idle_since.store(now_ticks(), std::memory_order_relaxed);
        if (shutdown_->is_set()) break;
        stream.expires_after(limits_.idle);
        auto [read_error, count] = co_await stream.async_read_some(
            buffer.prepare(kFirstReadBytes),
            asio::bind_cancellation_slot(connection->idle_read.slot(), kTuple));
        connection->idle = false;
        connection->idle_since.store(0, std::memory_order_relaxed);
        if (read_error) break;
        buffer.commit(count);
      }
      // Empty lines before a request line are ignored, as some clients send a CRLF after a
      // body; Beast would refuse them.
      while (buffered(buffer).starts_with("\r\n")) buffer.consume(2);
      if (buffer.size() == 0) continue;

      Parser parser;
      // The body limit depends on the path and is applied once the guard has admitted the
      // request; the parser must not refuse a large declared length before that.
      parser.body_limit(boost::none);
      // The header limit matters only when the header has not fully arrived yet; skipping the
      // timer otherwise saves two timer operations per keep-alive request.
      if (!holds_complete_header(buffer)) stream.expires_after(limits_.header);
      const auto header_error = co_await read_request_header(stream, buffer, parser);
      std::optional<Refusal> refusal;
      if (header_error) {
        // A client that opens with the HTTP/2 preface gets no answer at all.
        if (is_http2_preface(buffer)) break;
        refusal = refusal_for(header_error, parser);
        if (!refusal) break;
      } else {
        refusal = refusal_for_transfer_coding(parser.get());
      }
      if (refusal) {
        auto answer = frame::api_error_response(refusal->kind, refusal->message);
        answer.version(11);
        answer.keep_alive(false);
        answer.prepare_payload();
        stream.expires_after(limits_.write);
        auto [write_error, written] = co_await http::async_write(stream, answer, kTuple);
        unread_input = !write_error;
        break;
      }

      frame::RequestContext context;
      context.request.base() = parser.get().base();
      if (auto origin = origin_form(context.request.target())) context.request.target(*origin);
      context.peer = peer;
      std::size_t body_bytes = 0;
      context.read_body =
          [&](std::uint64_t limit) -> awaitable<std::expected<std::string, frame::BodyReadError>> {
        if (!parser.is_done()) {
          // The request deadline bounds the body; the idle or header expiry must not.
          stream.expires_never();
          // A declared length above the limit can only end above it: stop before reading, and
          // before inviting the client to send it.
          if (const auto declared = parser.content_length(); declared && *declared > limit) {
            co_return std::unexpected(frame::BodyReadError::too_large);
          }
          const auto expect = parser.get().find(http::field::expect);
          if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, 11};
            auto [write_error, written] = co_await http::async_write(stream, go_on, kTuple);
            if (write_error) co_return std::unexpected(frame::BodyReadError::failed);
          }
          parser.body_limit(limit);
          auto [body_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
          body_bytes = parser.get().body().size();
          if (body_error == http::error::body_limit) {
            co_return std::unexpected(frame::BodyReadError::too_large);
          }
          if (body_error) co_return std::unexpected(frame::BodyReadError::failed);
        }
        // Only the body moves over: fields from chunked trailers stay in the parser.
        co_return std::move(parser.get().body());
      };

      frame::Response response;
      try {
        response = co_await service_(context);
      } catch (const std::exception&) {
        response = frame::Response{http::status::internal_server_error, 11};
      }

      if (response.result() == http::status::switching_protocols && context.upgrade) {
        // The stream moves to the upgrade task unanswered, since the upgrade writes its own 101
        // with this answer's fields: from here on it is not this session's to close.
        upgraded = true;
        stream.expires_never();
        if (upgrade_executor_) {
          beast::tcp_stream moved = move_stream(std::move(stream), upgrade_executor_());
          co_await context.upgrade(std::move(moved), std::move(buffer), std::move(response));
        } else {
          co_await context.upgrade(std::move(stream), std::move(buffer), std::move(response));
        }
        break;
      }
      // A body that was never read (or only partly) leaves the stream unusable for another
      // request, so such a connection closes after its answer.
      const bool keep_alive =
          parser.is_done() && context.request.keep_alive() && !shutdown_->is_set();
      response.version(11);
      response.keep_alive(keep_alive);
      response.prepare_payload();
      stream.expires_after(limits_.write);
      auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
      if (body_bytes + response.body().size() >= kLargeExchangeBytes) release_memory_soon();
      if (write_error) break;
      if (!keep_alive) {
        unread_input = !parser.is_done();
        break;
      }
    }
  } catch (const std::exception&) {
    // A failed connection ends by itself; the server and the other connections go on.
  }
  connection->idle = false;
  connection->idle_since.store(0, std::memory_order_relaxed);
  // An upgraded stream belongs to the upgrade task, which has ended by now.
  if (!upgraded) {
    stream.socket().shutdown(tcp::socket::shutdown_send, error);
    if (unread_input) {
      // The answer is on its way; what the client still sends is read and dropped for a
      // moment, until it closes its side, so that closing does not reset the connection under
      // the answer.
      buffer.clear();
      stream.expires_after(kLingerTime);
      for (;;) {
        auto [read_error, count] =
            co_await stream.async_read_some(buffer.prepare(kHeaderReadBytes), kTuple);
        if (read_error) break;
      }
    }
    stream.close();
  }
  // Counted until its descriptor is closed.
  std::lock_guard lock(connections_mutex_);
  connections_.erase(registered);
}

}  // namespace pellucor::serving
