// Entry point of `pellucor-update`, the update helper that the service copies into each update
// work folder and runs from there. The key that verifies releases is this build's own.
#include <exception>
#include <string>
#include <vector>

#include "platform/process_start.hpp"
#include "update_helper/helper.hpp"
#include "updates/channel.hpp"

int main(int argc, char** argv) {
  pellucor::platform::prepare_process_start();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto& channel = pellucor::updates::built_in_channel();
  pellucor::update_helper::HelperBuild build{channel.trust_mode, channel.public_key, {}};
  try {
    return pellucor::update_helper::run_update_helper(arguments, build);
  } catch (const std::exception&) {
    return 1;
  }
}
