// The error of a whole run and the way a failed run ends the process: a `startup_failed` event
// line and exit code 1, or, for a start with --start-if-needed against a data directory that
// another process holds, the already-running line and exit code 20.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pellucor::host {

inline constexpr std::string_view kAlreadyRunning = "Ostrabine is already running.";
inline constexpr std::string_view kStartFailurePrefix = "Ostrabine could not start: ";

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitAlreadyRunning = 20;

// One run error with its user-facing text. The data directory being held by another process is
// told apart by its kind, never by its text.
struct RunError {
  enum class Kind { message, data_directory_in_use };
  Kind kind = Kind::message;
  std::string text;

  [[nodiscard]] static RunError message(std::string text);
  // DataDirectoryInUse, with its display text.
  [[nodiscard]] static RunError data_directory_in_use();
  [[nodiscard]] const std::string& display_text() const { return text; }
};

// "Ostrabine could not start: " followed by the error's display text.
[[nodiscard]] std::string format_start_failure(const RunError& error);

// The windowed build's message box (the desktop shell's dialog), handed in by the executables'
// entry point: the core library has no toolkit of its own.
using MessageBoxHandler = void (*)(std::string_view text);

// What ending the run for `error` means; split from the ending itself so that it can be tested.
struct RunFailureOutcome {
  int exit_code = kExitFailure;
  bool already_running = false;  // print kAlreadyRunning instead of the startup_failed event
};
[[nodiscard]] RunFailureOutcome classify_run_failure(const RunError& error,
                                                     std::span<const std::string> raw_arguments);

// Ends the process for a failed run: writes the outcome's output, shows the message box text in
// the windowed build (through `message_box`, or without one as a line on standard error),
// flushes standard output and exits at once without waiting for tasks.
[[noreturn]] void report_run_failure(const RunError& error,
                                     std::span<const std::string> raw_arguments,
                                     MessageBoxHandler message_box);

// Ends the process as a failed run for an error met while the run went on (an exception that
// escaped a thread of the service, std::terminate): the startup_failed line with `what` and exit
// code 1, at once. No message box, in the windowed build either: the run had started, and a box
// that waited for the user would hold the data directory's lock and a service that answers
// nobody, while whatever supervises it waits for the process to end. Never throws: when not even
// the line can be made, the exit code still tells of the failure.
[[noreturn]] void end_failed_run(std::string_view what) noexcept;

// The message of a run that an allocation ended, as std::bad_alloc tells it.
inline constexpr std::string_view kOutOfMemoryMessage = "std::bad_alloc";
// Its whole startup_failed line, the one end_failed_run(kOutOfMemoryMessage) writes, made when
// the program is built: when memory has run out, nothing is left to format it with.
inline constexpr std::string_view kOutOfMemoryLine =
    "{\"event\":\"startup_failed\",\"fields\":{\"message\":\"std::bad_alloc\"}}\n";

// end_failed_run for an allocation that failed, without allocating: the constant line through
// the event lines' writer, then exit code 1. For the executables' replacement of operator new,
// which may call it from any thread, at any point, before the run has begun too.
[[noreturn]] void end_run_out_of_memory() noexcept;

}  // namespace pellucor::host
