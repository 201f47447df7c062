// The test-only update channel, shared by the service's and the update helper's test-hook
// builds: both read the same JSON file (named by PELLUCOR_TEST_UPDATES) so that the service and
// its helper agree on the loopback feed, the signing key made at test time and the version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "updates/channel.hpp"

inline constexpr const char* kTestUpdatesVariable = "PELLUCOR_TEST_UPDATES";

struct TestUpdateHooks {
  pellucor::updates::UpdateChannel channel;
  // For the helper's HTTPS client: the test trust anchor and the loopback mapping.
  std::optional<std::filesystem::path> ca_file;
  std::vector<std::string> connect_to;
  std::optional<std::vector<std::string>> approved_hosts;
};

// Builds compiled with PELLUCOR_TEST_BUILD_VERSION report that version (also without the file).
// Reads the file named by PELLUCOR_TEST_UPDATES and installs its channel (feed, public_key,
// certificate, version). Unset: nothing is done and the answer is true. False when the file
// cannot be read or is not of that shape. `hooks`, when given, receives what was read.
[[nodiscard]] bool install_test_update_channel(TestUpdateHooks* hooks = nullptr);
