// Parsing and checking the command line, and the process facts its defaults depend on.
#include "host/command_line.hpp"

#include <array>
#include <cstdlib>

#include "json/json.hpp"
#include "platform/process.hpp"
#include "text/ascii.hpp"

namespace pellucor::host {
namespace {

// Matched byte for byte, both in parsing and in has_start_if_needed_argument.
constexpr std::string_view kStartIfNeededArgument = "--start-if-needed";
constexpr std::string_view kDefaultRelativeDataDirectory = "ostrabine-data";

struct CommandWord {
  std::string_view word;
  Command command;
};
// The order sets the word that command_word gives back, and each Command value has exactly one
// entry.
constexpr std::array<CommandWord, 6> kCommandWords{{
    {"serve", Command::serve},
    {"init", Command::init},
    {"rotate-token", Command::rotate_token},
    {"archive-backup", Command::archive_backup},
    {"archive-restore", Command::archive_restore},
    {"healthcheck", Command::healthcheck},
}};

// Options that consume the next argument, whatever it looks like.
enum class ValueField {
  data_directory,
  config_path,
  healthcheck_address,
  snapshot_path,
  update_marker
};
// Both --output and --input write snapshot_path, so when both appear the later one wins.
struct ValueOption {
  std::string_view name;
  ValueField field;
  std::string_view missing_message;
};
constexpr std::array<ValueOption, 6> kValueOptions{{
    {kDataDirectoryOption, ValueField::data_directory, kMissingDataDirectory},
    {kConfigOption, ValueField::config_path, kMissingConfigurationPath},
    {kAddressOption, ValueField::healthcheck_address, kMissingHealthcheckAddress},
    {kOutputOption, ValueField::snapshot_path, kMissingSnapshotPath},
    {kInputOption, ValueField::snapshot_path, kMissingSnapshotPath},
    {kUpdatePendingOption, ValueField::update_marker, kMissingUpdateMarker},
}};

// An unset variable and one set to the empty string both give an empty view, and callers treat
// both as unset.
std::string_view non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view{} : std::string_view{value};
}

}  // namespace

std::string_view command_word(Command command) {
  for (const auto& entry : kCommandWords) {
    if (entry.command == command) return entry.word;
  }
  // Reached only for a value that is not in kCommandWords.
  return "serve";
}

std::expected<ParsedCommandLine, std::string> parse_command_line(
    std::span<const std::string> arguments, RunOptions initial) {
  ParsedCommandLine parsed{ParsedCommandLine::Action::run, std::move(initial)};
  RunOptions& options = parsed.options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // Help and version end the run when they are met; what follows is never looked at.
    if (argument == "-h" || argument == "--help") {
      parsed.action = ParsedCommandLine::Action::print_usage;
      return parsed;
    }
    if (argument == "--version") {
      parsed.action = ParsedCommandLine::Action::print_version;
      return parsed;
    }
    bool matched = false;
    for (const auto& entry : kCommandWords) {
      if (argument != entry.word) continue;
      // Only the first command word counts: "serve init" is init, "init serve" is refused.
      if (options.command != Command::serve) return std::unexpected(std::string(kInvalidArguments));
      options.command = entry.command;
      matched = true;
      break;
    }
    if (matched) continue;
    for (const auto& option : kValueOptions) {
      if (argument != option.name) continue;
      // The value is taken whatever it looks like: "--data-dir --docker" sets the data directory
      // to "--docker". An option given as the last argument gets its missing_message instead.
      if (i + 1 >= arguments.size()) return std::unexpected(std::string(option.missing_message));
      const std::string& value = arguments[++i];
      switch (option.field) {
        case ValueField::data_directory:
          options.data_directory = value;
          break;
        case ValueField::config_path:
          options.config_path = value;
          break;
        case ValueField::healthcheck_address:
          // The address is kept as text, so bytes that are not valid UTF-8 are replaced rather
          // than carried on.
          options.healthcheck_address = json::replace_invalid_utf8(value);
          break;
        case ValueField::snapshot_path:
          options.snapshot_path = value;
          break;
        case ValueField::update_marker:
          options.update_marker = value;
          break;
      }
      matched = true;
      break;
    }
    if (matched) continue;
    // Flags may repeat, and the last of --tray and --no-tray wins, since each one just overwrites
    // the field.
    if (argument == "--docker") {
      options.docker = true;
    } else if (argument == kTrayOption) {
      options.tray = true;
    } else if (argument == "--no-tray") {
      options.tray = false;
    } else if (argument == kStartIfNeededArgument) {
      options.start_if_needed = true;
    } else {
      // Includes the empty argument and anything that is not valid UTF-8: no word matches it.
      return std::unexpected(std::string(kInvalidArguments));
    }
  }
  return parsed;
}

