// Ending a failed run: the event line or the already-running line, the message-box text in the
// windowed build, and the exit code.
#include "host/run_failure.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/command_line.hpp"
#include "host/data_directory.hpp"
#include "host/events.hpp"

namespace pellucor::host {
namespace {

constexpr std::string_view kMessageField = "message";

std::string with_line_feed(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  return line;
}

}  // namespace

RunError RunError::message(std::string text) { return {Kind::message, std::move(text)}; }

RunError RunError::data_directory_in_use() {
  return {Kind::data_directory_in_use, std::string(kDataDirectoryInUseText)};
}

std::string format_start_failure(const RunError& error) {
  return std::string(kStartFailurePrefix) + error.display_text();
}

namespace {

void show_message_box(MessageBoxHandler message_box, std::string_view text) {
  if (message_box != nullptr) {
    message_box(text);
    return;
  }
  // One whole line per write; a closed stream only loses the line.
  const std::string line = with_line_feed(text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

RunFailureOutcome classify_run_failure(const RunError& error,
                                       std::span<const std::string> raw_arguments) {
  if (error.kind == RunError::Kind::data_directory_in_use &&
      has_start_if_needed_argument(raw_arguments)) {
    return {kExitAlreadyRunning, true};
  }
  return {kExitFailure, false};
}

void report_run_failure(const RunError& error, std::span<const std::string> raw_arguments,
                        MessageBoxHandler message_box) {
  const auto outcome = classify_run_failure(error, raw_arguments);
  if (outcome.already_running) {
    write_standard_output(with_line_feed(kAlreadyRunning), WhenFull::wait);
    if (is_windowed_build()) show_message_box(message_box, kAlreadyRunning);
  } else {
    log_event(kEventStartupFailed, {{kMessageField, error.display_text()}},
              WhenFull::wait_even_if_closed);
    if (is_windowed_build()) show_message_box(message_box, format_start_failure(error));
  }
  std::fflush(nullptr);
  // Tasks that the run left behind are not waited for.
  std::_Exit(outcome.exit_code);
}

void end_failed_run(std::string_view what) noexcept {
  try {
    std::string line = format_event_line(kEventStartupFailed, {{kMessageField, what}});
    line.push_back('\n');
    write_standard_output(line, WhenFull::wait_even_if_closed);
  } catch (...) {
    // Memory ran out again: the exit code alone tells of the failure.
  }
  std::fflush(nullptr);
  // Tasks that the run left behind are not waited for.
  std::_Exit(kExitFailure);
}

void end_run_out_of_memory() noexcept {
  // The first thread to get here writes the line and ends the process; another whose allocation
  // fails meanwhile waits for that end rather than cut the line short. The same thread failing
  // again on its way (nothing here allocates, but the exit must not depend on that) exits at once.
  static constinit std::atomic<pthread_t> ending{};
  static constinit std::atomic<bool> claimed{false};
  if (claimed.exchange(true)) {
    if (pthread_equal(ending.load(), pthread_self())) std::_Exit(kExitFailure);
    for (;;) ::pause();
  }
  ending.store(pthread_self());
  // The writer takes the event lines' lock and writes from the caller's bytes; no stdio, whose
  // streams another thread may hold.
  write_standard_output(kOutOfMemoryLine, WhenFull::wait_even_if_closed);
  std::_Exit(kExitFailure);
}

}  // namespace pellucor::host
