// The engine session's event loop: one event at a time out of four sources (the stop signal,
// a 50 ms tick, the client's next frame, the engine's next line), chosen fairly when several
// are ready, and the handling of each client message. The sources are looked at without
// waiting; the one wait is for a wakeup that any of them rings.
//
// Engine output takes one of two paths: the session's task handles it like any other event, or,
// while the task waits with nothing to do, the engine reader's hook handles it in the reader's
// own turn (`engine_output_ready`), which saves a hand-over to the task per wake-up: about a
// tenth of the service's time per line at 10,000 lines a second. Both paths use the session
// without a lock. That is sound only while these hold:
// - Everything that touches the session or its wakeup runs on the connection's serial executor
//   (a loop of one thread, or a strand): the task, the reader's hook, the ticker, the socket's
//   frame hook and the stop watch. So the two paths never run at the same time. Checked with
//   `assert` wherever a source rings and where either path starts.
// - `Wakeup::idle` names the session only while the task is suspended in `idle_wait`, and the task
//   clears it before it touches the session again; the hook handles lines only while it is set.
// - The hook does exactly what the task would do at that point: it takes engine lines only while
//   no other source is ready and no send is in flight, and hands everything that needs a wait (a
//   send that the socket does not take at once, a failed engine's stop, the session's end), or a
//   source that became ready, to the task by ringing.
#include "routes/engine/session.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <cstdint>
#include <functional>
#include <optional>

#include "async/detached_with_signal.hpp"
#include "async/serial_executor.hpp"
#include "async/worker_pool.hpp"
#include "engine/engine_process.hpp"
#include "engine/uci_handshake.hpp"
#include "engine/uci_search.hpp"
#include "errors/codes.hpp"
#include "routes/engine/connection.hpp"

namespace pellucor::engine::routes {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool is_valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdLength) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':';
    if (!allowed) return false;
  }
  return true;
}

struct EngineSession;

// Wakes the session's one wait when a source may have something for it. The sources ring it
// on the connection's executor, where the session waits: the socket reader when a frame waits,
// the engine's reader when it has queued lines or ended, the ticker at each tick and the stop
// watch once set. Kept by every one of them, since some outlive the session by a moment.
// A wait that races four receives instead costs a task, a cancellation and a timer change per
// event, which made up most of the cost of forwarding an engine line.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& executor) : bell(executor, 1) {}
  // A ring while one is pending is the same ring: the session looks at every source anyway.
  void ring() {
    assert(async::running_in_this_thread(bell.get_executor()));
    (void)bell.try_send(boost::system::error_code{});
  }
  asio::experimental::channel<void(boost::system::error_code)> bell;
  asio::cancellation_signal stop_watch;
  // Set when the ticker reaches its expiry, cleared when the tick is handled: the tick source
  // is ready without a look at the clock.
  bool tick_due = false;
  // Set when the session ends, for a stop watch that only starts after that.
  bool ended = false;
  // The session while it waits with nothing to do and nothing unsent: engine output that comes
  // then is handled by the engine reader's hook itself (see engine_output_ready).
  EngineSession* idle = nullptr;
};

// The state of one session; owned by the session's task.
struct EngineSession {
  EngineSession(const SocketHandles& socket_handles, ClientSocket& client)
      : handles(socket_handles),
        socket(client),
        activity(socket_handles.engine_activity),
        ticker(client.executor, Clock::now()),
        wakeup(std::make_shared<Wakeup>(client.executor)) {}
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;
  ~EngineSession() { wakeup->idle = nullptr; }

  SocketHandles handles;
  ClientSocket& socket;
  std::optional<EngineProcess> engine;
  runtime::EngineActivityGuard activity;
  asio::steady_timer ticker;
  std::shared_ptr<Wakeup> wakeup;
  // The error of the event being handled. Its code is engine_failed exactly when it is an
  // engine failure, after which the engine is stopped.
  std::optional<errors::CodedError> pending_error;
  // An engine failure's error is queued; the engine is stopped once it is sent.
  bool stop_failed = false;
  // Taken from a source without waiting; handled by a later event when another source was
  // chosen first, so nothing is lost.
  std::optional<ReceivedFrame> held_frame;
  std::optional<std::optional<EngineLine>> held_line;  // inner nullopt: the channel ended
};