std::expected<void, std::string> check_run_options(const RunOptions& options) {
  // The order of checks decides the message: "init --start-if-needed --tray" reports the
  // start-if-needed text, not the tray one.
  if (options.start_if_needed && options.command != Command::serve) {
    return std::unexpected(std::string(kStartIfNeededOnlyForServe));
  }
  // The tray is refused together with --docker, even for serve.
  if (options.tray && (options.docker || options.command != Command::serve)) {
    return std::unexpected(std::string(kTrayOnlyForServe));
  }
  // The health check uses nothing but its address, so --config does not stop it.
  if (options.command == Command::healthcheck) return {};
  const bool config_allowed = options.command == Command::serve ||
                              options.command == Command::archive_backup ||
                              options.command == Command::archive_restore;
  // For example, "serve --config c.json --docker" is refused, while "archive-restore --config
  // c.json" passes.
  if (options.config_path && (!config_allowed || options.docker)) {
    return std::unexpected(std::string(kConfigOnlyForServe));
  }
  return {};
}

RunOptions initial_run_options() {
  RunOptions options;
  options.data_directory = default_data_directory();
  // The tray default follows the executable's name, and --tray or --no-tray can still override it
  // later in parse_command_line.
  options.tray = is_windowed_build();
  return options;
}

bool is_windowed_executable_name(std::string_view file_name) {
  // The stem drops the last extension; a name whose only dot leads it keeps it whole.
  std::string_view stem = file_name;
  // "Pellucor-Ostrabine.EXE" has the stem "Pellucor-Ostrabine" and matches.
  // "pellucor-ostrabine.tar.gz" keeps "pellucor-ostrabine.tar" and fails on length.
  // ".pellucor-ostrabine" keeps its leading dot and fails too.
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) stem = file_name.substr(0, dot);
  if (stem.size() != kWindowedExecutable.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    // kWindowedExecutable is all lower case, so lowering only the stem's characters is enough.
    if (text::ascii_lower(stem[i]) != kWindowedExecutable[i]) return false;
  }
  return true;
}

bool is_windowed_build() {
  const auto exe = platform::running_executable();
  // When the executable's path cannot be found or has no file name, the build counts as not
  // windowed and the tray default stays off.
  if (!exe) return false;
  const auto name = exe->filename().native();
  if (name.empty()) return false;
  return is_windowed_executable_name(name);
}

std::filesystem::path default_data_directory() {
  const std::filesystem::path suffix = std::filesystem::path("Pellucor") / "Ostrabine";
  // LOCALAPPDATA still wins when set, so a setting carried over from Windows keeps working.
  if (const auto value = non_empty_env("LOCALAPPDATA"); !value.empty()) {
    return std::filesystem::path(value) / suffix;
  }
  if (const auto value = non_empty_env("XDG_DATA_HOME"); !value.empty()) {
    return std::filesystem::path(value) / suffix;
  }
  if (const auto value = non_empty_env("HOME"); !value.empty()) {
    return std::filesystem::path(value) / ".local" / "share" / suffix;
  }
  // The relative fallback resolves against the working directory.
  return std::filesystem::path(kDefaultRelativeDataDirectory);
}

bool has_start_if_needed_argument(std::span<const std::string> raw_arguments) {
  // Nothing is parsed here, so an argument consumed as a value, as in "--data-dir
  // --start-if-needed", still counts.
  for (const auto& argument : raw_arguments) {
    if (argument == kStartIfNeededArgument) return true;
  }
  return false;
}

}  // namespace pellucor::host
