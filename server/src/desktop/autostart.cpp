// The XDG autostart entry of the sign-in start: its folder, its text and its creation and
// removal.
#include "desktop/autostart.hpp"

#include <cerrno>
#include <cstdlib>

#include "host/command_line.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace pellucor::desktop {
namespace {

constexpr std::string_view kAutostartFolder = "autostart";
constexpr std::string_view kConfigFolder = ".config";
// The temporary file's name is this prefix, the hex text of kTemporaryRandomBytes random bytes and
// kTemporarySuffix. It therefore starts with a dot and ends in .tmp rather than .desktop, so only
// the final rename gives the entry its own name.
constexpr std::string_view kTemporaryPrefix = ".pellucor-ostrabine.desktop.";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryRandomBytes = 8;

// An unset variable and an empty one both give nothing, so an empty HOME falls through exactly as
// a missing one does.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Replaces only the first "{}" in the pattern, and a pattern without one comes back unchanged. The
// search runs before the value is inserted, so braces inside the value are never replaced. For
// example, "the path {} is not valid UTF-8." with "/a" gives "the path /a is not valid UTF-8.".
std::string with_value(std::string_view pattern, std::string_view value) {
  std::string text(pattern);
  const auto at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

std::string create_failure(std::string_view reason) {
  return std::string(kCreateAutostartFailed) + std::string(reason);
}

// Bytes 0x00 to 0x1F and 0x7F count as control characters. Reading each byte as unsigned char
// keeps the bytes of multi-byte UTF-8 (0x80 and up) from turning negative and passing the < 0x20
// test.
bool has_control_character(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The reason a path cannot be carried by an entry, or nothing.
std::optional<std::string> path_refusal(const std::string& path) {
  // UTF-8 is checked first. Its message shows the path with the invalid sequences replaced, so the
  // message is itself valid text. Only a well-formed path reaches the control-character test.
  if (!json::is_valid_utf8(path)) return with_value(kPathNotUtf8, json::replace_invalid_utf8(path));
  if (has_control_character(path)) return with_value(kControlCharacterInPath, path);
  return std::nullopt;
}

std::string exec_line(const std::filesystem::path& executable,
                      const std::filesystem::path& data_directory,
                      const std::filesystem::path& configuration_path) {
  std::string line = quote_exec_argument(executable.string());
  line.append(" ").append(host::kTrayOption);
  line.append(" ").append(host::kDataDirectoryOption).append(" ");
  line.append(quote_exec_argument(data_directory.string()));
  line.append(" ").append(host::kConfigOption).append(" ");
  line.append(quote_exec_argument(configuration_path.string()));
  return line;
}

// Uses the error_code overload, so a failure comes back as the system's message text instead of as
// an exception.
std::expected<std::filesystem::path, std::string> absolute_path(const std::filesystem::path& p) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(p, error);
  if (error) return std::unexpected(error.message());
  return absolute;
}

}  // namespace

// Reads both variables afresh on each call; nothing is cached.
AutostartEnvironment AutostartEnvironment::current() {
  return {variable("XDG_CONFIG_HOME"), variable("HOME")};
}

std::expected<std::filesystem::path, std::string> startup_shortcut_path(
    const AutostartEnvironment& environment) {
  // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and is ignored.
  if (environment.xdg_config_home && !environment.xdg_config_home->empty() &&
      environment.xdg_config_home->front() == '/') {
    return std::filesystem::path(*environment.xdg_config_home) / kAutostartFolder /
           kAutostartFileName;
  }
  // HOME is used as it stands: unlike XDG_CONFIG_HOME, a relative HOME is not rejected.
  if (environment.home && !environment.home->empty()) {
    return std::filesystem::path(*environment.home) / kConfigFolder / kAutostartFolder /
           kAutostartFileName;
  }
  return std::unexpected(std::string(kNoAutostartFolder));
}

std::expected<bool, std::string> read_startup_shortcut(const AutostartEnvironment& environment) {
  auto path = startup_shortcut_path(environment);
  if (!path) return std::unexpected(path.error());
  // Links are not followed, so a dangling symlink, a directory or any other kind of entry at the
  // path counts as an existing entry.
  auto status = platform::status_no_follow(*path);
  if (status) return true;
  // ENOENT and ENOTDIR (a component of the path is a file) both mean there is no entry. Any other
  // error, such as EACCES, is reported instead of being read as false.
  if (status.error().code == ENOENT || status.error().code == ENOTDIR) return false;
  return std::unexpected(std::string(kReadAutostartFailed) + status.error().message);
}

// For example, the argument a$b%c becomes "a\$b%%c" with its quotes. Spaces need no escape because
// the whole argument sits inside the double quotes.
std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Only a space at index 0 becomes \s; later spaces are kept. For example, " a b" gives "\sa b",
// and "x\y" gives "x\\y".
std::string escape_string_value(std::string_view value) {
  std::string escaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') {
      escaped.append("\\\\");
    } else if (c == ' ' && i == 0) {
      // A key file drops white space at the start of a value unless it is escaped.
      escaped.append("\\s");
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

std::expected<std::string, std::string> autostart_entry_text(
    const std::filesystem::path& executable, const std::filesystem::path& data_directory,
    const std::filesystem::path& configuration_path) {
  // The paths are checked in the order executable, data folder, configuration path. The first
  // refusal is returned, so at most one reason is reported.
  for (const auto* path : {&executable, &data_directory, &configuration_path}) {
    if (auto refusal = path_refusal(path->string()))
      return std::unexpected(create_failure(*refusal));
  }
  // The program's folder becomes the entry's Path= key, which is the started program's working
  // directory.
  const auto folder = executable.parent_path();
  // A field code in the program's own path would be left unexpanded when the entry's program
  // is looked up, so the desktop would never start it.
  if (folder.string().find('%') != std::string::npos) {
    return std::unexpected(
        create_failure(with_value(kPercentInApplicationFolder, folder.string())));
  }
  // Path= is the only value without Exec quoting. That value and the Exec value both pass through
  // escape_string_value.
  std::string text = "[Desktop Entry]\n";
  text.append("Type=Application\n");
  text.append("Name=").append(host::kProductName).append("\n");
  text.append("Comment=Start ").append(host::kProductName).append(" when I sign in\n");
  text.append("Path=").append(escape_string_value(folder.string())).append("\n");
  text.append("Exec=")
      .append(escape_string_value(exec_line(executable, data_directory, configuration_path)))
      .append("\n");
  return text;
}

std::expected<void, std::string> set_startup_shortcut(
    bool enable, const std::filesystem::path& data_directory,
    const std::filesystem::path& configuration_path, const AutostartEnvironment& environment,
    std::optional<std::filesystem::path> running_executable) {
  // Enabling and disabling both resolve the same path first. If it cannot be found, nothing on
  // disk is touched.
  auto path = startup_shortcut_path(environment);
  if (!path) return std::unexpected(path.error());

  if (!enable) {
    // Removing an entry that is not there, or whose folder is a file, counts as success, so
    // disabling twice is not an error.
    auto removed = platform::remove_file(*path);
    if (removed || removed.error().code == ENOENT || removed.error().code == ENOTDIR) return {};
    return std::unexpected(std::string(kRemoveAutostartFailed) + removed.error().message);
  }

  if (!running_executable) {
    auto self = platform::running_executable();
    if (!self) return std::unexpected(self.error().message);
    running_executable = std::move(*self);
  }
  // The entry names the windowed executable in the running program's folder, not the running
  // program itself.
  const auto target = running_executable->parent_path() / host::kWindowedExecutable;
  // status_follow follows links, so a symlink to a regular file passes. A missing file, a dangling
  // link or a directory all give kKeepWindowedExecutable.
  const auto target_status = platform::status_follow(target);
  if (!target_status || target_status->kind != platform::EntryKind::regular) {
    return std::unexpected(std::string(kKeepWindowedExecutable));
  }
  // Relative data and configuration paths are made absolute here, against the current working
  // directory. The started program runs with Path= as its working directory, so a relative path
  // would point elsewhere.
  auto data = absolute_path(data_directory);
  if (!data) return std::unexpected(data.error());
  auto configuration = absolute_path(configuration_path);
  if (!configuration) return std::unexpected(configuration.error());
  auto text = autostart_entry_text(target, *data, *configuration);
  if (!text) return std::unexpected(text.error());

  // The autostart folder and any missing parents are created before the temporary file is written
  // into it.
  const auto folder = path->parent_path();
  if (auto made = platform::create_directories(folder); !made) {
    return std::unexpected(create_failure(made.error().message));
  }
  // A random name keeps two writers working at the same time from sharing one temporary file.
  auto random = platform::random_bytes(kTemporaryRandomBytes);
  if (!random) return std::unexpected(create_failure(random.error().message));
  const auto temporary = folder / (std::string(kTemporaryPrefix) + platform::to_lower_hex(*random) +
                                   std::string(kTemporarySuffix));
  // On a failed write the partial file is removed. The result of that removal is ignored so that
  // the write error is the one reported.
  if (auto written = platform::write_new_file_synced(temporary, *text); !written) {
    (void)platform::remove_file(temporary);
    return std::unexpected(create_failure(written.error().message));
  }
  // The entry's own name appears only after its full text has been written and synced. If the
  // rename fails, the temporary file is removed in the same way.
  if (auto renamed = platform::rename_replace(temporary, *path); !renamed) {
    (void)platform::remove_file(temporary);
    return std::unexpected(create_failure(renamed.error().message));
  }
  // This last check has no system text to add, so the message is kAutostartNotSaved on its own.
  if (!platform::is_real_file(*path)) return std::unexpected(std::string(kAutostartNotSaved));
  return {};
}

}  // namespace pellucor::desktop
