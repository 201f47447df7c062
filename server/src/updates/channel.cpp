// The built-in update channel of this build. The maker's release host and signing key are not
// part of this source tree, so the channel is empty and every check answers that no signed
// channel is configured; the test-hook executables hand the run a loopback channel instead.
#include "updates/channel.hpp"

#include <algorithm>
#include <cctype>

#include "host/command_line.hpp"

namespace pellucor::updates {
namespace {

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

const UpdateChannel& built_in_channel() noexcept {
  static const UpdateChannel channel{.feed = "",
                                     .certificate = "",
                                     .public_key = "",
                                     .version = std::string(host::SERVER_VERSION),
                                     .trust_mode = std::string(kTrustMode)};
  return channel;
}

bool channel_configured(const UpdateChannel& channel) noexcept {
  return !blank(channel.feed) && !blank(channel.public_key) && blank(channel.certificate);
}

}  // namespace pellucor::updates
