// The network side of the update helper: the HTTPS address rule every feed and release address
// must pass, and the bounded download of one address to a new file. Downloads go through the
// service's HTTPS client with redirects refused (an update never follows one) and TLS verified.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::downloads {
class HttpsClient;
}

namespace pellucor::update_helper {

inline constexpr std::string_view kHttpsRequired =
    "Update downloads must use HTTPS on the configured release host.";
inline constexpr std::string_view kInvalidDownloadResponse =
    "Invalid update download response or size.";
inline constexpr std::string_view kDownloadTooLarge = "Update download exceeds its size limit.";

inline constexpr std::uint64_t kManifestByteLimit = 65'536;
inline constexpr std::uint64_t kArchiveByteLimit = 629'145'600;
inline constexpr std::size_t kDownloadBlockBytes = 65'536;

// An address that passed `assert_https`.
struct HttpsAddress {
  std::string url;
  std::string host;  // lower-case
  std::uint16_t port = 443;
};

// Absolute, scheme https, no user information, no fragment, a host; with `required_host`, exactly
// that host (letter case ignored).
[[nodiscard]] std::expected<HttpsAddress, std::string> assert_https(
    std::string_view url, std::optional<std::string_view> required_host = std::nullopt);

// What the helper's HTTPS client trusts and where it connects; the defaults are the system's
// trust store and ordinary name resolution. Test builds set both.
struct NetworkSettings {
  std::optional<std::filesystem::path> ca_file{};
  std::vector<std::string> connect_to{};
};

// The helper's HTTPS client: no approved redirect hosts, 30-second connect and read timeouts.
[[nodiscard]] std::expected<std::shared_ptr<downloads::HttpsClient>, std::string>
make_update_client(const NetworkSettings& settings);

// One GET of `url` into the new file `destination` (0600), in blocks, within `limit` bytes: the
// answer must be 200 with a declared length (if any) not over the limit, and the body may not
// pass it. A failure leaves a partial file behind.
[[nodiscard]] std::expected<void, std::string> receive_file(
    downloads::HttpsClient& client, std::string_view url, const std::filesystem::path& destination,
    std::uint64_t limit);

}  // namespace pellucor::update_helper
