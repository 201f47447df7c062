// Event lines: the service's only log. Each notable step writes one compact JSON object
// {"event":name,"fields":{...}} with its keys in byte order and one LF to standard output, as a
// single write under a lock so lines of different threads never interleave. A line of the
// running service never waits: a standard output that is full (nobody reads it, or a terminal
// is paused), closed or missing drops it silently (SIGPIPE is ignored process-wide). Only the
// last lines before the process exits, which say how it ended, wait a moment for room; one that
// standard output does not take within that moment goes to standard error as well, and so does
// the line of a failed start whose standard output was closed from the start.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace pellucor::host {

// Event names of the service host (the `request` event belongs to the request guard).
inline constexpr std::string_view kEventInitialized = "initialized";
inline constexpr std::string_view kEventConfigurationLoaded = "configuration_loaded";
inline constexpr std::string_view kEventCredentialRotated = "credential_rotated";
inline constexpr std::string_view kEventArchiveSnapshotComplete = "archive_snapshot_complete";
inline constexpr std::string_view kEventListening = "listening";
inline constexpr std::string_view kEventShutdownStarted = "shutdown_started";
inline constexpr std::string_view kEventShutdownDeadline = "shutdown_deadline";
inline constexpr std::string_view kEventStopped = "stopped";
inline constexpr std::string_view kEventStartupFailed = "startup_failed";

// One field of an event: a text, a boolean or an unsigned integer. Signed integers are refused at
// compile time so that a stray `int` never turns silently into a boolean.
struct EventField {
  EventField(std::string_view k, std::string_view text) : key(k), value(std::string(text)) {}
  EventField(std::string_view k, const char* text) : key(k), value(std::string(text)) {}
  EventField(std::string_view k, const std::string& text) : key(k), value(text) {}
  EventField(std::string_view k, bool flag) : key(k), value(flag) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) EventField(std::string_view k, T number)
      : key(k), value(static_cast<std::uint64_t>(number)) {}
  template <std::signed_integral T>
  EventField(std::string_view k, T number) = delete;

  std::string key;
  std::variant<std::string, bool, std::uint64_t> value;
};

// What a line does when standard output is full.
enum class WhenFull {
  // The running service: a reader that has stopped reading must never hold a request or the
  // shutdown, so the line is dropped.
  drop,
  // A last line before the process exits (why a start failed, that the service stopped, what a
  // command did): nothing waits on it any more, and a reader that is only slow (a supervisor
  // under load, a pipe filled before the start) should still learn how the process ended. When
  // the output has not taken it within kLastLinesWait, it is written to standard error too.
  wait,
  // The line that says why a start failed: as `wait`, and written to standard error too when
  // standard output was closed when the process started. The /dev/null that stands in for it
  // then takes the line whole, and nobody would learn why there is no service.
  wait_even_if_closed,
};
// How long the last lines may hold the exit for room, all together.
inline constexpr std::chrono::milliseconds kLastLinesWait{2000};

// The line without its LF, e.g. {"event":"listening","fields":{"address":"127.0.0.1:8790",...}}.
[[nodiscard]] std::string format_event_line(std::string_view name,
                                            std::initializer_list<EventField> fields);
[[nodiscard]] std::string format_event_line_value(std::string_view name,
                                                  const nlohmann::json& fields);

// Writes `text` to standard output as one write under the lock that event lines take, so that
// it never lands inside an event line; what the output does not take is dropped. For the few
// whole lines that are not events (usage, version, already running). Allocates nothing, and
// nothing allocates while the lock is held: it also writes the line of a run that an allocation
// failure ends, from whichever thread that failure met.
void write_standard_output(std::string_view text, WhenFull when_full = WhenFull::drop) noexcept;

// Writes the event line and its LF to standard output. Never fails, never throws.
void log_event(std::string_view name, std::initializer_list<EventField> fields = {},
               WhenFull when_full = WhenFull::drop) noexcept;
// The same with the fields as a generic JSON object (anything else is written as the empty
// object); named apart so that braced field lists never meet nlohmann's initializer lists.
void log_event_value(std::string_view name, const nlohmann::json& fields) noexcept;

}  // namespace pellucor::host
