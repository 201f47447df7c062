// The process run: the command dispatch of the core, with the two network commands and the
// desktop shell's message box handed in from here, where the network stack and the toolkit are
// known.
#include "host/serving/run_process.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>

#include "desktop/tray.hpp"
#include "host/dispatch.hpp"
#include "host/run_failure.hpp"
#include "host/serving/healthcheck.hpp"
#include "host/serving/serve.hpp"
#include "platform/process_start.hpp"

namespace pellucor::host {

int run_process(std::span<const std::string> arguments, const RunHooks& hooks) {
  platform::prepare_process_start();
  const NetworkCommands network{
      healthcheck, [&hooks](ServeRequest request) { return serve(std::move(request), hooks); }};
  const std::string version = hooks.version.value_or(std::string(SERVER_VERSION));
  std::expected<void, RunError> result;
  try {
    result = run(arguments, network, version);
  } catch (const std::exception& failure) {
    // Errors are values; this only keeps a stray library exception from ending the process
    // without the startup_failed line.
    result = std::unexpected(RunError::message(failure.what()));
  }
  if (!result) report_run_failure(result.error(), arguments, desktop::show_message_box);
  if (desktop::display_lost()) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace pellucor::host
