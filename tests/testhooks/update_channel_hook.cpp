// Reads the test update channel file; see update_channel_hook.hpp.
#include "update_channel_hook.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "platform/files.hpp"

std::expected<std::optional<TestUpdateHooks>, std::string> read_test_update_hooks() {
  const char* file = std::getenv(kTestUpdatesVariable);
  // An unset variable is success with no hooks; only a set but unusable file is an error.
  if (file == nullptr) return std::nullopt;
  const auto unusable = std::unexpected(std::string("cannot use ") + file);
  // Reads at most 1 MiB (1 << 20 bytes).
  auto text = pellucor::platform::read_file(file, 1 << 20);
  if (!text) return unusable;
  auto value = pellucor::json::read_json(*text);
  if (!value || !value->is_object()) return unusable;
  TestUpdateHooks read;
  // at() throws for a missing feed or public_key, and get throws for a wrong type; both end in the
  // same error. The other fields may be absent.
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
    return unusable;
  }
  // The trust mode always comes from the build, whatever the file holds.
  read.channel.trust_mode = std::string(pellucor::updates::kTrustMode);
  return read;
}
