// STAND-IN tray: there is no notification area to use until the desktop shell is built.
#include "host/tray_standin.hpp"

namespace pellucor::host {

std::expected<TrayHandle, std::string> start_tray() {
  return std::unexpected(std::string(kTrayUnavailable));
}

}  // namespace pellucor::host
