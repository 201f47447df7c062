// The engine child process: spawning it, the stdout line reader and the stderr drainer
// (tasks that never run at the same time), command writes under a time-out, and the orderly stop.
#include "engine/engine_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "async/blocking.hpp"
#include "async/serial_executor.hpp"
#include "json/json.hpp"
#include "platform/descriptors.hpp"
#include "text/ids.hpp"

namespace pellucor::engine {

namespace asio = boost::asio;
using boost::system::error_code;
using Channel = asio::experimental::concurrent_channel<void(error_code, EngineLine)>;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

namespace {

// What the reader tasks share with the holder. The tasks keep it alive until they end.
struct ReaderState {
  ReaderState(const asio::any_io_executor& executor, std::function<void()> output_hook)
      // The readers and the abort signals must not run at the same time.
      : serial(async::serial_executor(executor)),
        stdout_pipe(serial),
        stderr_pipe(serial),
        lines(executor, kEngineLineCapacity),
        on_output(std::move(output_hook)) {}

  void notify() {
    if (on_output) on_output();
  }

  asio::any_io_executor serial;
  asio::posix::stream_descriptor stdout_pipe;
  asio::posix::stream_descriptor stderr_pipe;
  Channel lines;
  std::mutex tail_mutex;
  std::deque<char> stderr_tail;
  // Called on `serial` after lines were queued and when the reader ends.
  std::function<void()> on_output;
};

}  // namespace

struct EngineIo {
  EngineIo(const asio::any_io_executor& executor, std::function<void()> on_output)
      : stdin_pipe(executor),
        readers(std::make_shared<ReaderState>(executor, std::move(on_output))) {}
  EngineIo(const EngineIo&) = delete;
  EngineIo& operator=(const EngineIo&) = delete;
  ~EngineIo() { abort_readers(); }

  // Cancelling the channel ends a reader waiting for room in it (closing it alone would not);
  // closing the pipes ends one waiting to read, and one about to read again. (A cancellation
  // slot on every read would do the same at a cost on each of the thousands of reads a search
  // makes.) Both readers run on `serial`, so the pipes are closed there.
  void abort_readers() {
    if (aborted) return;
    aborted = true;
    readers->lines.cancel();
    readers->lines.close();
    asio::post(readers->serial, [state = readers] {
      error_code ignored;
      state->stdout_pipe.close(ignored);
      state->stderr_pipe.close(ignored);
    });
  }

