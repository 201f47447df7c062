// The update helper program: its command line (the parameters of the Windows script, spelled
// the same and named in updates/helper_interface.hpp; the account-protected release credential
// of that platform is not offered here), the two modes, and the failure file every failed mode
// leaves in the work folder (`error.txt`, exit code 1).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "update_helper/release_feed.hpp"
#include "update_helper/release_manifest.hpp"

namespace pellucor::update_helper {

inline constexpr std::string_view kMissingMode = "Missing updater mode.";
inline constexpr std::string_view kInvalidArguments = "Invalid updater arguments.";

// What the helper takes from its own build rather than from its caller: the key that verifies
// releases, and the network trust of its HTTPS client.
struct HelperBuild {
  std::string trust_mode;
  std::string public_key;
  NetworkSettings network;
};

struct HelperArguments {
  std::string mode;
  std::filesystem::path work;
  std::string feed;
  std::string certificate;
  std::string current_version;
  std::string trust_mode{kAuthenticodeMode};  // the script's default
  std::string public_key;
};

[[nodiscard]] std::expected<HelperArguments, std::string> parse_helper_arguments(
    std::span<const std::string> arguments);

// Writes `text` as the whole file (created 0600 or truncated; a final link is never followed).
[[nodiscard]] std::expected<void, std::string> write_text_file(const std::filesystem::path& path,
                                                               std::string_view text);

// Runs the helper with the arguments after the program name; the process exit code.
[[nodiscard]] int run_update_helper(std::span<const std::string> arguments,
                                    const HelperBuild& build);

}  // namespace pellucor::update_helper
