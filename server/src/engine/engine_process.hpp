// One UCI engine running as a child process: starting it from a configured engine, writing
// command lines under a time-out, turning its output into a bounded channel of lines,
// draining its standard error, and stopping and reaping it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/semaphore.hpp"
#include "engine/chess_rules.hpp"
#include "engine/failure.hpp"
#include "engine/records.hpp"
#include "host/config.hpp"
#include "platform/process.hpp"

namespace pellucor::engine {

inline constexpr std::string_view kEngineFolderUnavailable = "Engine folder unavailable";
inline constexpr std::string_view kEngineNotStarted = "Engine executable could not be started";
inline constexpr std::string_view kEngineStdinUnavailable = "Engine stdin unavailable";
inline constexpr std::string_view kEngineStdoutUnavailable = "Engine stdout unavailable";
inline constexpr std::string_view kEngineStderrUnavailable = "Engine stderr unavailable";
inline constexpr std::string_view kInvalidUciCommand = "Invalid UCI command";
inline constexpr std::string_view kEngineInputTimedOut = "Engine input timed out";
inline constexpr std::string_view kEngineInputClosed = "Engine input closed";
inline constexpr std::string_view kEngineOutputClosed = "Engine output closed";
inline constexpr std::string_view kEngineOutputLineTooLong = "Engine output line exceeds limit";

inline constexpr std::size_t kSessionIdBytes = 16;
inline constexpr std::size_t kMaxUciCommandBytes = 65536;
inline constexpr std::size_t kMaxEngineLineBytes = 16384;
inline constexpr std::size_t kStderrTailBytes = 16384;
inline constexpr std::size_t kEngineLineCapacity = 64;
// Read at once from the engine's output. A busy engine writes hundreds of lines between two
// reads; taking them in one read saves a system call and a wake-up per kilobyte.
inline constexpr std::size_t kEngineReadChunk = 16384;
inline constexpr std::size_t kStderrReadChunk = 1024;
inline constexpr std::chrono::seconds kCommandWriteTimeout{1};

// One element of the engine-line channel: a line (UTF-8, without its terminator) or one of
// the reader's failure texts, after which the reader has ended.
struct EngineLine {
  std::string text;
  bool failure = false;
};

// The search running on an engine (at most one).
struct ActiveSearch {
  std::string search_id;
  std::string position_id;
  std::chrono::steady_clock::time_point deadline;
  SearchPosition position;
  bool cancelled = false;
  // The words of the output line being read; kept for its capacity, since a search reads
  // thousands of lines.
  std::vector<std::string_view> words;
};

struct EngineIo;  // pipes, channel, stderr ring and reader tasks; engine_process.cpp

struct EngineProcess {
  EngineProcess();
  EngineProcess(EngineProcess&&) noexcept;
  EngineProcess& operator=(EngineProcess&&) noexcept;
  // Kills the child (if it still runs), aborts the readers, then returns the slot.
  ~EngineProcess();

  platform::ChildProcess child;
  // The engine's stdin, the line channel (capacity 64), the stderr ring (16 KiB) and the
  // two reader tasks.
  std::unique_ptr<EngineIo> io;
  std::string session_id;  // 32 lower-case hexadecimal digits
  std::string engine_id;
  std::string name;
  std::string author;
  std::vector<EngineOption> options;
  std::string tablebase_path;
  std::map<std::string, std::string> startup_options;
  std::optional<ActiveSearch> active_search;
  std::set<std::string> used_search_ids;
  async::SemaphorePermit slot;
  host::EngineLimits limits;
};

// Starts the engine; waits for nothing it writes. On failure the permit is back at once.
// The reader tasks run on `executor` when its handlers never run at the same time (a strand,
// or a context of one thread), else on a strand of their own.
// `on_output`, when given, is called there whenever the reader has queued lines or has
// ended, so a holder that waits for several things at once can wake for engine output without
// keeping a receive pending (which costs a wake-up and a cancellation per line). Holders that
// pass it must run on that same executor.
[[nodiscard]] EngineResult<EngineProcess> spawn_engine_process(
    const boost::asio::any_io_executor& executor, const host::EngineConfig& config,
    const host::EngineLimits& limits, async::SemaphorePermit slot,
    const std::vector<std::filesystem::path>& tablebase_directories,
    std::function<void()> on_output = {});

// spawn_engine_process for a caller on an I/O loop thread, which never waits for descriptor
// relief: when the process is out of descriptors, the start is tried again on `blocking`, a
// pool whose threads may wait for relief, while the caller's task waits without holding its
// thread. Elsewhere the same as spawn_engine_process. Takes its arguments by value, since the
// task may outlive the caller's temporaries.
[[nodiscard]] boost::asio::awaitable<EngineResult<EngineProcess>> start_engine_process(
    boost::asio::any_io_executor blocking, boost::asio::any_io_executor executor,
    host::EngineConfig config, host::EngineLimits limits, async::SemaphorePermit slot,
    std::vector<std::filesystem::path> tablebase_directories, std::function<void()> on_output = {});

// Writes the command and "\n" within one second. The only way anything writes to an engine.
[[nodiscard]] boost::asio::awaitable<EngineResult<void>> write_uci_command(
    EngineProcess& process, std::string_view command);

enum class NextLineStatus { line, failure, closed, timed_out };
struct NextLine {
  NextLineStatus status;
  std::string text;  // the line, or the reader's failure text
};

// The next element of the line channel, waiting no later than `deadline`.
[[nodiscard]] boost::asio::awaitable<NextLine> next_engine_line(
    EngineProcess& process, std::chrono::steady_clock::time_point deadline);

// The next element of the line channel if one is waiting now: nothing when none waits; an
// empty element once the channel has ended.
std::optional<std::optional<EngineLine>> try_receive_engine_line(EngineProcess& process);

// The next element of the line channel without a deadline; nothing once the channel has
// closed. Cancellable (it may lose the race of an awaitable operator without losing a line
// that was not yet delivered).
[[nodiscard]] boost::asio::awaitable<std::optional<EngineLine>> receive_engine_line(
    EngineProcess& process);

// "stop", "quit", up to `limits.stop_ms` for the exit, then kill; never fails.
boost::asio::awaitable<void> shutdown_engine(EngineProcess& process);

// What the engine has written to standard error lately (at most 16 KiB); for diagnostics.
[[nodiscard]] std::string engine_stderr_tail(const EngineProcess& process);

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace pellucor::engine
