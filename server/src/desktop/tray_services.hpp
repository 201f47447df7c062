// What the desktop shell reads from and asks of the running service, as a small interface: the
// tray thread holds one and calls it synchronously (every call is short and never waits on the
// asynchronous runtime). The service's implementation reads its shared handles; tests give
// their own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/model_status.hpp"
#include "desktop/status_model.hpp"

namespace pellucor::desktop {

// The update state as the menu and the status window need it.
struct UpdateView {
  std::string state;
  std::string message;
  bool can_check = false;
  bool can_install = false;
  friend bool operator==(const UpdateView&, const UpdateView&) = default;
};

// The counts and texts of the status window that come from the running service.
struct StatusCounts {
  std::uint64_t clients = 0;   // connection slots in use
  std::uint64_t sessions = 0;  // engine-process slots in use
  std::string import_lines;    // CR LF separated, never a blank line
  std::optional<std::filesystem::path> backup_folder;
  std::optional<IndexingWait> indexing_wait;
};

class TrayServices {
 public:
  virtual ~TrayServices() = default;
  // The inputs of the status word.
  [[nodiscard]] virtual StatusSnapshot status_snapshot() = 0;
  // Sets the service's shutdown signal (Quit, the end of the desktop session).
  virtual void request_shutdown() = 0;
  [[nodiscard]] virtual UpdateView update_status() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> start_update_check() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> start_update_install() = 0;
  // Read once per refresh of the visible status window.
  [[nodiscard]] virtual StatusCounts status_counts() { return {}; }
  // Saves the backup folder typed in the status window: the folder as saved, or the message
  // to show.
  [[nodiscard]] virtual std::expected<std::string, std::string> save_backup_folder(
      const std::string& text) {
    (void)text;
    return std::unexpected(std::string("Backups are not available"));
  }
};

// Everything the tray thread is started with; moved into the thread, which owns it.
struct TrayStart {
  std::vector<std::string> allowed_origins;
  std::optional<std::filesystem::path> archive;
  // The owner credential. Never written to a log, a title, a tooltip or an event line.
  std::string owner_credential;
  std::filesystem::path data_directory;
  std::filesystem::path configuration_path;
  std::string listening_address;              // "127.0.0.1:8790", IPv6 in brackets
  std::string version{host::SERVER_VERSION};  // the running version
  bool windowed_build = false;
  // The engine count of the configuration loaded at start: the status window's fallback when
  // the file on disk cannot be read.
  std::uint64_t engines_at_start = 0;
  std::shared_ptr<TrayServices> services;
  // Called on the tray thread after every drawing of the status window; only test builds set
  // one.
  std::function<void(const StatusWindowView&)> status_view_observer;
};

}  // namespace pellucor::desktop