  asio::posix::stream_descriptor stdin_pipe;
  std::shared_ptr<ReaderState> readers;
  // Set once the reader's failure text has been taken: the channel is then closed for the
  // holder even though nothing closed it.
  bool reader_finished = false;
  bool aborted = false;
};

namespace {

// Queues one element when the channel has room; it then holds `payload`, else `payload` is left
// as it was. Lines that fit go in without a wait; the holder hears of them when the reader has
// split what it read.
bool try_queue(ReaderState& state, EngineLine& payload) {
  return state.lines.try_send(error_code{}, std::move(payload));
}

// Queues one element, waiting while the channel is full; false once the channel is closed (the
// holder is gone).
asio::awaitable<bool> queue_waiting(ReaderState& state, EngineLine payload) {
  if (try_queue(state, payload)) co_return true;
  if (!state.lines.is_open()) co_return false;
  // The holder must hear of the full channel before the reader waits for room in it.
  state.notify();
  std::tuple<error_code> sent =
      co_await state.lines.async_send(error_code{}, std::move(payload), kNoThrow);
  co_return !std::get<0>(sent);
}

// A complete line: `start` (the bytes kept from earlier reads) followed by `rest`, decoded as
// UTF-8 with every invalid sequence replaced, without the carriage returns at its end.
std::string finish_line(std::string& start, std::string_view rest) {
  std::string_view bytes = rest;
  if (!start.empty()) {
    start.append(rest);
    bytes = start;
  }
  // Engines write ASCII; only text with a high byte needs the decoder's copy.
  const bool ascii = std::none_of(bytes.begin(), bytes.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  std::string text = ascii ? std::string(bytes) : json::replace_invalid_utf8(bytes);
  start.clear();
  while (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

asio::awaitable<void> read_engine_stdout(std::shared_ptr<ReaderState> state) {
  std::vector<char> chunk(kEngineReadChunk);
  // The bytes of a line whose newline has not been read yet.
  std::string partial;
  for (;;) {
    std::tuple<error_code, std::size_t> read =
        co_await state->stdout_pipe.async_read_some(asio::buffer(chunk), kNoThrow);
    const error_code ec = std::get<0>(read);
    const std::size_t count = std::get<1>(read);
    if (ec == asio::error::operation_aborted || !state->stdout_pipe.is_open()) co_return;
    if (ec || count == 0) break;
    std::string_view data(chunk.data(), count);
    bool queued = false;
    while (!data.empty()) {
      const std::size_t newline = data.find('\n');
      const std::string_view piece = data.substr(0, newline);
      // A line may hold kMaxEngineLineBytes bytes before its newline; the byte after them
      // ends the reader, and the lines after it in the same read are never delivered.
      if (partial.size() + piece.size() > kMaxEngineLineBytes) {
        EngineLine too_long{std::string(kEngineOutputLineTooLong), true};
        co_await queue_waiting(*state, std::move(too_long));
        state->notify();
        co_return;
      }
      if (newline == std::string_view::npos) {
        partial.append(piece);
        break;
      }
      data.remove_prefix(newline + 1);
      // A full channel holds the reader here, so the engine blocks on its own output. (Named
      // payloads throughout: g++ 12 destroys a temporary argument of a co_awaited call too
      // early.)
      EngineLine payload{finish_line(partial, piece), false};
      if (!try_queue(*state, payload) && !co_await queue_waiting(*state, std::move(payload))) {
        co_return;
      }
      queued = true;
    }
    if (queued) state->notify();
  }
  // Bytes after the last newline are not a line.
  EngineLine closed{std::string(kEngineOutputClosed), true};
  co_await queue_waiting(*state, std::move(closed));
  state->notify();
}

asio::awaitable<void> drain_engine_stderr(std::shared_ptr<ReaderState> state) {
  std::array<char, kStderrReadChunk> chunk;
  for (;;) {
    std::tuple<error_code, std::size_t> read =
        co_await state->stderr_pipe.async_read_some(asio::buffer(chunk), kNoThrow);
    const std::size_t count = std::get<1>(read);
    if (std::get<0>(read) || count == 0) co_return;
    std::lock_guard lock(state->tail_mutex);
    auto& tail = state->stderr_tail;
    for (std::size_t i = 0; i < count; ++i) {
      if (tail.size() >= kStderrTailBytes) tail.pop_front();
      tail.push_back(chunk[i]);
    }
  }
}

// Waits for the child's exit through its pidfd, at most until `deadline` (none: no limit).
asio::awaitable<bool> wait_for_exit(platform::ChildProcess& child,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (!child.valid() || child.try_reap()) co_return true;
  int watched = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return false;
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pidfd(executor, watched);
  if (deadline) {
    asio::steady_timer timer(executor, *deadline);
    auto result = co_await (pidfd.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow) ||
                            timer.async_wait(kNoThrow));
    if (result.index() == 1) co_return child.try_reap();
  } else {
    co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
  }
  co_return child.try_reap();
}

}  // namespace

EngineProcess::EngineProcess() = default;
EngineProcess::EngineProcess(EngineProcess&&) noexcept = default;
EngineProcess& EngineProcess::operator=(EngineProcess&&) noexcept = default;

EngineProcess::~EngineProcess() {
  // The child goes first (so the readers meet end of file), the permit last.
  child.kill_and_reap();
  io.reset();
}

namespace {

// The engine's process: its executable with its arguments, in the executable's folder.
EngineResult<platform::SpawnRequest> engine_spawn_request(const host::EngineConfig& config) {
  std::filesystem::path folder = config.executable.parent_path();
  if (folder.empty()) return engine_error(FailureKind::not_started, kEngineFolderUnavailable);
  return platform::SpawnRequest{
      .program = config.executable, .args = config.args, .working_directory = std::move(folder)};
}

// The engine around its started (or failed) child: pipes, readers and identity.
EngineResult<EngineProcess> attach_engine(
    std::expected<platform::ChildProcess, platform::OsError> child,
    const asio::any_io_executor& executor, const host::EngineConfig& config,
    const host::EngineLimits& limits, async::SemaphorePermit slot,
    const std::vector<std::filesystem::path>& tablebase_directories,
    std::function<void()> on_output) {
  // On every failure `slot` is dropped on return, which gives the permit back.
  auto not_started = [](std::string_view message) {
    return engine_error(FailureKind::not_started, message);
  };
  if (!child) return not_started(kEngineNotStarted);

  platform::UniqueFd in = child->take_stdin();
  if (!in) return not_started(kEngineStdinUnavailable);
  platform::UniqueFd out = child->take_stdout();
  if (!out) return not_started(kEngineStdoutUnavailable);
  platform::UniqueFd err = child->take_stderr();
  if (!err) return not_started(kEngineStderrUnavailable);

  auto session_id = text::random_hex(kSessionIdBytes);
  if (!session_id) return not_started(kEngineNotStarted);

  EngineProcess process;
  process.child = std::move(*child);
  try {
    process.io = std::make_unique<EngineIo>(executor, std::move(on_output));
    process.io->stdin_pipe.assign(in.release());
    auto readers = process.io->readers;
    readers->stdout_pipe.assign(out.release());
    readers->stderr_pipe.assign(err.release());
    asio::co_spawn(readers->serial, read_engine_stdout(readers), asio::detached);
    asio::co_spawn(readers->serial, drain_engine_stderr(readers), asio::detached);
  } catch (const std::exception&) {
    return not_started(kEngineNotStarted);
  }
  process.session_id = std::move(*session_id);
  process.engine_id = config.id;
  process.name = config.label;
  process.tablebase_path = json::replace_invalid_utf8(host::syzygy_path(tablebase_directories));
  process.startup_options = config.options;
  process.slot = std::move(slot);
  process.limits = limits;
  return process;
}

}  // namespace

EngineResult<EngineProcess> spawn_engine_process(
    const asio::any_io_executor& executor, const host::EngineConfig& config,
    const host::EngineLimits& limits, async::SemaphorePermit slot,
    const std::vector<std::filesystem::path>& tablebase_directories,
    std::function<void()> on_output) {
  auto request = engine_spawn_request(config);
  if (!request) return std::unexpected(std::move(request.error()));
  return attach_engine(platform::spawn_child(*request), executor, config, limits, std::move(slot),
                       tablebase_directories, std::move(on_output));
}

asio::awaitable<EngineResult<EngineProcess>> start_engine_process(
    asio::any_io_executor blocking, asio::any_io_executor executor, host::EngineConfig config,
    host::EngineLimits limits, async::SemaphorePermit slot,
    std::vector<std::filesystem::path> tablebase_directories, std::function<void()> on_output) {
  auto request = engine_spawn_request(config);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // Nearly always the descriptors are there, and the start costs no hand-over.
  auto child = platform::spawn_child(*request);
  if (!child && platform::is_descriptor_shortage(child.error().code) &&
      platform::on_io_loop_thread()) {
    // The start above asked for relief but could not wait for it here. A thread of `blocking`
    // tries again and waits for relief if the room asked for has not come yet; this task waits
    // for that thread without holding up the loop.
    // The request is copied: a start whose caller gave up still runs to its end there, and the
    // child it made is stopped as its result is dropped. (Named: g++ 12 destroys a temporary of
    // a co_await expression twice.)
    auto retry = [spawn = *request] { return platform::spawn_child(spawn); };
    child = co_await async::run_blocking(blocking, std::move(retry));
  }
  co_return attach_engine(std::move(child), executor, config, limits, std::move(slot),
                          tablebase_directories, std::move(on_output));
}

asio::awaitable<EngineResult<void>> write_uci_command(EngineProcess& process,
                                                      std::string_view command) {
  using namespace asio::experimental::awaitable_operators;
  if (command.size() > kMaxUciCommandBytes ||
      command.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    co_return engine_error(FailureKind::refused, kInvalidUciCommand);
  }
  if (!process.io || !process.io->stdin_pipe.is_open()) {
    co_return engine_error(FailureKind::unusable, kEngineInputClosed);
  }
  std::string line;
  line.reserve(command.size() + 1);
  line.append(command);
  line.push_back('\n');
  // Pipes need no flush: a completed write is in the engine's pipe.
  // (Kept apart: g++ 12 mishandles co_await inside a constructor's arguments.)
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, kCommandWriteTimeout);
  auto result = co_await (asio::async_write(process.io->stdin_pipe, asio::buffer(line), kNoThrow) ||
                          timer.async_wait(kNoThrow));
  if (result.index() == 1) co_return engine_error(FailureKind::unusable, kEngineInputTimedOut);
  const auto& outcome = std::get<0>(result);
  if (std::get<0>(outcome) || std::get<1>(outcome) != line.size()) {
    co_return engine_error(FailureKind::unusable, kEngineInputClosed);
  }
  co_return EngineResult<void>{};
}

asio::awaitable<std::optional<EngineLine>> receive_engine_line(EngineProcess& process) {
  if (!process.io || process.io->reader_finished) co_return std::nullopt;
  std::tuple<error_code, EngineLine> received =
      co_await process.io->readers->lines.async_receive(kNoThrow);
  const error_code ec = std::get<0>(received);
  if (ec) {
    // Closed by an abort, or this wait was cancelled (nothing was taken from the channel).
    if (ec == asio::experimental::error::channel_closed) process.io->reader_finished = true;
    co_return std::nullopt;
  }
  std::optional<EngineLine> line(std::move(std::get<1>(received)));
  if (line->failure) process.io->reader_finished = true;
  co_return line;
}

std::optional<std::optional<EngineLine>> try_receive_engine_line(EngineProcess& process) {
  if (!process.io || process.io->reader_finished) return std::optional<EngineLine>{};
  std::optional<std::optional<EngineLine>> taken;
  (void)process.io->readers->lines.try_receive([&](error_code ec, EngineLine line) {
    if (ec) {
      if (ec == asio::experimental::error::channel_closed) {
        process.io->reader_finished = true;
        taken.emplace();
      }
      return;
    }
    if (line.failure) process.io->reader_finished = true;
    taken.emplace(std::move(line));
  });
  return taken;
}

asio::awaitable<NextLine> next_engine_line(EngineProcess& process,
                                           std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (!process.io || process.io->reader_finished) co_return NextLine{NextLineStatus::closed, {}};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto result = co_await (receive_engine_line(process) || timer.async_wait(kNoThrow));
  if (result.index() == 1) co_return NextLine{NextLineStatus::timed_out, {}};
  auto& line = std::get<0>(result);
  if (!line) co_return NextLine{NextLineStatus::closed, {}};
  if (line->failure) co_return NextLine{NextLineStatus::failure, std::move(line->text)};
  co_return NextLine{NextLineStatus::line, std::move(line->text)};
}

asio::awaitable<void> shutdown_engine(EngineProcess& process) {
  process.active_search.reset();
  if (process.io) {
    (void)co_await write_uci_command(process, "stop");
    (void)co_await write_uci_command(process, "quit");
  }
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(process.limits.stop_ms);
  if (!co_await wait_for_exit(process.child, deadline)) {
    process.child.kill_group();
    co_await wait_for_exit(process.child, std::nullopt);
  }
  if (process.io) {
    process.io->abort_readers();
    std::lock_guard lock(process.io->readers->tail_mutex);
    process.io->readers->stderr_tail.clear();
  }
}

std::string engine_stderr_tail(const EngineProcess& process) {
  if (!process.io) return {};
  std::lock_guard lock(process.io->readers->tail_mutex);
  const auto& tail = process.io->readers->stderr_tail;
  return std::string(tail.begin(), tail.end());
}

}  // namespace pellucor::engine
