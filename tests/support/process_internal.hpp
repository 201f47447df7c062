// Shared by process.cpp, server.cpp and the tests that give a child a standard output of their
// own: starting a child with its three standard streams (reap it with reap_child).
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

// With `close_stdout` the child has no descriptor 1; with `given_stdout` (not -1) its descriptor 1
// is that one, which the caller keeps and reads itself, and `stdout_fd` is -1.
[[nodiscard]] std::expected<SpawnedChild, std::string> spawn_child(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    const std::vector<EnvChange>& env, const std::optional<std::filesystem::path>& cwd,
    bool close_stdout = false, int given_stdout = -1);

}  // namespace pellucor::test
