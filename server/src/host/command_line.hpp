// The command line of both executables: the parsed options (`RunOptions`), the parser with its
// argument rules, the checks that refuse bad combinations before any work, and the few facts
// about the running process that the defaults depend on (windowed build, default data directory).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/config.hpp"

namespace pellucor::host {

// The version of this build: the one place it is written. Everything that reports the version
// (events, capabilities, --version, the status window, the update check) is handed the running
// version by the process entry point, which is this value except in the test-hook builds.
inline constexpr std::string_view SERVER_VERSION = "0.1.8";
// The product's name, the one place it is written: the capabilities, the release manifests a
// check accepts, the tray, the sign-in entry, the import reports and --version all give this.
inline constexpr std::string_view kProductName = "Pellucor Ostrabine";
// The --version line of this build: the product's name, a space, the version and a line feed.
inline constexpr std::string_view kVersionLine = "Pellucor Ostrabine 0.1.8\n";
static_assert(kVersionLine.size() == kProductName.size() + 1 + SERVER_VERSION.size() + 1 &&
                  kVersionLine.starts_with(kProductName) &&
                  kVersionLine[kProductName.size()] == ' ' &&
                  kVersionLine.substr(kProductName.size() + 1, SERVER_VERSION.size()) ==
                      SERVER_VERSION &&
                  kVersionLine.ends_with('\n'),
              "the --version line must spell kProductName and SERVER_VERSION");

// Printed by -h and --help: eleven lines, each ended by a single line feed.
inline constexpr std::string_view USAGE_TEXT =
    "Pellucor Ostrabine\n"
    "Usage: pellucor-server [serve|init|rotate-token] [--data-dir <directory>] [--docker]\n"
    "pellucor-server archive-backup --data-dir <directory> --output <new.sqlite3>\n"
    "pellucor-server archive-restore --data-dir <directory> --input <backup.sqlite3>\n"
    "pellucor-server --config <config.json>\n"
    "pellucor-server healthcheck [--address <IP:port>]\n"
    "First serve initializes an empty data directory automatically. init does not start\n"
    "the server. rotate-token requires the server to be stopped. Credentials are never\n"
    "printed. --docker binds inside the container; publish only to host loopback.\n"
    "Windows: pellucor-ostrabine opens the tray; pellucor-server --tray also enables it.\n"
    "Use --no-tray for a headless server.\n";
static_assert(USAGE_TEXT.starts_with(kProductName) && USAGE_TEXT[kProductName.size()] == '\n',
              "the help text must begin with kProductName on a line of its own");

// A health check asks where a service with the default configuration listens.
inline constexpr std::string_view kDefaultHealthcheckAddress = kDefaultListen;

// Texts of the parser and of the checks after parsing.
inline constexpr std::string_view kInvalidArguments = "Invalid arguments; use --help";
inline constexpr std::string_view kMissingDataDirectory = "Missing data directory";
inline constexpr std::string_view kMissingConfigurationPath = "Missing configuration path";
inline constexpr std::string_view kMissingHealthcheckAddress = "Missing healthcheck address";
inline constexpr std::string_view kMissingSnapshotPath = "Missing snapshot path";
inline constexpr std::string_view kMissingUpdateMarker = "Missing update marker";
inline constexpr std::string_view kStartIfNeededOnlyForServe =
    "--start-if-needed is only supported for serve";
inline constexpr std::string_view kTrayOnlyForServe =
    "The desktop tray is supported only for native Windows serve; use --no-tray for headless "
    "operation";
inline constexpr std::string_view kConfigOnlyForServe =
    "--config is only supported for serve without --docker";

enum class Command { serve, init, rotate_token, archive_backup, archive_restore, healthcheck };

// The command word as typed on the command line ("rotate-token", "archive-backup", ...).
[[nodiscard]] std::string_view command_word(Command command);

// The options that other programs pass to the service: the update helper (its snapshots, its
// health check and the restart it holds back), the update runner's restart and the sign-in entry.
inline constexpr std::string_view kDataDirectoryOption = "--data-dir";
inline constexpr std::string_view kConfigOption = "--config";
inline constexpr std::string_view kAddressOption = "--address";
inline constexpr std::string_view kOutputOption = "--output";
inline constexpr std::string_view kInputOption = "--input";
inline constexpr std::string_view kUpdatePendingOption = "--update-pending";
inline constexpr std::string_view kTrayOption = "--tray";

// The parsed command line. Defaults that depend on the process (data directory, tray) are
// filled in by `initial_run_options`; the parser only overwrites what the arguments name.
struct RunOptions {
  Command command = Command::serve;
  std::filesystem::path data_directory;
  std::optional<std::filesystem::path> config_path;
  std::optional<std::filesystem::path> update_marker;
  // --output and --input are two names of this one field.
  std::optional<std::filesystem::path> snapshot_path;
  std::string healthcheck_address{kDefaultHealthcheckAddress};
  bool docker = false;
  bool tray = false;
  bool start_if_needed = false;
};

// What the arguments asked for: a run with options, or printing help/version and ending at once.
struct ParsedCommandLine {
  enum class Action { run, print_usage, print_version };
  Action action = Action::run;
  RunOptions options;
};

// Parses the arguments after the program path, starting from `initial`. The error is the
// user-facing text ("Invalid arguments; use --help", "Missing data directory", ...).
[[nodiscard]] std::expected<ParsedCommandLine, std::string> parse_command_line(
    std::span<const std::string> arguments, RunOptions initial);

// The checks after parsing that need no work: --start-if-needed and the tray only with serve,
// --config only with serve/archive-backup/archive-restore and not with --docker. A healthcheck
// skips the --config check (it ignores --config entirely).
[[nodiscard]] std::expected<void, std::string> check_run_options(const RunOptions& options);

// The defaults before any argument is read: the default data directory and, for the windowed
// executable, the tray on.
[[nodiscard]] RunOptions initial_run_options();

// The executables of an application folder: the service, its windowed build and the update
// helper.
inline constexpr std::string_view kServerExecutable = "pellucor-server";
inline constexpr std::string_view kWindowedExecutable = "pellucor-ostrabine";
inline constexpr std::string_view kUpdateHelperExecutable = "pellucor-update";

// Whether the running executable (/proc/self/exe) is the windowed build pellucor-ostrabine.
[[nodiscard]] bool is_windowed_build();
// The test behind it, on a file name: its stem equals "pellucor-ostrabine" under ASCII case
// folding.
[[nodiscard]] bool is_windowed_executable_name(std::string_view file_name);

// $LOCALAPPDATA/Pellucor/Ostrabine when LOCALAPPDATA is set; else $XDG_DATA_HOME/Pellucor/
// Ostrabine; else $HOME/.local/share/Pellucor/Ostrabine; else the relative "ostrabine-data".
// Empty variables count as unset.
[[nodiscard]] std::filesystem::path default_data_directory();

// Scans every raw argument, program path included, for "--start-if-needed" byte for byte.
[[nodiscard]] bool has_start_if_needed_argument(std::span<const std::string> raw_arguments);

}  // namespace pellucor::host
