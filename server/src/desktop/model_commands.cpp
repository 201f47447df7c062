// The tray's commands without a toolkit: menu, dispatch, targets and the token window's state.
#include "desktop/model_commands.hpp"

#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "platform/files.hpp"

namespace pellucor::desktop {
namespace {

// Prefixes in order of preference for browser_address, and the whole list of prefixes
// may_open_address accepts.
constexpr std::string_view kLoopbackOrigin = "http://127.0.0.1:";
constexpr std::string_view kLocalhostOrigin = "http://localhost:";
constexpr std::string_view kSecureOrigin = "https://";
// The hidden token always shows 32 bullets, whatever the token's length. Each U+2022 takes three
// UTF-8 bytes, so the placeholder is 96 bytes.
constexpr std::size_t kPlaceholderLength = 32;
constexpr std::string_view kPlaceholderCharacter = "\u2022";

struct Label {
  CommandId id;
  std::string_view text;
};

// Table order is menu order. menu_label and tray_menu_entries both walk it. Ids missing here, such
// as toggle_reveal, have no label.
constexpr Label kLabels[] = {
    {CommandId::show_status, "Ostrabine status\u2026"},
    {CommandId::open_pellucor, "Open Pellucor"},
    {CommandId::open_engines, "Open engines folder"},
    {CommandId::open_archive, "Open archive folder"},
    {CommandId::open_import, "Open import folder"},
    {CommandId::open_reports, "Open import reports"},
    {CommandId::open_data, "Open Ostrabine data folder"},
    {CommandId::copy_token, "Copy connection token"},
    {CommandId::show_token, "Show connection token\u2026"},
    {CommandId::check_updates, "Check for updates\u2026"},
    {CommandId::install_update, "Update and restart"},
    {CommandId::quit, "Quit Ostrabine"},
};

}  // namespace

// Linear scan. An id not in kLabels, e.g. CommandId::close_token, gives an empty view.
std::string_view menu_label(CommandId id) {
  for (const auto& label : kLabels) {
    if (label.id == id) return label.text;
  }
  return {};
}

// The 12 labels plus 3 separators give 15 entries.
std::vector<MenuEntry> tray_menu_entries(bool can_check, bool can_install) {
  std::vector<MenuEntry> entries;
  for (const auto& label : kLabels) {
    // Separators group status, folders, token and updates, and Quit.
    if (label.id == CommandId::open_engines || label.id == CommandId::copy_token ||
        label.id == CommandId::quit) {
      // A separator carries the id of the item it precedes, an empty label and enabled = false.
      entries.push_back(
          MenuEntry{.separator = true, .id = label.id, .label = {}, .enabled = false});
    }
    // Only the two update items depend on the flags; every other item is always enabled.
    bool enabled = true;
    if (label.id == CommandId::check_updates) enabled = can_check;
    if (label.id == CommandId::install_update) enabled = can_install;
    entries.push_back(MenuEntry{.id = label.id, .label = label.text, .enabled = enabled});
  }
  return entries;
}

std::string browser_address(std::span<const std::string> allowed_origins) {
  std::string_view chosen = host::kWebApplicationOrigin;
  bool found = false;
  for (const auto prefix : {kLoopbackOrigin, kLocalhostOrigin, kSecureOrigin}) {
    for (const auto& origin : allowed_origins) {
      if (origin.starts_with(prefix)) {
        chosen = origin;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  while (!chosen.empty() && chosen.back() == '/') chosen.remove_suffix(1);
  std::string address(chosen);
  address.append(kPlayPath);
  return address;
}

std::optional<std::filesystem::path> command_folder(CommandId id, const CommandContext& context) {
  switch (id) {
    case CommandId::open_engines:
      // The variable is used verbatim. An empty value gives an empty path, which may_open_folder
      // refuses.
      if (context.engine_directory_variable) {
        return std::filesystem::path(*context.engine_directory_variable);
      }
      return context.data_directory / host::kEnginesFolder;
    case CommandId::open_archive:
      // The archive is a path whose containing folder is opened. A path with no parent part falls
      // back to the default archive folder.
      if (context.archive && context.archive->has_parent_path()) {
        return context.archive->parent_path();
      }
      return context.data_directory / host::kArchiveFolder;
    case CommandId::open_data:
      return context.data_directory;
    case CommandId::open_import:
      return context.data_directory / host::kImportFolder;
    case CommandId::open_reports:
      return context.data_directory / host::kReportsFolder;
    default:
      return std::nullopt;
  }
}

// The raw int comes straight from the toolkit. Any value that is not an enumerator, e.g. 19,
// reaches the final return and gives Action::none with an empty target.
CommandPlan plan_command(int id, const CommandContext& context) {
  switch (static_cast<CommandId>(id)) {
    case CommandId::show_status:
      return {Action::refresh_status, {}};
    case CommandId::open_pellucor:
      return {Action::open_browser, browser_address(context.allowed_origins)};
    case CommandId::open_engines:
    case CommandId::open_archive:
    case CommandId::open_data:
    case CommandId::open_import:
    case CommandId::open_reports:
      return {Action::open_folder,
              command_folder(static_cast<CommandId>(id), context).value_or("").string()};
    case CommandId::copy_token:
      return {Action::copy_token, {}};
    case CommandId::show_token:
      return {Action::open_token_window, {}};
    case CommandId::quit:
      return {Action::request_shutdown, {}};
    case CommandId::toggle_reveal:
      return {Action::toggle_token_reveal, {}};
    case CommandId::close_token:
      return {Action::close_token_window, {}};
    case CommandId::close_status:
      return {Action::close_status_window, {}};
    case CommandId::check_updates:
      return {Action::start_update_check, {}};
    case CommandId::install_update:
      return {Action::start_update_install, {}};
    case CommandId::copy_address:
      return {Action::copy_address, {}};
    case CommandId::toggle_startup:
      return {Action::toggle_startup_entry, {}};
    case CommandId::save_backup_folder:
      return {Action::save_backup_folder, {}};
  }
  return {};
}

bool may_open_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  // The status follows links, so a link to a directory passes. A file, or a failed status, gives
  // false.
  const auto status = platform::status_follow(folder);
  return status && status->kind == platform::EntryKind::directory;
}

bool may_open_address(std::string_view address) {
  // A port (or, for https, a host) must follow the prefix.
  for (const auto prefix : {kLoopbackOrigin, kLocalhostOrigin, kSecureOrigin}) {
    if (address.starts_with(prefix) && address.size() > prefix.size()) return true;
  }
  return false;
}

std::string copied_address_text(std::string_view listening_address) {
  std::string text = "http://";
  text.append(listening_address);
  return text;
}

std::string masked_placeholder() {
  std::string text;
  for (std::size_t i = 0; i < kPlaceholderLength; ++i) text.append(kPlaceholderCharacter);
  return text;
}

// Returns false when a window already exists and leaves revealed_ as it is. Raising the window
// keeps the current reveal state.
bool TokenWindowModel::open() {
  if (open_) return false;
  open_ = true;
  revealed_ = false;
  return true;
}

// Ignored while closed, so a stray command 20 cannot leave revealed_ set for the next open.
void TokenWindowModel::toggle_reveal() {
  if (open_) revealed_ = !revealed_;
}

void TokenWindowModel::close() {
  open_ = false;
  revealed_ = false;
}

// The token is copied only when open and revealed. When hidden, the fixed placeholder is shown, so
// the token's length is not shown. When closed, the text is empty.
TokenFieldView TokenWindowModel::field(std::string_view token) const {
  if (open_ && revealed_) return {std::string(token), false, kHideLabel};
  if (!open_) return {std::string(), true, kRevealLabel};
  return {masked_placeholder(), true, kRevealLabel};
}

}  // namespace pellucor::desktop
