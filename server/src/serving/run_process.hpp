// The one entry point of the service's executables. `main` of pellucor-server and
// pellucor-ostrabine calls it with no hooks; each test-hook executable has a small `main` of its
// own that reads its test files into `RunHooks` and calls it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "serving/run_hooks.hpp"

namespace pellucor::serving {

// The `startup_failed` text of a std::terminate that no exception caused (a thread left joinable,
// say).
inline constexpr std::string_view kTerminateWithoutException =
    "The service ended on an internal error";

// The whole process for its raw arguments (program path first): the process settings every run
// makes first, the command line, and the exit code. A failed run ends the process here
// (`startup_failed` or the already-running line), and so does a lost display. It also makes
// std::terminate end the process as a failed run rather than by SIGABRT.
[[nodiscard]] int run_process(std::span<const std::string> arguments, const RunHooks& hooks = {});

}  // namespace pellucor::serving
