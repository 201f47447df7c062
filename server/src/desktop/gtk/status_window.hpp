// Inside the GTK library only: the custom-drawn status window. It draws what the status model
// decides and forwards clicks as commands; it runs on the thread "ostrabine-tray" only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/status_model.hpp"

namespace pellucor::desktop::gtk {

struct StatusWindowHooks {
  std::function<void(int)> command;  // a click on a button or the checkbox
  // Called after every drawing of the window; empty except in test builds.
  std::function<void(const StatusWindowView&)> view_observer;
};

// Creates the window when there is none; false when it could not be made.
[[nodiscard]] bool ensure_status_window(const StatusWindowHooks& hooks);
[[nodiscard]] bool status_window_exists();
// Shown and not minimised.
[[nodiscard]] bool status_window_visible();
// Whether the window shows this record already (a new window shows none).
[[nodiscard]] bool status_window_shows(const StatusRecord& record);
// Whether the record shown last has been drawn yet (true without a window).
[[nodiscard]] bool status_window_drawn();
// Shows a record; true when it differed from the one shown last.
bool render_status(const StatusRecord& record);
void present_status_window();
void destroy_status_window();
void set_update_install_enabled(bool enabled);
// The sign-in checkbox: nothing disables it and keeps its check.
void set_startup_check(std::optional<bool> checked);
// Offers the service's backup folder to the field, which ignores it while it has the focus.
void offer_backup_folder(const std::optional<std::string>& folder);
// The text typed in the backup-folder field, and replacing it (after a save).
[[nodiscard]] std::string backup_folder_text();
void set_backup_folder_text(const std::string& text);

}  // namespace pellucor::desktop::gtk
