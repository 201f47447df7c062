// The service's settings: the records held in config.json, their defaults, the strict reader and
// the byte-exact writer of the file, and the loading and validation that turn the file and the
// owner-credential file into one checked `Config`.
//
// A `Config` is a plain value: built whole by `parse_config`/`default_configuration`, never changed
// once loaded; whoever keeps it holds its own copy.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::host {

// Member names are the keys of config.json.
struct Limits {
  std::uint32_t max_connections = 16;
  std::uint64_t max_pending_tickets = 64;
  std::uint32_t requests_per_minute = 240;
  std::uint32_t archive_reads_per_minute = 1200;
  std::uint32_t preflight_requests_per_minute = 2400;
  std::uint64_t max_request_bytes = 4096;
  std::uint64_t request_timeout_seconds = 10;
  std::uint64_t authentication_timeout_seconds = 5;
  std::uint64_t idle_timeout_seconds = 30;
  std::uint64_t shutdown_timeout_seconds = 5;

  bool operator==(const Limits&) const = default;
};

struct EngineLimits {
  std::uint64_t max_processes = 4;
  std::uint64_t handshake_ms = 3000;
  std::uint64_t stop_ms = 1000;
  std::uint64_t max_search_ms = 300000;
  // Signed so that a negative value reads and is then refused by validation.
  std::int64_t max_threads = 8;
  std::int64_t max_hash_mib = 1024;

  bool operator==(const EngineLimits&) const = default;
};

struct EngineConfig {
  std::string id;
  std::string label;
  std::filesystem::path executable;
  std::vector<std::string> args;
  // UCI option values by option name (byte order); every value is a text.
  std::map<std::string, std::string> options;

  bool operator==(const EngineConfig&) const = default;
};

// Where a new configuration keeps the archive, relative to the data directory:
// `archive/archive.sqlite3`.
[[nodiscard]] std::filesystem::path default_archive_path();
inline constexpr std::string_view kDefaultListen = "127.0.0.1:8790";
inline constexpr std::string_view kDockerListen = "0.0.0.0:8790";
// The maker's web application, the first allowed origin of a new data directory.
inline constexpr std::string_view kWebApplicationOrigin = "https://app.pellucor.com";

// Members of config.json that other modules read or rewrite in place, leaving the rest of the file
// as it is: the backup folder, and the engine list (which the tray also counts) with the members
// of its entries.
inline constexpr std::string_view kBackupDirectoryKey = "backup_directory";
inline constexpr std::string_view kEnginesKey = "engines";
inline constexpr std::string_view kEngineIdKey = "id";
inline constexpr std::string_view kEngineLabelKey = "label";
inline constexpr std::string_view kEngineExecutableKey = "executable";
inline constexpr std::string_view kEngineArgsKey = "args";
inline constexpr std::string_view kEngineOptionsKey = "options";
// What such a rewrite says when config.json holds no configuration document it can change.
inline constexpr std::string_view kInvalidConfigurationDocument = "Invalid Ostrabine configuration";

// What the commands, the import queue and the backups say when the configuration names no
// archive.
inline constexpr std::string_view kArchiveDisabled = "Archive is disabled";

struct Config {
  std::string listen;
  std::vector<std::string> allowed_origins;
  std::string token_file;
  bool allow_non_loopback = false;
  Limits limits;
  std::vector<EngineConfig> engines;
  EngineLimits engine_limits;
  // nullopt: the service runs without an archive (kArchiveDisabled).
  std::optional<std::filesystem::path> archive = default_archive_path();
  std::vector<std::filesystem::path> tablebase_directories;
  // nullopt: the default backup folder.
  std::optional<std::filesystem::path> backup_directory;
  bool automatic_import = true;
  // Not a key of config.json: filled by `load_configuration` from the file named by `token_file`.
  // Never write it to an event line, an error text or a log.
  std::string owner_credential;

  bool operator==(const Config&) const = default;
};

// ---- Records and config.json (config_io.cpp) ----

// File name of the configuration inside a data directory.
inline constexpr std::string_view kConfigFileName = "config.json";
// The writers' failure when a path cannot be written as Unicode text.
inline constexpr std::string_view kInvalidUtf8PathMessage =
    "path contains invalid UTF-8 characters";

// The record written into a new data directory; `docker` changes only `listen` and
// `allow_non_loopback`.
[[nodiscard]] Config default_configuration(bool docker);

// Reads the bytes of config.json strictly: undeclared, repeated or missing record keys, wrong
// types (null included, except for `archive`/`backup_directory`) and numbers outside a member's
// width fail; inside an engine's `options` a repeated name keeps the last value. The error text
// is the reader's own (callers show their own message). `owner_credential` stays empty.
[[nodiscard]] std::expected<Config, std::string> parse_config(std::string_view bytes);

