// The test-only update channel, shared by the service's and the update helper's test-hook
// builds: both read the same JSON file (named by PELLUCOR_TEST_UPDATES) so that the service and
// its helper agree on the loopback feed, the signing key made at test time and the version.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "updates/channel.hpp"

inline constexpr const char* kTestUpdatesVariable = "PELLUCOR_TEST_UPDATES";

struct TestUpdateHooks {
  // feed, public_key, certificate and version (empty when the file names none) as read; the
  // trust mode is the build's.
  pellucor::updates::UpdateChannel channel;
  // For the helper's HTTPS client: the test trust anchor and the loopback mapping.
  std::optional<std::filesystem::path> ca_file;
  std::vector<std::string> connect_to;
  std::optional<std::vector<std::string>> approved_hosts;
};

// Reads the file named by PELLUCOR_TEST_UPDATES. Unset: nothing. An error when the file cannot
// be read or is not of that shape.
[[nodiscard]] std::expected<std::optional<TestUpdateHooks>, std::string> read_test_update_hooks();
