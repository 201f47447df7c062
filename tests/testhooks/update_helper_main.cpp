// The entry point of `pellucor-update-testhooks`, an update helper for tests only: before the
// ordinary helper runs, it reads the test update channel (the signing key made at test time) and
// the HTTPS trust of the loopback feed from the JSON file in PELLUCOR_TEST_UPDATES and hands them
// to the helper. Release executables are built without this file.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/process_start.hpp"
#include "update_channel_hook.hpp"
#include "update_helper/helper.hpp"
#include "updates/channel.hpp"

int main(int argc, char** argv) {
  pellucor::platform::prepare_process_start();
  const auto hooks = read_test_update_hooks();
  if (!hooks) {
    std::fprintf(stderr, "pellucor-update-testhooks: cannot use %s\n", kTestUpdatesVariable);
    return 2;
  }
  const auto& channel = *hooks ? (*hooks)->channel : pellucor::updates::built_in_channel();
  pellucor::update_helper::HelperBuild build{channel.trust_mode, channel.public_key, {}};
  if (*hooks) {
    build.network.ca_file = (*hooks)->ca_file;
    build.network.connect_to = (*hooks)->connect_to;
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    return pellucor::update_helper::run_update_helper(arguments, build);
  } catch (const std::exception&) {
    return 1;
  }
}
