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
#include "platform/files.hpp"

namespace pellucor::commands {
namespace {

using host::Command;
using host::log_event;
using host::RunError;
using host::RunOptions;

constexpr std::string_view kVersionField = "version";
constexpr std::string_view kRestartRequiredField = "restart_required";
constexpr std::string_view kActionField = "action";

std::unexpected<RunError> run_error(std::string text) {
  return std::unexpected(RunError::message(std::move(text)));
}
std::unexpected<RunError> run_error(std::string_view text) { return run_error(std::string(text)); }

namespace fs = std::filesystem;

// With --config the data directory is the folder that holds the file ("." for a bare name).
fs::path directory_to_lock(const RunOptions& options) {
  if (!options.config_path) return options.data_directory;
  auto parent = options.config_path->parent_path();
  if (parent.empty()) parent = ".";
  return parent;
}

fs::path configuration_file(const RunOptions& options) {
  return options.config_path.value_or(options.data_directory / host::kConfigFileName);
}

bool is_archive_command(Command command) {
  return command == Command::archive_backup || command == Command::archive_restore;
}

struct SnapshotEnds {
  fs::path source;
  fs::path destination;
};

// The two refusals of the archive commands, in their order, and the ends of the copy.
std::expected<SnapshotEnds, RunError> snapshot_ends(const RunOptions& options,
                                                    const std::optional<fs::path>& archive) {
  if (!archive) return run_error(kArchiveDisabled);
  if (!options.snapshot_path) return run_error(kSnapshotPathRequired);
  if (options.command == Command::archive_backup) {
    return SnapshotEnds{*archive, *options.snapshot_path};
  }
  return SnapshotEnds{*options.snapshot_path, *archive};
}

// SQLite's text for a source it cannot open, "unable to open database file", names no file.
std::expected<void, RunError> check_snapshot_source(const fs::path& source) {
  auto status = platform::status_no_follow(source);
  if (!status) return run_error(host::path_failure(host::kCannotRead, source, status.error()));
  return {};
}

// Whether the run will initialise the data directory: only without --config, and not to rotate
// the credential of a directory that has no configuration.
bool initialises(const RunOptions& options) {
  return !options.config_path && options.command != Command::rotate_token &&
         !platform::entry_exists(configuration_file(options));
}

// What the command needs, checked without changing anything on disk: a directory still to be
// initialised that may be (a folder of the user's is refused before a lock file lands in it),
// the configuration it will load (such a directory gets the defaults) and the ends of an
// archive copy.
std::expected<void, RunError> check_inputs(const RunOptions& options) {
  std::optional<fs::path> archive = host::default_configuration(options.docker).archive;
  if (archive) archive = options.data_directory / *archive;
  if (initialises(options)) {
    if (platform::is_real_directory(options.data_directory)) {
      if (auto empty = host::check_initialisable(options.data_directory); !empty) {
        return run_error(std::move(empty.error()));
      }
    }
  } else {
    auto config = host::load_configuration(configuration_file(options));
    if (!config) return run_error(std::move(config.error()));
    archive = config->archive;
  }
  if (!is_archive_command(options.command)) return {};
  auto ends = snapshot_ends(options, archive);
  if (!ends) return std::unexpected(std::move(ends.error()));
  if (auto source = check_snapshot_source(ends->source); !source) return source;
  if (platform::entry_exists(ends->destination)) return run_error(archive::kSnapshotPathsRefused);
  return {};
}

}  // namespace

std::expected<void, RunError> dispatch_command(const RunOptions& options,
                                               const NetworkCommands& network,
                                               std::string_view version) {
  // What the command needs is checked before anything is made, so that a command bound to fail
  // leaves nothing behind. Taking the lock makes the folder and its lock file when they are
  // missing: the check comes first then. Otherwise the lock comes first, so that a running
  // service is reported as such, and the check follows when the directory is still to be
  // initialised.
  const fs::path directory = directory_to_lock(options);
  const bool lock_makes_files = !platform::entry_exists(directory / host::kLockFileName);
  if (lock_makes_files) {
    if (auto checked = check_inputs(options); !checked) return checked;
  }
  auto lock = host::lock_data_directory(directory);
  if (!lock) {
    if (lock.error().in_use) return std::unexpected(RunError::data_directory_in_use());
    return run_error(std::move(lock.error().message));
  }
  if (!lock_makes_files && initialises(options)) {
    if (auto checked = check_inputs(options); !checked) return checked;
  }

  std::filesystem::path configuration_path;
  if (!options.config_path) {
    if (options.command == Command::rotate_token) {
      if (auto rotated = host::rotate_credential(*lock); !rotated) {
        return run_error(std::move(rotated.error()));
      }
      log_event(host::kEventCredentialRotated, {{kRestartRequiredField, true}},
                host::WhenFull::wait);
      return {};
    }
    auto initialized = ensure_initialized_and_migrated(*lock, options.docker);
    if (!initialized) return run_error(std::move(initialized.error()));
    // For init the line is the last; any other command goes on.
    const bool last = options.command == Command::init;
    log_event(*initialized ? host::kEventInitialized : host::kEventConfigurationLoaded,
              {{kVersionField, std::string(version)}},
              last ? host::WhenFull::wait : host::WhenFull::drop);
    if (last) return {};
    configuration_path = lock->path / host::kConfigFileName;
  } else {
    // Used as given; serving resolves it later.
    configuration_path = *options.config_path;
  }

  if (auto migrated = migrate_archive_layout(*lock, configuration_path); !migrated) {
    return run_error(std::move(migrated.error()));
  }
  auto config = host::load_configuration(configuration_path);
  if (!config) return run_error(std::move(config.error()));

  if (is_archive_command(options.command)) {
    auto ends = snapshot_ends(options, config->archive);
    if (!ends) return std::unexpected(std::move(ends.error()));
    if (auto source = check_snapshot_source(ends->source); !source) return source;
    if (auto copied = archive::snapshot_archive(ends->source, ends->destination,
                                                archive_service::archive_read_models());
        !copied) {
      return run_error(std::move(copied.error()));
    }
    log_event(host::kEventArchiveSnapshotComplete,
              {{kActionField, host::command_word(options.command)}}, host::WhenFull::wait);
    return {};
  }

  ServeRequest request{
      std::move(*config), std::move(configuration_path), std::move(*lock),    options.docker,
      options.tray,       options.update_marker,         std::string(version)};
  if (auto served = network.serve(std::move(request)); !served) {
    return run_error(std::move(served.error()));
  }
  return {};
}

std::expected<void, RunError> run(std::span<const std::string> raw_arguments,
                                  const NetworkCommands& network, std::string_view version) {
  const auto arguments = raw_arguments.empty() ? raw_arguments : raw_arguments.subspan(1);
  auto parsed = host::parse_command_line(arguments, host::initial_run_options());
  if (!parsed) return run_error(std::move(parsed.error()));
  switch (parsed->action) {
    case host::ParsedCommandLine::Action::print_usage:
      host::write_standard_output(host::USAGE_TEXT, host::WhenFull::wait);
      return {};
    case host::ParsedCommandLine::Action::print_version:
      host::write_standard_output(
          std::string(host::kProductName).append(" ").append(version).append("\n"),
          host::WhenFull::wait);
      return {};
    case host::ParsedCommandLine::Action::run:
      break;
  }
  const RunOptions& options = parsed->options;
  if (auto checked = host::check_run_options(options); !checked)
    return run_error(std::move(checked.error()));
  if (options.command == Command::healthcheck) {
    if (auto ready = network.healthcheck(options.healthcheck_address); !ready) {
      return run_error(std::move(ready.error()));
    }
    return {};
  }
  return dispatch_command(options, network, version);
}

}  // namespace pellucor::commands
