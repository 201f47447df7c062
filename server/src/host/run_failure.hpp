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
// escaped a thread of the service, std::terminate): report_run_failure with `what`. Never
// throws: when not even the line can be made, the exit code still tells of the failure.
[[noreturn]] void end_failed_run(std::string_view what, MessageBoxHandler message_box) noexcept;

}  // namespace pellucor::host
