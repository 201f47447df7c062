// Entry point of both executables, pellucor-server and pellucor-ostrabine; the running file's
// name decides the windowed behaviour, nothing else differs.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <string>
#include <vector>

#include "desktop/tray.hpp"
#include "host/dispatch.hpp"
#include "host/run_failure.hpp"
#include "host/serving/healthcheck.hpp"
#include "host/serving/serve.hpp"
#include "platform/process_start.hpp"

int main(int argc, char** argv) {
  pellucor::platform::prepare_process_start();
  pellucor::host::set_message_box_handler(pellucor::desktop::show_message_box);
  const std::vector<std::string> raw_arguments(argv, argv + argc);
  std::expected<void, pellucor::host::RunError> result;
  try {
    result =
        pellucor::host::run(raw_arguments, {pellucor::host::healthcheck, pellucor::host::serve});
  } catch (const std::exception& failure) {
    // Errors are values; this only keeps a stray library exception from ending the process
    // without the startup_failed line.
    result = std::unexpected(pellucor::host::RunError::message(failure.what()));
  }
  if (!result) pellucor::host::report_run_failure(result.error(), raw_arguments);
  if (pellucor::desktop::display_lost()) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
