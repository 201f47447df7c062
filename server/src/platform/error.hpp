// Operating-system failures as values: the errno and the system's own text, which callers
// pass on unchanged where no message of ours applies.
#pragma once

#include <string>

namespace pellucor::platform {

struct OsError {
  int code = 0;         // errno value
  std::string message;  // strerror text, e.g. "No such file or directory"
};

// The error for an errno value.
[[nodiscard]] OsError os_error(int code);
// The error for the current errno.
[[nodiscard]] OsError last_os_error();

}  // namespace pellucor::platform
