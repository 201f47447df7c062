// The names in an update's work folder, where the service and the update helper, two processes
// of possibly different releases, hand each other requests and outcomes as files.
#pragma once

#include <string_view>

namespace pellucor::updates {

inline constexpr std::string_view kWorkFolderPrefix = ".ostrabine-update-";
// The service's install request, read by the helper.
inline constexpr std::string_view kRequestFile = "request.json";
// The helper's outcomes, read by the service: the version a check found, a mode's failure, and
// the sign that an install is verified and waits for the service to stop.
inline constexpr std::string_view kAvailableFile = "available.txt";
inline constexpr std::string_view kErrorFile = "error.txt";
inline constexpr std::string_view kReadyToStopFile = "ready-to-stop";

}  // namespace pellucor::updates
