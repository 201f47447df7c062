// The desktop shell's thread and its entry points, free of any toolkit header: the tray (icon,
// menu, token window, plain status window) runs on the thread "ostrabine-tray", which alone
// initialises and touches the toolkit; message boxes run their dialog there too.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/tray_services.hpp"

namespace pellucor::desktop {

inline constexpr std::string_view kTrayThreadName = "ostrabine-tray";
inline constexpr std::string_view kRegisterFailed = "Could not register the desktop tray window";
inline constexpr std::string_view kCreateFailed = "Could not create the desktop tray window";
inline constexpr std::string_view kTrayUnavailable =
    "The desktop notification area is unavailable. Use pellucor-server --no-tray for headless "
    "operation.";
inline constexpr std::string_view kTrayInitializationFailed = "Desktop tray initialization failed";

// The running tray. Dropping it stops the tray (`stop_tray`).
class TrayHandle {
 public:
  struct Running;  // the toolkit side's record
  explicit TrayHandle(std::shared_ptr<Running> running);
  TrayHandle(TrayHandle&&) noexcept;
  TrayHandle& operator=(TrayHandle&&) noexcept;
  TrayHandle(const TrayHandle&) = delete;
  TrayHandle& operator=(const TrayHandle&) = delete;
  ~TrayHandle();

  friend void stop_tray(TrayHandle& handle);

 private:
  std::shared_ptr<Running> running_;
};

// Starts the toolkit thread and its connection to the display without waiting, so that the
// toolkit's start overlaps the rest of the serving run's start. Called as the serving run
// begins.
void prepare_toolkit();

// Starts the tray thread and waits until the icon is embedded in a notification area: a bounded
// time for the toolkit's start, then a bounded time for a tray host to appear (a panel started
// after the service at sign-in). Fails with kTrayUnavailable (no display, or no notification
// area within the wait), kCreateFailed, kRegisterFailed or kTrayInitializationFailed (the
// toolkit did not answer in time; the late thread then removes what it made).
[[nodiscard]] std::expected<TrayHandle, std::string> start_tray_thread(TrayStart start);

// Closes an open menu, message box and every window, removes the icon and waits for the thread
// to end. A second call does nothing.
void stop_tray(TrayHandle& handle);

// A modal information box without an owner, caption "Pellucor Ostrabine"; returns when the user
// closes it or the tray stops. Its dialog runs on the tray thread, which is started for it when
// none runs. Without a display the text goes to standard error as one line.
void show_message_box(std::string_view text);

// Whether the display connection was lost while the toolkit ran. The toolkit's thread then stays
// inside the display library, whose exit-time handlers would wait for it: the process must end
// without them (flush, then _Exit).
[[nodiscard]] bool display_lost();

}  // namespace pellucor::desktop
