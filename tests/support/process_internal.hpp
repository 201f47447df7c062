// Shared by process.cpp and server.cpp: starting a child with three pipes, and reaping it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace pellucor::test {

struct SpawnedChild {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end, owned by the caller
  int stdout_fd = -1;  // read end, owned by the caller
  int stderr_fd = -1;  // read end, owned by the caller
};

[[nodiscard]] std::expected<SpawnedChild, std::string> spawn_child(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    const std::vector<EnvChange>& env, const std::optional<std::filesystem::path>& cwd,
    bool close_stdout = false);

struct ProcessStatus {
  int exit_code = -1;
  int term_signal = 0;
};
// Blocks until the child has ended and reaps it.
[[nodiscard]] ProcessStatus wait_status(pid_t pid);

}  // namespace pellucor::test