namespace {

enum class Source { shutdown = 0, tick = 1, frame = 2, engine = 3 };
enum class Flow { go_on, end };

void engine_output_ready(Wakeup& wakeup);

// Far beyond any sane idle limit, so that the instant cannot overflow.
constexpr std::uint64_t kLongestIdleSeconds = 10ULL * 365 * 24 * 3600;

void fail(EngineSession& session, errors::Code code, std::string_view text) {
  session.pending_error = errors::CodedError{code, std::string(text)};
}

// A request the session does not take.
void refuse(EngineSession& session, std::string_view text) {
  fail(session, errors::kInvalidRequest, text);
}

// An engine operation's failure that does not stop the engine: busy when the engine is, else
// invalid_request. That includes a setoption or "stop" line that could not be written: the
// engine is kept, and the end of its output, when it follows, stops it.
void fail(EngineSession& session, const EngineError& error) {
  fail(session, error.kind == FailureKind::busy ? errors::kBusy : errors::kInvalidRequest,
       error.message);
}

void fail_engine(EngineSession& session, std::string_view text) {
  fail(session, errors::kEngineFailed, text);
}

bool engine_failed(const EngineSession& session) {
  return session.pending_error && session.pending_error->code == errors::kEngineFailed;
}

// A request that names an engine session must name the open one; otherwise the error is set.
bool addresses_open_engine(EngineSession& session, std::string_view session_id) {
  if (!session.engine) {
    refuse(session, kOpenEngineFirst);
    return false;
  }
  if (session_id != session.engine->session_id) {
    refuse(session, kUnknownEngineSession);
    return false;
  }
  return true;
}

// Rings the wakeup at the ticker's expiry; a change of the expiry abandons the wait.
void arm_ticker(EngineSession& session) {
  session.ticker.async_wait([wakeup = session.wakeup](boost::system::error_code error) {
    if (error) return;
    wakeup->tick_due = true;
    wakeup->ring();
  });
}

// Connects the sources to the wakeup for the session's life.
void start_wakeups(EngineSession& session) {
  const auto wakeup = session.wakeup;
  session.socket.on_frame = [wakeup] { wakeup->ring(); };
  arm_ticker(session);
  asio::co_spawn(
      session.socket.executor,
      [wakeup, shutdown = session.handles.shutdown]() -> asio::awaitable<void> {
        if (wakeup->ended) co_return;
        co_await shutdown->wait_set();
        wakeup->ring();
      },
      async::detached_with_signal(
          std::shared_ptr<asio::cancellation_signal>(wakeup, &wakeup->stop_watch)));
}

void stop_wakeups(EngineSession& session) {
  session.wakeup->ended = true;
  session.socket.on_frame = nullptr;
  session.ticker.cancel();
  session.wakeup->stop_watch.emit(asio::cancellation_type::terminal);
}

// Takes what the frame and engine sources hold now, without waiting.
void take_waiting(EngineSession& session) {
  if (session.engine && !session.held_line) {
    if (auto line = try_receive_engine_line(*session.engine)) session.held_line = std::move(*line);
  }
  if (!session.held_frame) {
    (void)session.socket.inbox.try_receive([&](boost::system::error_code ec, ReceivedFrame frame) {
      if (!ec) session.held_frame = std::move(frame);
    });
  }
}

// The session's select, without its wait: the next event that is ready now. Sources ready together
// are taken in the cyclic order shutdown, tick, frame, engine starting from a random one.
std::optional<Source> ready_source(EngineSession& session) {
  take_waiting(session);
  const bool ready[4] = {
      session.handles.shutdown->is_set(),
      session.wakeup->tick_due,
      session.held_frame.has_value(),
      session.held_line.has_value() && session.engine.has_value(),
  };
  const std::size_t start = session.socket.choice.below(4);
  for (std::size_t step = 0; step < 4; ++step) {
    const std::size_t index = (start + step) % 4;
    if (ready[index]) return static_cast<Source>(index);
  }
  return std::nullopt;
}

// Takes the engine out of the session and stops it.
asio::awaitable<void> stop_engine(EngineSession& session) {
  if (!session.engine) co_return;
  EngineProcess process = std::move(*session.engine);
  session.engine.reset();
  session.held_line.reset();
  co_await shutdown_engine(process);
}

// Queues a message for the client. What one wake-up queues is sent together before the session
// waits again (see idle_wait), or before it handles a request, which may wait on the
// engine.
Flow send(EngineSession& session, const ServerMessage& message) {
  return queue_server_message(session.socket, message) ? Flow::go_on : Flow::end;
}

asio::awaitable<Flow> handle_open_engine(EngineSession& session, const OpenEngine& request) {
  if (!is_valid_request_id(request.request_id)) {
    refuse(session, kInvalidRequest);
    co_return Flow::go_on;
  }
  if (session.engine) {
    refuse(session, kCloseEngineFirst);
    co_return Flow::go_on;
  }
  std::optional<host::EngineConfig> config;
  {
    const auto& list = *session.handles.engine_list;
    std::lock_guard lock(list.mutex);
    for (const auto& entry : list.engines) {
      if (entry.id == request.engine_id) {
        config = entry;
        break;
      }
    }
  }
  if (!config) {
    refuse(session, kUnknownEngineId);
    co_return Flow::go_on;
  }
  runtime::set_engine_active(session.activity, true);
  auto slot = session.handles.engine_slots->try_acquire();
  if (!slot) {
    fail(session, errors::kBusy, kProcessLimitReached);
    co_return Flow::go_on;
  }
  const auto& app_config = *session.handles.config;
  std::function<void()> on_output = [wakeup = session.wakeup] { engine_output_ready(*wakeup); };
  auto spawned = co_await start_engine_process(
      session.handles.file_pool->get_executor(), session.socket.executor, *config,
      app_config.engine_limits, std::move(*slot), app_config.tablebase_directories,
      std::move(on_output));
  if (!spawned) {
    fail(session, spawned.error());
    co_return Flow::go_on;
  }
  session.engine.emplace(std::move(*spawned));
  const EngineStep step =
      co_await handshake_or_shutdown(*session.engine, *session.handles.shutdown);
  if (step.stopping()) {
    fail_engine(session, kServerStopping);
    co_return Flow::go_on;
  }
  if (!step.done()) {
    fail_engine(session, step.failure.message);
    co_return Flow::go_on;
  }
  const EngineProcess& engine = *session.engine;
  const ServerMessage opened = EngineOpenedMessage{
      request.request_id, engine.session_id,
      EngineDescriptor{engine.engine_id, engine.name, engine.author, engine.options}};
  co_return send(session, opened);
}

asio::awaitable<Flow> handle_search(EngineSession& session, const Search& request) {
  if (!addresses_open_engine(session, request.session_id)) co_return Flow::go_on;
  const bool was_searching = session.engine->active_search.has_value();
  runtime::set_engine_active(session.activity, true);
  const SearchRequest search{request.search_id, request.position_id, request.fen,
                             request.moves,     request.chess960,    request.new_game,
                             request.options,   request.limit};
  const EngineStep step = co_await start_search(*session.engine, search, *session.handles.shutdown);
  if (step.done()) {
    const ServerMessage started =
        SearchStartedMessage{request.session_id, request.search_id, request.position_id};
    co_return send(session, started);
  }
  // A start that failed after it recorded the search leaves a search the session cannot follow,
  // and an engine that stopped answering during the start is of no further use: both stop it.
  const bool recorded_now = session.engine->active_search.has_value() && !was_searching;
  if (step.stopping()) {
    fail(session, recorded_now ? errors::kEngineFailed : errors::kInvalidRequest, kServerStopping);
  } else if (recorded_now || step.failure.kind == FailureKind::unusable) {
    fail_engine(session, step.failure.message);
  } else {
    fail(session, step.failure);
  }
  co_return Flow::go_on;
}

asio::awaitable<Flow> handle_cancel(EngineSession& session, const Cancel& request) {
  if (!addresses_open_engine(session, request.session_id)) co_return Flow::go_on;
  auto& active = session.engine->active_search;
  if (!active) {
    const ServerMessage cancelled = CancelledMessage{request.session_id, request.search_id};
    co_return send(session, cancelled);
  }
  if (request.search_id != active->search_id) {
    refuse(session, kCancelMismatch);
    co_return Flow::go_on;
  }
  if (active->cancelled) co_return Flow::go_on;
  active->cancelled = true;
  active->deadline = Clock::now() + std::chrono::milliseconds(session.engine->limits.stop_ms);
  auto written = co_await write_uci_command(*session.engine, "stop");
  if (!written) fail(session, written.error());
  co_return Flow::go_on;
}

asio::awaitable<Flow> handle_close_engine(EngineSession& session, const CloseEngine& request) {
  if (!session.engine || request.session_id != session.engine->session_id) {
    refuse(session, kUnknownEngineSession);
    co_return Flow::go_on;
  }
  co_await stop_engine(session);
  const ServerMessage closed = EngineClosedMessage{request.session_id};
  co_return send(session, closed);
}

asio::awaitable<Flow> handle_set_option(EngineSession& session, const SetOption& request) {
  if (!is_valid_request_id(request.request_id)) {
    refuse(session, kInvalidOptionRequestId);
    co_return Flow::go_on;
  }
  if (!addresses_open_engine(session, request.session_id)) co_return Flow::go_on;
  runtime::set_engine_active(session.activity, true);
  if (session.engine->active_search) {
    refuse(session, kStopSearchFirst);
    co_return Flow::go_on;
  }
  if (auto applied =
          co_await apply_engine_option(*session.engine, request.name, request.value, false);
      !applied) {
    fail(session, applied.error());
    co_return Flow::go_on;
  }
  const ServerMessage set = OptionSetMessage{request.session_id, request.request_id};
  co_return send(session, set);
}

asio::awaitable<Flow> dispatch(EngineSession& session, const ClientMessage& message) {
  if (const auto* ping = std::get_if<Ping>(&message)) {
    if (!is_valid_request_id(ping->request_id)) {
      refuse(session, kInvalidRequest);
      co_return Flow::go_on;
    }
    const ServerMessage pong = PongMessage{ping->request_id};
    co_return send(session, pong);
  }
  if (const auto* open = std::get_if<OpenEngine>(&message)) {
    co_return co_await handle_open_engine(session, *open);
  }
  if (const auto* search = std::get_if<Search>(&message)) {
    co_return co_await handle_search(session, *search);
  }
  if (const auto* cancel = std::get_if<Cancel>(&message)) {
    co_return co_await handle_cancel(session, *cancel);
  }
  if (const auto* close = std::get_if<CloseEngine>(&message)) {
    co_return co_await handle_close_engine(session, *close);
  }
  if (const auto* set = std::get_if<SetOption>(&message)) {
    co_return co_await handle_set_option(session, *set);
  }
  // Authentication happens once, before the session.
  refuse(session, kInvalidRequest);
  co_return Flow::go_on;
}

// Ticks that can find nothing to do are skipped: the ticker sleeps until the first tick of its
// 50 ms grid at which the idle limit can have passed or the running search's deadline can have
// come. A client frame moves the idle limit later (that tick then finds nothing and sleeps on);
// a search or a cancel moves a deadline earlier, and `after_event` then wakes the ticker sooner.
// An idle session so wakes once per idle period instead of twenty times a second, and a search
// costs no tick until its deadline.
Clock::time_point first_useful_instant(const EngineSession& session) {
  const auto limit = std::chrono::seconds(static_cast<std::int64_t>(
      std::min(session.handles.config->limits.idle_timeout_seconds, kLongestIdleSeconds)));
  // The limit itself does not end the session; one clock step beyond it does.
  Clock::time_point instant = session.socket.last_client_frame + limit + Clock::duration(1);
  if (session.engine && session.engine->active_search) {
    instant = std::min(instant, session.engine->active_search->deadline);
  }
  return instant;
}

// The first instant at or after `target` on the grid of ticks through `tick`.
Clock::time_point first_tick_from(Clock::time_point tick, Clock::time_point target) {
  if (target >= tick) {
    const auto steps = (target - tick + kSessionTick - Clock::duration(1)) / kSessionTick;
    return tick + steps * kSessionTick;
  }
  return tick - (tick - target) / kSessionTick * kSessionTick;
}

asio::awaitable<Flow> handle_tick(EngineSession& session) {
  session.wakeup->tick_due = false;
  const auto now = Clock::now();
  auto next = session.ticker.expiry() + kSessionTick;
  if (next < now) next = now;
  const auto idle = now > session.socket.last_client_frame ? now - session.socket.last_client_frame
                                                           : Clock::duration::zero();
  const auto limit_seconds = session.handles.config->limits.idle_timeout_seconds;
  // Compared as exact durations: the limit itself does not end the session.
  const auto idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(idle);
  if (static_cast<std::uint64_t>(idle_seconds.count()) > limit_seconds ||
      (static_cast<std::uint64_t>(idle_seconds.count()) == limit_seconds && idle > idle_seconds)) {
    co_return Flow::end;
  }
  if (session.engine && session.engine->active_search &&
      session.engine->active_search->deadline <= now) {
    fail_engine(session, kDeadlineExceeded);
  }
  session.ticker.expires_at(std::max(next, first_tick_from(next, first_useful_instant(session))));
  arm_ticker(session);
  co_return Flow::go_on;
}

asio::awaitable<Flow> handle_frame(EngineSession& session) {
  ReceivedFrame frame = std::move(*session.held_frame);
  session.held_frame.reset();
  if (frame.kind != ReceivedFrame::Kind::text) co_return Flow::end;
  session.socket.last_client_frame = Clock::now();
  // A request may wait on the engine: what earlier events queued goes out first.
  if (!co_await send_queued(session.socket)) co_return Flow::end;
  auto message = parse_client_message(frame.text);
  if (!message) {
    refuse(session, kInvalidRequest);
    co_return Flow::go_on;
  }
  co_return co_await dispatch(session, *message);
}

// Engine output, the one source that comes many times a second, waits for nothing.
Flow handle_engine_output(EngineSession& session) {
  std::optional<EngineLine> line = std::move(*session.held_line);
  session.held_line.reset();
  if (!line || line->failure) {
    fail_engine(session, kEngineOutputFailed);
    return Flow::go_on;
  }
  EngineLineResult result = handle_engine_line(*session.engine, line->text);
  if (auto* failure = std::get_if<EngineError>(&result)) {
    fail_engine(session, failure->message);
    return Flow::go_on;
  }
  if (auto* info = std::get_if<InfoMessage>(&result)) {
    return queue_server_message(session.socket, *info) ? Flow::go_on : Flow::end;
  }
  std::optional<ServerMessage> message;
  if (auto* best = std::get_if<BestmoveMessage>(&result)) message.emplace(std::move(*best));
  if (auto* cancelled = std::get_if<CancelledMessage>(&result)) {
    message.emplace(std::move(*cancelled));
  }
  if (!message) return Flow::go_on;
  return send(session, *message);
}

// Any event; the session's loop handles engine output itself, without this coroutine.
asio::awaitable<Flow> handle_event(EngineSession& session, Source source) {
  switch (source) {
    case Source::shutdown:
      co_return Flow::end;
    case Source::tick:
      co_return co_await handle_tick(session);
    case Source::frame:
      co_return co_await handle_frame(session);
    case Source::engine:
      co_return handle_engine_output(session);
  }
  co_return Flow::end;
}

// What follows every event that did not end the session: the activity mark, the ticker, and the
// event's error, queued; after an engine failure, `stop_failed` asks for the engine's stop.
Flow after_event(EngineSession& session) {
  runtime::set_engine_active(session.activity,
                             session.engine && session.engine->active_search.has_value());
  // A search or a cancel may have brought a deadline before the tick the ticker sleeps until.
  const auto sleeping_until = session.ticker.expiry();
  const auto wanted = first_tick_from(sleeping_until, first_useful_instant(session));
  if (wanted < sleeping_until) {
    session.ticker.expires_at(wanted);
    arm_ticker(session);
  }
  if (!session.pending_error) return Flow::go_on;
  const ServerMessage error =
      ErrorMessage{session.pending_error->code, session.pending_error->message};
  session.stop_failed = engine_failed(session);
  session.pending_error.reset();
  return send(session, error);
}

// After an engine failure the engine is stopped, only once the client has the error.
asio::awaitable<Flow> stop_failed_engine(EngineSession& session) {
  session.stop_failed = false;
  const bool sent = co_await send_queued(session.socket);
  co_await stop_engine(session);
  co_return sent ? Flow::go_on : Flow::end;
}

// Whether engine output waits and no other source is ready: the session's choice among the
// ready sources could then only be the engine.
bool only_engine_ready(EngineSession& session) {
  take_waiting(session);
  return session.held_line && session.engine && !session.held_frame && !session.wakeup->tick_due &&
         !session.handles.shutdown->is_set();
}

// The engine's reader has queued lines or ended. While the session waits with nothing to do,
// the lines are handled right here, in the reader's turn, as the session would handle them; the
// session's task is not woken for them, which saves a hand-over through the runtime's queue per
// wake-up. Whatever needs a wait (a send that the socket does not take at once, the stop of a
// failed engine, the end of the session) or another source that became ready goes to the task.
void engine_output_ready(Wakeup& wakeup) {
  assert(async::running_in_this_thread(wakeup.bell.get_executor()));
  EngineSession* session = wakeup.idle;
  // A send still in flight holds further output back until it is written, as the task would.
  if (session == nullptr || !session->socket.ws.next_layer().outbox().written()) {
    wakeup.ring();
    return;
  }
  while (only_engine_ready(*session)) {
    if (handle_engine_output(*session) == Flow::end || after_event(*session) == Flow::end ||
        session->stop_failed) {
      wakeup.ring();
      return;
    }
  }
  if (!session->socket.ws.next_layer().outbox().send() || session->held_frame ||
      session->held_line || wakeup.tick_due || session->handles.shutdown->is_set()) {
    wakeup.ring();
  }
}

// Sends what the events so far have queued, then waits for a source to ring: the messages of
// one wake-up leave in one send. False when that send fails, which ends the session.
asio::awaitable<bool> idle_wait(EngineSession& session) {
  // Nearly always the socket takes it all at once, and no coroutine is needed for the send.
  Outbox& outbox = session.socket.ws.next_layer().outbox();
  if (!outbox.send() && !co_await send_queued(session.socket)) co_return false;
  session.wakeup->idle = &session;
  auto [ignored] = co_await session.wakeup->bell.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ignored;
  assert(async::running_in_this_thread(session.socket.executor));
  session.wakeup->idle = nullptr;
  co_return true;
}

}  // namespace

asio::awaitable<void> run_engine_session(ClientSocket& socket, const SocketHandles& handles) {
  assert(async::running_in_this_thread(socket.executor));
  EngineSession session(handles, socket);
  socket.last_client_frame = Clock::now();
  start_wakeups(session);
  for (;;) {
    if (session.stop_failed && co_await stop_failed_engine(session) == Flow::end) break;
    const std::optional<Source> source = ready_source(session);
    if (!source) {
      if (!co_await idle_wait(session)) break;
      continue;
    }
    const Flow handled = *source == Source::engine ? handle_engine_output(session)
                                                   : co_await handle_event(session, *source);
    if (handled == Flow::end || after_event(session) == Flow::end) break;
  }
  co_await stop_engine(session);
  co_await close_client_socket(socket);
  stop_wakeups(session);
  runtime::set_engine_active(session.activity, false);
}

}  // namespace pellucor::engine::routes
