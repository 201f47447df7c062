// The running version: the build's own, or the one a test-hook build set before starting.
#include <string>

#include "host/command_line.hpp"

namespace pellucor::host {
namespace {

// Written only before any thread starts, read afterwards; a plain string is enough.
std::string& version_override() {
  static std::string value;
  return value;
}

}  // namespace

std::string_view server_version() noexcept {
  const std::string& value = version_override();
  return value.empty() ? SERVER_VERSION : std::string_view(value);
}

void override_server_version(std::string version) { version_override() = std::move(version); }

}  // namespace pellucor::host
