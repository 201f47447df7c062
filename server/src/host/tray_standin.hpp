// STAND-IN for the desktop shell's tray until it exists on this platform: starting the tray
// always fails with the notification-area text, so `serve` with the tray on ends its start-up
// there and tells the user to run headless.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pellucor::host {

inline constexpr std::string_view kTrayUnavailable =
    "The Windows notification area is unavailable. Use pellucor-server --no-tray for headless "
    "operation.";

// Owns nothing yet; the real handle will stop the tray thread when dropped.
struct TrayHandle {};

[[nodiscard]] std::expected<TrayHandle, std::string> start_tray();

}  // namespace pellucor::host
