// Operating-system failures as values.
#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace pellucor::platform {

OsError os_error(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return OsError{code, text != nullptr ? std::string(text) : std::string("Unknown error")};
}

OsError last_os_error() { return os_error(errno); }

}  // namespace pellucor::platform
