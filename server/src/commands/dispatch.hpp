// The commands that work on a data directory: take its lock, initialise or rotate the
// credential, migrate the archive layout, load the configuration, and either copy the archive
// offline or hand over to serving. Also the whole run: parse, check, health check or dispatch.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "host/command_line.hpp"
#include "host/config.hpp"
#include "host/run_failure.hpp"

namespace pellucor::commands {

inline constexpr std::string_view kArchiveDisabled = host::kArchiveDisabled;
inline constexpr std::string_view kSnapshotPathRequired = "Snapshot path required";

struct ServeRequest;

// The two commands that need the network stack, which lives in a library above this one; the
// process entry point hands them in (`serving::healthcheck` and `serving::serve`). Errors are
// display texts.
struct NetworkCommands {
  std::function<std::expected<void, std::string>(std::string_view address)> healthcheck;
  std::function<std::expected<void, std::string>(ServeRequest request)> serve;
};

// Carries out a checked command line (never healthcheck). `version` is the running version,
// reported by the events and handed on to serving.
[[nodiscard]] std::expected<void, host::RunError> dispatch_command(
    const host::RunOptions& options, const NetworkCommands& network,
    std::string_view version = host::SERVER_VERSION);

// The whole run for the raw process arguments (program path first): parse, print help or
// version, check, health check or dispatch. Success means exit code 0.
[[nodiscard]] std::expected<void, host::RunError> run(
    std::span<const std::string> raw_arguments, const NetworkCommands& network,
    std::string_view version = host::SERVER_VERSION);

}  // namespace pellucor::commands
