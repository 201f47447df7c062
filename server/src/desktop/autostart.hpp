// The sign-in start: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/pellucor-ostrabine.desktop
// (default ~/.config/autostart), that starts pellucor-ostrabine from the application folder with
// the tray on and the current data folder and configuration file. The entry's text is built
// here, quoted by the Desktop Entry rules so that every character of the paths reaches the
// started program; its existence is the whole state.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellucor::desktop {

inline constexpr std::string_view kAutostartFileName = "pellucor-ostrabine.desktop";

inline constexpr std::string_view kNoAutostartFolder = "Could not find your autostart folder.";
inline constexpr std::string_view kReadAutostartFailed = "Could not read the autostart entry: ";
inline constexpr std::string_view kCreateAutostartFailed = "Could not create the autostart entry: ";
inline constexpr std::string_view kAutostartNotSaved = "The autostart entry was not saved.";
inline constexpr std::string_view kRemoveAutostartFailed = "Could not remove the autostart entry: ";
inline constexpr std::string_view kKeepWindowedExecutable =
    "Keep pellucor-ostrabine in the Ostrabine application folder before enabling sign-in startup.";
// Reasons after kCreateAutostartFailed for paths no entry can carry.
inline constexpr std::string_view kControlCharacterInPath =
    "the path {} holds a control character.";
inline constexpr std::string_view kPercentInApplicationFolder =
    "the application folder {} holds a % character.";
inline constexpr std::string_view kPathNotUtf8 = "the path {} is not valid UTF-8.";

// The environment the entry's folder is found from (split out so that tests give their own).
struct AutostartEnvironment {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> home;
  [[nodiscard]] static AutostartEnvironment current();
};

// $XDG_CONFIG_HOME/autostart/pellucor-ostrabine.desktop when XDG_CONFIG_HOME is an absolute
// path; else $HOME/.config/autostart/...; else kNoAutostartFolder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> startup_shortcut_path(
    const AutostartEnvironment& environment = AutostartEnvironment::current());

// Whether the entry exists (any kind of entry), or kReadAutostartFailed + the system's text.
[[nodiscard]] std::expected<bool, std::string> read_startup_shortcut(
    const AutostartEnvironment& environment = AutostartEnvironment::current());

// One argument of an Exec line: in double quotes with ", `, $ and \ escaped by a backslash and
// every % doubled (before the key file's own escaping of the whole value).
[[nodiscard]] std::string quote_exec_argument(std::string_view argument);
// A string value of a key file: \ as \\, a leading space as \s (control characters are refused
// before this is called).
[[nodiscard]] std::string escape_string_value(std::string_view value);

// The whole entry for the program `executable` (absolute) with the absolute data folder and
// configuration path; refuses paths that an entry cannot carry (control characters, ill-formed
// UTF-8, a % in the application folder) with kCreateAutostartFailed and the reason.
[[nodiscard]] std::expected<std::string, std::string> autostart_entry_text(
    const std::filesystem::path& executable, const std::filesystem::path& data_directory,
    const std::filesystem::path& configuration_path);

// Creates (enable) or removes the entry. `running_executable` is the running program's path,
// whose folder must hold pellucor-ostrabine (default: /proc/self/exe). Creating writes a
// temporary file beside the entry and renames it over the entry.
[[nodiscard]] std::expected<void, std::string> set_startup_shortcut(
    bool enable, const std::filesystem::path& data_directory,
    const std::filesystem::path& configuration_path,
    const AutostartEnvironment& environment = AutostartEnvironment::current(),
    std::optional<std::filesystem::path> running_executable = std::nullopt);

}  // namespace pellucor::desktop
