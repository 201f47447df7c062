// The run of one process: the command line, then the commands that work on a data directory.
// Everything here happens on the main thread, one step after the other; only `serve` goes on
// to start other work.
#include "commands/dispatch.hpp"

#include "archive/snapshot.hpp"
#include "archive_service/read_models.hpp"
#include "commands/migration.hpp"
#include "commands/serve_request.hpp"
#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "host/events.hpp"

namespace pellucor::commands {
namespace {

using host::Command;
using host::log_event;
using host::RunError;
using host::RunOptions;

constexpr std::string_view kVersionField = "version";
constexpr std::string_view kRestartRequiredField = "restart_required";
constexpr std::string_view kActionField = "action";

std::unexpected<RunError> fail(std::string text) {
  return std::unexpected(RunError::message(std::move(text)));
}
std::unexpected<RunError> fail(std::string_view text) { return fail(std::string(text)); }

// With --config the data directory is the folder that holds the file ("." for a bare name).
std::filesystem::path directory_to_lock(const RunOptions& options) {
  if (!options.config_path) return options.data_directory;
  auto parent = options.config_path->parent_path();
  if (parent.empty()) parent = ".";
  return parent;
}

}  // namespace

std::expected<void, RunError> dispatch_command(const RunOptions& options,
                                               const NetworkCommands& network,
                                               std::string_view version) {
  auto lock = host::lock_data_directory(directory_to_lock(options));
  if (!lock) {
    if (lock.error().in_use) return std::unexpected(RunError::data_directory_in_use());
    return fail(std::move(lock.error().message));
  }

  std::filesystem::path configuration_path;
  if (!options.config_path) {
    if (options.command == Command::rotate_token) {
      if (auto rotated = host::rotate_credential(*lock); !rotated) {
        return fail(std::move(rotated.error()));
      }
      log_event(host::kEventCredentialRotated, {{kRestartRequiredField, true}});
      return {};
    }
    auto initialized = ensure_initialized_and_migrated(*lock, options.docker);
    if (!initialized) return fail(std::move(initialized.error()));
    log_event(*initialized ? host::kEventInitialized : host::kEventConfigurationLoaded,
              {{kVersionField, std::string(version)}});
    if (options.command == Command::init) return {};
    configuration_path = lock->path / host::kConfigFileName;
  } else {
    // Used as given; serving resolves it later.
    configuration_path = *options.config_path;
  }

  if (auto migrated = migrate_archive_layout(*lock, configuration_path); !migrated) {
    return fail(std::move(migrated.error()));
  }
  auto config = host::load_configuration(configuration_path);
  if (!config) return fail(std::move(config.error()));

  if (options.command == Command::archive_backup || options.command == Command::archive_restore) {
    if (!config->archive) return fail(kArchiveDisabled);
    if (!options.snapshot_path) return fail(kSnapshotPathRequired);
    const bool backup = options.command == Command::archive_backup;
    const auto& source = backup ? *config->archive : *options.snapshot_path;
    const auto& destination = backup ? *options.snapshot_path : *config->archive;
    if (auto copied =
            archive::snapshot_archive(source, destination, archive::archive_read_models());
        !copied) {
      return fail(std::move(copied.error()));
    }
    log_event(host::kEventArchiveSnapshotComplete,
              {{kActionField, host::command_word(options.command)}});
    return {};
  }

  ServeRequest request{
      std::move(*config), std::move(configuration_path), std::move(*lock),    options.docker,
      options.tray,       options.update_marker,         std::string(version)};
  if (auto served = network.serve(std::move(request)); !served) {
    return fail(std::move(served.error()));
  }
  return {};
}

std::expected<void, RunError> run(std::span<const std::string> raw_arguments,
                                  const NetworkCommands& network, std::string_view version) {
  const auto arguments = raw_arguments.empty() ? raw_arguments : raw_arguments.subspan(1);
  auto parsed = host::parse_command_line(arguments, host::initial_run_options());
  if (!parsed) return fail(std::move(parsed.error()));
  switch (parsed->action) {
    case host::ParsedCommandLine::Action::print_usage:
      host::write_standard_output(host::USAGE_TEXT);
      return {};
    case host::ParsedCommandLine::Action::print_version:
      host::write_standard_output(
          std::string(host::kVersionLinePrefix).append(version).append("\n"));
      return {};
    case host::ParsedCommandLine::Action::run:
      break;
  }
  const RunOptions& options = parsed->options;
  if (auto checked = host::check_run_options(options); !checked)
    return fail(std::move(checked.error()));
  if (options.command == Command::healthcheck) {
    if (auto ready = network.healthcheck(options.healthcheck_address); !ready) {
      return fail(std::move(ready.error()));
    }
    return {};
  }
  return dispatch_command(options, network, version);
}

}  // namespace pellucor::commands
