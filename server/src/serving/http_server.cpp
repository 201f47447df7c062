// Each connection is one session, a loop of: wait for the next request's first byte (idle
// limit; an idle close or a stop cancels the wait), read the header (header limit), answer (run
// the service, write its answer, or hand the connection to an upgrade), and at the end linger
// and close. The body is read only when a layer asks for it, so the guard decides before a byte
// of it is accepted. A request that cannot be read is answered with a JSON error and the
// connection closes after a short wait for whatever the client still sends, so that the answer
// is not lost to a reset.
#include "serving/http_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <optional>
#include <utility>

#include "async/detached_with_signal.hpp"
#include "frame/api_errors.hpp"
#include "frame/errors.hpp"
#include "platform/descriptors.hpp"

namespace pellucor::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFirstReadBytes = 4096;
// Beast's own read size for a header or body that arrives in parts.
constexpr std::size_t kHeaderReadBytes = 65536;
// The most that a request's header may hold: the request line, the header fields and the empty
// line that ends them.
constexpr std::size_t kHeaderBytes = 8 * 1024;
// The most that a chunk's header line, or the trailer section after the last chunk, may hold
// before its end has arrived: the request header's own limit. Beast keeps either in the buffer
// until its line end comes and sets no limit of its own, so an endless chunk extension or
// trailer would otherwise grow the buffer until the request deadline.
constexpr std::size_t kChunkFramingBytes = kHeaderBytes;
// How long a connection that is closed before its request was read to the end keeps reading
// (and dropping) what the client still sends. Closing a socket with unread data makes the
// system send a reset, which can destroy the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);
// A request or answer body of this size leaves enough freed memory behind to be worth giving
// back to the system; smaller ones are the everyday traffic.
constexpr std::size_t kLargeExchangeBytes = 256 * 1024;
// Descriptors kept for everything but HTTP connections: at least this many, or an eighth of
// the limit when that is more.
constexpr std::uint64_t kReservedDescriptors = 64;
// How long the idle connections that a relief closes may take to close: each close runs on its
// connection's strand, on I/O threads that may be busy. A path that ran out of descriptors waits
// at most this long before it tries again (never on an I/O thread, see platform/descriptors.hpp).
constexpr auto kReliefWait = std::chrono::milliseconds(250);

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

// A line feed without a carriage return before it. Beast waits for CRLF (CRLF CRLF at the end of
// a header or trailer), so lines that end in a bare LF would otherwise wait for the header limit
// or the request deadline. The buffer holds only bytes the parser has not taken (a header, a
// chunk's header line or a trailer still waiting for its end), and Beast never leaves the CR of
// a CRLF behind, so a line feed at the very start is bare too.
bool has_bare_line_feed(const beast::flat_buffer& buffer) {
  const auto data = buffered(buffer);
  for (auto at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (at == 0 || data[at - 1] != '\r') return true;
  }
  return false;
}

