// Reads the test update channel file; see update_channel_hook.hpp.
#include "update_channel_hook.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "host/command_line.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"

bool install_test_update_channel(TestUpdateHooks* hooks) {
  const char* file = std::getenv(kTestUpdatesVariable);
#ifdef PELLUCOR_TEST_BUILD_VERSION
  pellucor::host::override_server_version(PELLUCOR_TEST_BUILD_VERSION);
#endif
  if (file == nullptr) return true;
  auto text = pellucor::platform::read_file(file, 1 << 20);
  if (!text) return false;
  auto value = pellucor::json::read_json(*text);
  if (!value || !value->is_object()) return false;
  TestUpdateHooks read;
  try {
    const auto& json = *value;
    read.channel.feed = json.at("feed").get<std::string>();
    read.channel.public_key = json.at("public_key").get<std::string>();
    read.channel.certificate = json.value("certificate", std::string());
    read.channel.version = json.value("version", std::string());
    if (json.contains("ca_file")) read.ca_file = json.at("ca_file").get<std::string>();
    if (json.contains("connect_to")) {
      read.connect_to = json.at("connect_to").get<std::vector<std::string>>();
    }
    if (json.contains("approved_hosts")) {
      read.approved_hosts = json.at("approved_hosts").get<std::vector<std::string>>();
    }
  } catch (const std::exception&) {
    return false;
  }
#ifdef PELLUCOR_TEST_BUILD_VERSION
  // A second build of the service for update tests: its version is its own, whatever the
  // shared file says, so the release a helper restarts reports the version it was built with.
  read.channel.version = PELLUCOR_TEST_BUILD_VERSION;
#endif
  pellucor::updates::install_channel_override(read.channel);
  if (hooks != nullptr) {
    read.channel = pellucor::updates::built_in_channel();
    *hooks = std::move(read);
  }
  return true;
}
