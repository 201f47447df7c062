// The process run: the command dispatch, with the two network commands and the desktop shell's
// message box handed in from here, where the network stack and the toolkit are known.
#include "serving/run_process.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>

#include "async/loop_runner.hpp"
#include "commands/dispatch.hpp"
#include "desktop/tray.hpp"
#include "host/run_failure.hpp"
#include "serving/healthcheck.hpp"
#include "serving/process_settings.hpp"
#include "serving/serve.hpp"

namespace pellucor::serving {

namespace {

// What std::terminate does in this process. An exception that reached a place it must not (a
// noexcept function of a library the service uses, the end of a thread) ends the run as a failed
// run with the exception's text, as one that escapes a loop of the service does, instead of
// SIGABRT: whatever supervises the service restarts a failed run, and the line says why.
[[noreturn]] void end_failed_run_on_terminate() noexcept {
  std::string_view what = kTerminateWithoutException;
  try {
    if (const auto exception = std::current_exception()) std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
    what = async::kUnknownException;
  }
  host::end_failed_run(what);
}

}  // namespace

int run_process(std::span<const std::string> arguments, const RunHooks& hooks) {
  std::set_terminate(end_failed_run_on_terminate);
  apply_process_settings();
  const commands::NetworkCommands network{healthcheck, [&hooks](commands::ServeRequest request) {
                                            return serve(std::move(request), hooks);
                                          }};
  const std::string version = hooks.version.value_or(std::string(host::SERVER_VERSION));
  std::expected<void, host::RunError> result;
  try {
    result = commands::run(arguments, network, version);
  } catch (const std::exception& failure) {
    // Errors are values; this only keeps a stray library exception from ending the process
    // without the startup_failed line.
    result = std::unexpected(host::RunError::message(failure.what()));
  }
  if (!result) host::report_run_failure(result.error(), arguments, desktop::show_message_box);
  if (desktop::display_lost()) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace pellucor::serving
