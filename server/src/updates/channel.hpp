// The built-in update channel: where this build looks for signed releases (feed address), what
// verifies them (the pinned update-signing public key, trust mode) and the version it reports as
// installed. Release builds carry an empty feed and key, so their channel is "not configured";
// only the test-hook executables hand a channel of their own (a loopback feed and a key made at
// test time) to the run, which gives it to the update context.
#pragma once

#include <string>
#include <string_view>

namespace pellucor::updates {

// What the update state and the tray's status window say of a build whose channel is not
// configured.
inline constexpr std::string_view kChannelNotConfigured =
    "No signed update channel is configured for this development build.";

// The only trust mode this build knows: the manifest is signed by the pinned RSA key.
inline constexpr std::string_view kTrustMode = "private-preview-key";

struct UpdateChannel {
  // HTTPS address of the release feed's manifest.json (path /public/linux-x64/manifest.json).
  std::string feed;
  // Base64 of a pinned X.509 certificate; always empty for the private-preview-key mode.
  std::string certificate;
  // Base64 of the XML RSAKeyValue of the update-signing public key, one line.
  std::string public_key;
  // The version this build reports as installed.
  std::string version;
  std::string trust_mode{kTrustMode};
};

// The build's own channel.
[[nodiscard]] const UpdateChannel& built_in_channel() noexcept;

// Configured when the feed and the key are not blank and no certificate is pinned.
[[nodiscard]] bool channel_configured(const UpdateChannel& channel) noexcept;

}  // namespace pellucor::updates