// Reads until the parser holds the whole header, like http::async_read_header, but looks at
// the bytes between reads so that bare line feeds are refused as soon as they arrive, and holds
// the whole header to kHeaderBytes. Beast applies its header limit only to what one call of the
// parser has not taken yet, and takes the complete lines of every part that arrives: a header
// that came in parts passed it by as much as the first parts held.
awaitable<boost::system::error_code> read_request_header(beast::tcp_stream& stream,
                                                         beast::flat_buffer& buffer,
                                                         Parser& parser) {
  std::size_t taken = 0;
  for (;;) {
    if (buffer.size() != 0) {
      boost::system::error_code error;
      const std::size_t used = parser.put(buffer.data(), error);
      buffer.consume(used);
      taken += used;
      if (error != http::error::need_more) {
        if (!error && taken > kHeaderBytes) co_return http::error::header_limit;
        co_return error;
      }
      // All that waits in the buffer is header. Until the parser has read the request line it
      // takes nothing, and the refusal looks for the line's end in the buffer (refusal_for).
      if (taken + buffer.size() > kHeaderBytes) co_return http::error::header_limit;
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

// Reads the rest of the body into the parser, like http::async_read, but with the chunked
// framing held to what its data may cost: what the parser leaves unread (a chunk's header line
// or the trailer section, waiting for its end) may not grow past kChunkFramingBytes, and a bare
// line feed in it fails the read as soon as it arrives, where Beast would wait for a CRLF until
// the request deadline.
awaitable<boost::system::error_code> read_request_body(beast::tcp_stream& stream,
                                                       beast::flat_buffer& buffer, Parser& parser) {
  // Parses everything that has arrived in one call, so that what is left unread is framing.
  parser.eager(true);
  for (;;) {
    if (buffer.size() != 0) {
      boost::system::error_code error;
      buffer.consume(parser.put(buffer.data(), error));
      if (error && error != http::error::need_more) co_return error;
      if (parser.is_done()) co_return boost::system::error_code{};
      if (buffer.size() > kChunkFramingBytes) co_return http::error::body_limit;
      if (has_bare_line_feed(buffer)) co_return http::error::bad_line_ending;
    }
    auto [error, count] = co_await stream.async_read_some(
        buffer.prepare(beast::read_size(buffer, kHeaderReadBytes)), kTuple);
    if (error == asio::error::eof) co_return http::error::partial_message;
    if (error) co_return error;
    buffer.commit(count);
  }
}

// Counts chunk extensions towards the body limit: they are no part of the body, but a client
// could send them without end, and Beast counts only the data.
struct ChunkExtensionLimit {
  const Parser* parser = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t extension_bytes = 0;

  void operator()(std::uint64_t size, beast::string_view extensions,
                  boost::system::error_code& error) {
    extension_bytes += extensions.size();
    if (parser->get().body().size() + size + extension_bytes > limit) {
      error = http::error::body_limit;
    }
  }
};

// Whether the request line ended within the header limit. Beast reads the request line only
// once it can see the header's end whenever the line did not arrive whole in the first part, so
// a parser without a method may still have its line end waiting in the buffer, which then begins
// with the request line (the parser has taken nothing).
bool request_line_ended(const Parser& parser, const beast::flat_buffer& buffer) {
  if (!parser.get().method_string().empty()) return true;
  return buffered(buffer).substr(0, kHeaderBytes).find('\n') != std::string_view::npos;
}

// The answer to a header that Beast could not read; nothing when no one is there to answer
// (the client left or was too slow).
std::optional<Refusal> refusal_for(const boost::system::error_code& error, const Parser& parser,
                                   const beast::flat_buffer& buffer) {
  if (error.category() != make_error_code(http::error::bad_target).category()) {
    return std::nullopt;
  }
  if (error == http::error::end_of_stream) return std::nullopt;
  if (error == http::error::header_limit) {
    // The request line never ended within the limit: it is the target that is too long.
    // Otherwise the header fields after it took the room, however long the line was.
    if (!request_line_ended(parser, buffer)) return kTargetTooLong;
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

// The host a request names (RFC 9112, 3.2): an HTTP/1.1 request must carry one Host field, no
// request may carry two, and its value is a host with an optional port (empty when the target
// names no authority). A server that answered such a request would leave its meaning to
// whichever host field a proxy or cache in between read.
std::optional<Refusal> refusal_for_host(const http::request_header<>& header) {
  const auto [first, last] = header.equal_range(http::field::host);
  if (first == last) {
    if (header.version() >= 11) return kMalformed;
    return std::nullopt;
  }
  if (std::next(first) != last) return kMalformed;
  const std::string_view value = first->value();
  if (value.empty()) return std::nullopt;
  const auto authority = boost::urls::parse_authority(value);
  if (!authority || authority->has_userinfo()) return kMalformed;
  return std::nullopt;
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

}  // namespace

std::size_t connections_for_descriptors(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = std::max(kReservedDescriptors, descriptor_limit / 8);
  const std::uint64_t connections =
      descriptor_limit > 2 * reserve ? descriptor_limit - reserve : descriptor_limit / 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, connections));
}

HttpServer::HttpServer(tcp::acceptor acceptor, Service service,
                       std::shared_ptr<async::ShutdownWatch> shutdown, ConnectionLimits limits,
                       UpgradeExecutor upgrade_executor,
                       std::shared_ptr<platform::MemoryRelease> memory_release)
    : acceptor_(std::move(acceptor)),
      service_(std::move(service)),
      shutdown_(std::move(shutdown)),
      limits_(limits),
      upgrade_executor_(std::move(upgrade_executor)),
      memory_release_(std::move(memory_release)) {}

awaitable<std::expected<void, std::string>> HttpServer::run() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  const platform::DescriptorRelief relief(
      [this](std::size_t wanted) { return relieve_descriptor_shortage(wanted); }, kReliefWait);
  std::expected<void, std::string> result;
  while (!shutdown_->is_set()) {
    auto accepted =
        co_await (acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), kTuple) ||
                  shutdown_->wait_set());
    if (accepted.index() == 1) break;
    auto [error, socket] = std::move(std::get<0>(accepted));
    if (!error) {
      start_session(std::move(socket));
    } else if (transient_accept_error(error)) {
      co_await recover_from_accept_error(error);
    } else {
      result = std::unexpected(error.message());
      break;
    }
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (!result) {
    connections_.hard_stop();
    co_return result;
  }
  // Requests in progress finish and then close; idle connections close now.
  connections_.stop();
  co_await connections_.all_closed();
  co_return result;
}

awaitable<void> HttpServer::recover_from_accept_error(const boost::system::error_code& error) {
  // Out of descriptors: idle connections make way for the one waiting to be accepted (and for
  // the service's own files), instead of every new client waiting until some idle connection
  // times out.
  std::size_t closed = 0;
  if (out_of_descriptors(error)) {
    closed = connections_.close_oldest_idle(std::max<std::size_t>(1, connections_.size() / 32));
  }
  asio::steady_timer pause(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(closed != 0 ? 5 : 50));
  co_await pause.async_wait(kTuple);
}

std::size_t HttpServer::relieve_descriptor_shortage(std::size_t wanted) {
  return connections_.close_oldest_idle(std::max(wanted, connections_.size() / 32));
}

// One connection from its accept to its close, in the steps of its loop. Runs on the
// connection's strand.
class HttpServer::Session {
 public:
  Session(HttpServer& server, tcp::socket socket, ConnectionSet::Member member)
      : server_(server), member_(std::move(member)), stream_(std::move(socket)) {
    boost::system::error_code error;
    const auto remote = stream_.socket().remote_endpoint(error);
    if (!error) peer_ = remote.address();
  }

  awaitable<void> run() {
    try {
      for (;;) {
        if (!co_await wait_for_request()) break;
        if (!co_await read_next_request()) break;
        if (!co_await answer()) break;
      }
      co_await linger_and_close();
    } catch (const std::exception&) {
      // Cancelled by a hard stop, or failed: the socket closes with the session, and the
      // server and the other connections go on.
    }
  }

 private:
  // Waits until the buffer holds the start of a request. False when the connection closes
  // instead: the client left or stayed silent past the idle limit, the server stops, or the
  // connection was chosen to make way for others.
  awaitable<bool> wait_for_request() {
    for (;;) {
      if (server_.shutdown_->is_set()) co_return false;
      if (buffer_.size() == 0) {
        // Marked before the last look at the watch: a stop that comes after this look finds
        // the mark and cancels the read.
        member_.mark_waiting();
        co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
        if (server_.shutdown_->is_set()) co_return false;
        stream_.expires_after(server_.limits_.idle);
        auto [error, count] =
            co_await stream_.async_read_some(buffer_.prepare(kFirstReadBytes), kTuple);
        co_await asio::this_coro::reset_cancellation_state();
        member_.mark_busy();
        if (error) co_return false;
        buffer_.commit(count);
      }
      // Empty lines before a request line are ignored, as some clients send a CRLF after a
      // body; Beast would refuse them.
      while (buffered(buffer_).starts_with("\r\n")) buffer_.consume(2);
      if (buffer_.size() != 0) co_return true;
    }
  }

  // Reads the request's header into a new parser, so that every limit applies per request.
  // False when the connection closes instead: nobody is there to answer (the client left, was
  // too slow or opened with the HTTP/2 preface), or the request was refused.
  awaitable<bool> read_next_request() {
    Parser& parser = parser_.emplace();
    body_bytes_ = 0;
    // The body limit depends on the path and is applied once the guard has admitted the
    // request; the parser must not refuse a large declared length before that.
    parser.body_limit(boost::none);
    // The header limit matters only when the header has not fully arrived yet; skipping the
    // timer otherwise saves two timer operations per keep-alive request.
    if (!holds_complete_header(buffer_)) stream_.expires_after(server_.limits_.header);
    const auto error = co_await read_request_header(stream_, buffer_, parser);
    std::optional<Refusal> refusal;
    if (error) {
      // A client that opens with the HTTP/2 preface gets no answer at all.
      if (is_http2_preface(buffer_)) co_return false;
      refusal = refusal_for(error, parser, buffer_);
      if (!refusal) co_return false;
    } else {
      refusal = refusal_for_host(parser.get());
      if (!refusal) refusal = refusal_for_transfer_coding(parser.get());
    }
    if (!refusal) co_return true;
    co_await refuse(*refusal);
    co_return false;
  }

  // Answers a request that could not be read, and closes.
  awaitable<void> refuse(const Refusal& refusal) {
    auto answer = frame::api_error_response(refusal.kind, refusal.message);
    answer.version(11);
    answer.keep_alive(false);
    answer.prepare_payload();
    stream_.expires_after(server_.limits_.write);
    auto [error, written] = co_await http::async_write(stream_, answer, kTuple);
    unread_input_ = !error;
  }

  // Runs the service and writes its answer, or hands the connection to the upgrade it asked
  // for. True when the connection stays open for another request.
  awaitable<bool> answer() {
    frame::RequestContext context;
    context.request.base() = parser_->get().base();
    if (auto origin = origin_form(context.request.target())) context.request.target(*origin);
    context.peer = peer_;
    context.read_body = [this](std::uint64_t limit) { return read_body(limit); };

    frame::Response response;
    try {
      response = co_await server_.service_(context);
    } catch (const std::exception&) {
      // Only the paths outside the request guard get here (the guard answers its own).
      response = frame::api_error_response(frame::kRequestFailed, frame::kMessageRequestFailed);
    }
    if (response.result() == http::status::switching_protocols && context.upgrade) {
      co_await hand_over(context.upgrade, std::move(response));
      co_return false;
    }
    // A body that was never read (or only partly) leaves the stream unusable for another
    // request, so such a connection closes after its answer.
    const bool keep_alive =
        parser_->is_done() && context.request.keep_alive() && !server_.shutdown_->is_set();
    response.version(11);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    stream_.expires_after(server_.limits_.write);
    auto [error, written] = co_await http::async_write(stream_, response, kTuple);
    if (body_bytes_ + response.body().size() >= kLargeExchangeBytes && server_.memory_release_) {
      server_.memory_release_->request();
    }
    if (error) co_return false;
    if (!keep_alive) {
      unread_input_ = !parser_->is_done();
      co_return false;
    }
    co_return true;
  }

  // Collects the rest of the request body for a layer, at most `limit` bytes.
  awaitable<std::expected<std::string, frame::BodyReadError>> read_body(std::uint64_t limit) {
    Parser& parser = *parser_;
    if (!parser.is_done()) {
      // The request deadline bounds the body; the idle or header expiry must not.
      stream_.expires_never();
      // A declared length above the limit can only end above it: stop before reading, and
      // before inviting the client to send it.
      if (const auto declared = parser.content_length(); declared && *declared > limit) {
        co_return std::unexpected(frame::BodyReadError::too_large);
      }
      const auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        auto [error, written] = co_await http::async_write(stream_, go_on, kTuple);
        if (error) co_return std::unexpected(frame::BodyReadError::failed);
      }
      parser.body_limit(limit);
      chunk_extensions_ = ChunkExtensionLimit{&parser, limit};
      parser.on_chunk_header(chunk_extensions_);
      const auto error = co_await read_request_body(stream_, buffer_, parser);
      body_bytes_ = parser.get().body().size();
      if (error == http::error::body_limit) {
        co_return std::unexpected(frame::BodyReadError::too_large);
      }
      if (error) co_return std::unexpected(frame::BodyReadError::failed);
    }
    // Only the body moves over: fields from chunked trailers stay in the parser.
    co_return std::move(parser.get().body());
  }

  // The stream moves to the upgrade task unanswered, since the upgrade writes its own 101 with
  // this answer's fields: from here on it is not this session's to close.
  awaitable<void> hand_over(const frame::UpgradeTask& upgrade, frame::Response response) {
    upgraded_ = true;
    stream_.expires_never();
    if (server_.upgrade_executor_) {
      co_await upgrade(move_stream(std::move(stream_), server_.upgrade_executor_()),
                       std::move(buffer_), std::move(response));
    } else {
      co_await upgrade(std::move(stream_), std::move(buffer_), std::move(response));
    }
  }

  awaitable<void> linger_and_close() {
    // An upgraded stream belongs to the upgrade task.
    if (upgraded_) co_return;
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (unread_input_) {
      // The answer is on its way; what the client still sends is read and dropped for a
      // moment, until it closes its side, so that closing does not reset the connection under
      // the answer.
      buffer_.clear();
      stream_.expires_after(kLingerTime);
      for (;;) {
        auto [error, count] =
            co_await stream_.async_read_some(buffer_.prepare(kHeaderReadBytes), kTuple);
        if (error) break;
      }
    }
    stream_.close();
  }

  HttpServer& server_;
  // Dropped after the stream: the connection counts until its descriptor is closed.
  ConnectionSet::Member member_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<asio::ip::address> peer_;
  // The current request's parser, made anew for each request.
  std::optional<Parser> parser_;
  // Called by the parser while it reads a chunked body.
  ChunkExtensionLimit chunk_extensions_;
  // Body bytes read for the current request.
  std::size_t body_bytes_ = 0;
  // The stream belongs to an upgrade task now.
  bool upgraded_ = false;
  // The request was not read to its end: the client may still be sending.
  bool unread_input_ = false;
};

void HttpServer::start_session(tcp::socket socket) {
  auto member = connections_.add(socket.get_executor());
  if (!member) return;  // the socket closes: the server is ending
  // Engine lines and answers are small writes that must not wait for the peer's delayed
  // acknowledgement (up to 40 ms on Linux) behind Nagle's algorithm.
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Checked here rather than in the session, so that the count the limit is held against is
  // exact when the next connection is accepted. The descriptors of child processes come out of
  // the connections' share: an engine holds its pipes and pidfd besides its one connection.
  const std::size_t limit = limits_.max_open_connections;
  connections_.close_idle_above(limit - std::min(limit, platform::descriptors_held_by_children()));
  // A session may end before it ever suspends (accepted as the stop begins), and its member, and
  // with it the connection's entry, goes with its frame: the completion keeps the signal.
  auto signal = member->signal();
  const auto executor = socket.get_executor();
  asio::co_spawn(
      executor,
      [self = shared_from_this(), socket = std::move(socket),
       member = std::move(*member)]() mutable -> awaitable<void> {
        Session session(*self, std::move(socket), std::move(member));
        co_await session.run();
      },
      async::detached_with_signal(std::move(signal)));
}

}  // namespace pellucor::serving