// config.json as a generic value, read by the rules of `parse_config` (a name repeated inside an
// engine's `options` keeps its last value): for the writers that change some members of the file
// and keep the others as they are. Fails with the reader's message.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_config_document(
    std::string_view bytes);

// Reads one engine entry from a generic JSON value with the same rules (for the engine registry).
[[nodiscard]] std::expected<EngineConfig, std::string> parse_engine_config(
    const nlohmann::json& value);

// The exact bytes of config.json: declared member order, two-space pretty layout, LF line breaks,
// no final line feed; `automatic_import` only when false; never `owner_credential`.
// Fails with kInvalidUtf8PathMessage when a path is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> write_config_pretty(const Config& config);

// One engine as a generic JSON object (members come out in key order when written).
// Fails with kInvalidUtf8PathMessage when `executable` is not valid UTF-8.
[[nodiscard]] std::expected<nlohmann::json, std::string> engine_config_to_value(
    const EngineConfig& engine);

// The engine's SyzygyPath: the tablebase directories joined with ':' (validation refuses ':' in
// a directory, so the list splits back unambiguously).
[[nodiscard]] std::string syzygy_path(const std::vector<std::filesystem::path>& directories);

// ---- Loading (config_loading.cpp) ----

inline constexpr std::uint64_t kMaxConfigFileBytes = 65536;
inline constexpr std::uint64_t kMaxCredentialFileBytes = 1024;

inline constexpr std::string_view kCannotReadConfigMessage = "Cannot read configuration file";
inline constexpr std::string_view kConfigTooLargeMessage = "Configuration file is too large";
inline constexpr std::string_view kInvalidConfigJsonMessage =
    "Invalid configuration JSON or unknown setting";
inline constexpr std::string_view kArchiveSymlinkMessage = "Archive database cannot be a symlink";
inline constexpr std::string_view kArchiveNotRegularFileMessage =
    "Archive database must be a regular file";
inline constexpr std::string_view kEngineExecutableMissingMessage =
    "Configured engine executable does not exist";
inline constexpr std::string_view kCredentialTooLargeMessage = "Credential file is too large";
inline constexpr std::string_view kCannotReadCredentialMessage = "Cannot read owner credential";

// Why the archive database's path cannot be used: kArchiveSymlinkMessage for a link,
// kArchiveNotRegularFileMessage for anything else that is not a regular file (a folder, FIFO,
// socket or device). Nothing when it is a regular file or cannot be examined, as a database
// yet to be made. Checked when the configuration is loaded and again when the archive is opened.
[[nodiscard]] std::optional<std::string_view> archive_path_refusal(
    const std::filesystem::path& path);

// Reads config.json at `config_path`, makes its relative paths absolute against the folder that
// holds it, reads the owner credential and validates the result. Failures carry one English
// message (the texts above, a validation message, or the operating system's text).
[[nodiscard]] std::expected<Config, std::string> load_configuration(
    const std::filesystem::path& config_path);

// ---- Validation (config_validation.cpp) ----

inline constexpr std::string_view kTooManyTablebaseDirectoriesMessage =
    "At most 16 tablebase directories are supported";
inline constexpr std::string_view kInvalidTablebaseDirectoryMessage =
    "Invalid tablebase directory path";
inline constexpr std::string_view kListenNotSocketAddressMessage =
    "Listen must be an IP socket address";
inline constexpr std::string_view kNonLoopbackMessage =
    "Non-loopback binding requires allow_non_loopback";
inline constexpr std::string_view kInvalidCredentialFormatMessage =
    "Invalid owner credential format";
inline constexpr std::string_view kOriginCountMessage = "Configure 1 to 32 allowed origins";
inline constexpr std::string_view kInvalidOriginMessage = "Invalid allowed origin";
inline constexpr std::string_view kInexactOriginMessage =
    "Origins must be exact HTTP(S) origins without a trailing slash";
inline constexpr std::string_view kEngineLimitsMessage =
    "Engine resource limits are outside supported ranges";
inline constexpr std::string_view kInvalidEngineMessage = "Invalid owner engine registration";
inline constexpr std::string_view kLimitsMessage = "Resource limits are outside supported ranges";

// Checks a Config already in memory; the first failing check gives its message. Changes nothing.
[[nodiscard]] std::expected<void, std::string> validate_configuration(const Config& config);

// Every byte is an ASCII letter, digit, '_' or '-' (the empty text passes; length is separate).
[[nodiscard]] bool is_valid_identifier(std::string_view text);

// Every entry is at most 4,096 bytes and holds no NUL byte.
[[nodiscard]] bool validate_engine_arguments(const std::vector<std::string>& args);

}  // namespace pellucor::host
