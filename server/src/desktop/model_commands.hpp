// The tray's numbered commands and everything about them that needs no toolkit: the popup menu's
// items and their enabled state, what each command does, the browser address and the folders
// the commands open, which targets may be handed to the desktop's opener, and the state of the
// connection-token window. The toolkit code only draws these and performs the chosen action.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::desktop {

// Command ids; menu items, buttons and the icon's click all become one of these.
enum class CommandId : int {
  show_status = 10,
  open_pellucor = 11,
  open_engines = 12,
  open_archive = 13,
  open_data = 14,
  copy_token = 15,
  show_token = 16,
  quit = 17,
  toggle_reveal = 20,
  close_token = 21,
  close_status = 22,
  check_updates = 23,
  install_update = 24,
  open_import = 25,
  open_reports = 26,
  copy_address = 27,
  toggle_startup = 28,
  save_backup_folder = 30,
};

// What a command asks the toolkit side to do.
enum class Action {
  none,               // unknown id, or nothing chosen in the menu
  refresh_status,     // create/refresh the status window and bring it to the front
  open_browser,       // open `CommandPlan::target` (an address)
  open_folder,        // open `CommandPlan::target` (a folder)
  copy_token,         // the owner credential to the clipboard, marked secret
  open_token_window,  // open or raise the token window
  request_shutdown,   // set the shutdown signal
  toggle_token_reveal,
  close_token_window,
  close_status_window,
  start_update_check,
  start_update_install,
  copy_address,  // "http://{address}" to the clipboard
  toggle_startup_entry,
  save_backup_folder,
};

// Texts the commands show.
inline constexpr std::string_view kOpenFailed = "The desktop could not open the selected location.";
inline constexpr std::string_view kCopyTokenFailed =
    "Could not copy the token. Try again when the clipboard is available.";
inline constexpr std::string_view kCopyAddressFailed =
    "Could not copy address. Try again when the clipboard is available.";
inline constexpr std::string_view kTokenWindowFailed = "Could not open the token window.";
inline constexpr std::string_view kBackupFolderSaved =
    "Backup folder saved. Backups and restores use this folder on this Ostrabine.";

inline constexpr std::string_view kPlayPath = "/play/";

// One entry of the popup menu: a separator, or an item with its id, label and enabled state.
struct MenuEntry {
  bool separator = false;
  CommandId id = CommandId::show_status;
  std::string_view label;
  bool enabled = true;
};

// The menu in order; items 23 and 24 follow the update state's `can_check` / `can_install`.
[[nodiscard]] std::vector<MenuEntry> tray_menu_entries(bool can_check, bool can_install);

// The fixed label of a menu item, or empty for an id that is not a menu item.
[[nodiscard]] std::string_view menu_label(CommandId id);

// What the tray needs to know to turn a command into an action.
struct CommandContext {
  std::vector<std::string> allowed_origins;
  std::filesystem::path data_directory;
  // Config.archive as loaded (absolute), or nullopt when the service has no archive.
  std::optional<std::filesystem::path> archive;
  // The value of PELLUCOR_ENGINE_DIRECTORY when set (any value).
  std::optional<std::string> engine_directory_variable;
};

struct CommandPlan {
  Action action = Action::none;
  std::string target;  // the address or folder for the open actions
};

// The action of command `id`. Ids that are no command give Action::none.
[[nodiscard]] CommandPlan plan_command(int id, const CommandContext& context);

// The browser address of command 11: the first allowed origin that starts with
// "http://127.0.0.1:", else with "http://localhost:", else with "https://", else the maker's web
// application; trailing slashes removed, then "/play/".
[[nodiscard]] std::string browser_address(std::span<const std::string> allowed_origins);

// The folder a folder command opens; nullopt for any other id.
[[nodiscard]] std::optional<std::filesystem::path> command_folder(CommandId id,
                                                                  const CommandContext& context);

// Whether the desktop's opener may be given `target`: an existing folder (links followed) for
// the folder commands, an address beginning with "http://127.0.0.1:", "http://localhost:" or
// "https://" for the browser. Anything else is refused, so no file is ever opened or run.
[[nodiscard]] bool may_open_folder(const std::filesystem::path& folder);
[[nodiscard]] bool may_open_address(std::string_view address);

// "http://{address}": the listening address as "IPv4:port" or "[IPv6]:port".
[[nodiscard]] std::string copied_address_text(std::string_view listening_address);

// ---- The connection-token window ----

inline constexpr std::string_view kTokenWindowTitle = "Ostrabine connection token";
inline constexpr std::string_view kTokenAdvice = "Use this token to connect Pellucor to Ostrabine.";
inline constexpr std::string_view kTokenWarning =
    "Keep it private. Clipboard tools may retain copied tokens.";
inline constexpr std::string_view kTokenCaption = "Connection token";
inline constexpr std::string_view kRevealLabel = "Reveal";
inline constexpr std::string_view kHideLabel = "Hide";
inline constexpr std::string_view kCopyTokenLabel = "Copy token";
inline constexpr std::string_view kCloseLabel = "Close";
// 32 times U+2022 BULLET: the field's text while the token is hidden.
[[nodiscard]] std::string masked_placeholder();
// U+25CF BLACK CIRCLE, the mask character while hidden.
inline constexpr char32_t kMaskCharacter = U'\u25CF';
inline constexpr int kTokenWindowWidth = 650;
inline constexpr int kTokenWindowHeight = 280;
// The accent frame on the window's outermost pixels, inside its client area.
inline constexpr int kTokenFrameWidth = 1;

// What the token window's field and Reveal button show.
struct TokenFieldView {
  std::string text;  // the token only while revealed
  bool masked = true;
  std::string_view button_label = kRevealLabel;
};

// The window's state: none, open and hidden, open and revealed. At most one window exists.
class TokenWindowModel {
 public:
  // Command 16: true when a new window is to be made (it starts hidden); false when the
  // existing one is only raised.
  bool open();
  // Command 20 on an open window; nothing when no window is open.
  void toggle_reveal();
  // Close from any road (button, Esc, title bar, shutdown): back to no window, hidden.
  void close();

  [[nodiscard]] bool is_open() const { return open_; }
  [[nodiscard]] bool revealed() const { return revealed_; }
  [[nodiscard]] TokenFieldView field(std::string_view token) const;

 private:
  bool open_ = false;
  bool revealed_ = false;
};

}  // namespace pellucor::desktop
