// The signed release feed manifest: the trust policy the helper is built with, the update-signing
// key (base64 of an XML RSAKeyValue that must round-trip exactly), the signature check (RSA,
// SHA-256, PKCS#1 v1.5 over the domain prefix and the payload), the payload's fields, version
// order, and the release archive's digest against the manifest.
//
// The key that verifies a release always comes from the helper's own build; a key or trust mode
// handed over on the command line or in request.json must equal it, so a writable file can never
// choose the key that verifies a release.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/catalog.hpp"
#include "updates/channel.hpp"

namespace pellucor::update_helper {

inline constexpr std::string_view kManifestTooLarge = "Release manifest exceeds its size limit.";
inline constexpr std::string_view kInvalidTrustConfiguration =
    "Invalid private-preview trust configuration.";
inline constexpr std::string_view kInvalidPublicKey = "Invalid public release key.";
inline constexpr std::string_view kUnsupportedSigningMode = "Unsupported release signing mode.";
inline constexpr std::string_view kSignatureInvalid = "Release manifest signature is invalid.";
inline constexpr std::string_view kUnsupportedFormat =
    "Unsupported Ostrabine release format or data compatibility.";
inline constexpr std::string_view kSigningModeMismatch =
    "Release signing mode does not match the embedded trust policy.";
inline constexpr std::string_view kInvalidVersionOrChecksum =
    "Invalid release version or checksum.";
inline constexpr std::string_view kManifestExpired =
    "Release manifest has expired. Try again after the release feed is refreshed.";
inline constexpr std::string_view kChecksumMismatch =
    "Update checksum does not match the signed manifest.";
inline constexpr std::string_view kInvalidManifestDocument =
    "Release manifest is not a JSON object with a base64 payload and signature.";
inline constexpr std::string_view kInvalidBase64 = "Invalid base64 text.";

inline constexpr std::string_view kPrivatePreviewMode = updates::kTrustMode;
inline constexpr std::string_view kAuthenticodeMode = "authenticode";
// A release is for the platform this build runs on.
inline constexpr std::string_view kReleasePlatform = downloads::kBuildPlatform;
inline constexpr std::int64_t kPrivatePreviewFormat = 2;
inline constexpr std::uint64_t kMinimumKeyBits = 3072;
inline constexpr std::string_view kManifestFileName = "manifest.json";

// Signed before the payload so that a signature made for another purpose with the same key can
// never pass as a release manifest. The tool that signs manifests uses the same 46 bytes.
inline constexpr std::string_view kManifestSignaturePrefix =
    "Pellucor Ostrabine signed release manifest v2\n";
static_assert(kManifestSignaturePrefix.size() == 46);

// A trust policy as handed over (command line or request.json).
struct TrustPolicy {
  std::string mode;
  std::string certificate;
  std::string public_key;
};

struct ReleaseManifest {
  std::string version;
  std::array<std::uint64_t, 3> version_numbers{};
  std::string sha256;
  std::string url;
};

// Strict base64 (padding required, no white space).
[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);
[[nodiscard]] std::string encode_base64(std::string_view bytes);

// The XML RSAKeyValue that .NET's RSA class writes for a public key: the modulus and exponent as
// big-endian bytes without leading zeros, in base64.
[[nodiscard]] std::string rsa_key_value_xml(std::string_view modulus, std::string_view exponent);

// "a.b.c", three decimal numbers.
[[nodiscard]] std::expected<std::array<std::uint64_t, 3>, std::string> parse_release_version(
    std::string_view text);

// Reads `folder/manifest.json`, checks the policy handed over against the build's own (`build`:
// its trust mode and key; its certificate is unused), verifies the signature with the build's key
// and the payload's fields at `now`.
[[nodiscard]] std::expected<ReleaseManifest, std::string> read_verified_manifest(
    const std::filesystem::path& folder, const TrustPolicy& given, const TrustPolicy& build,
    std::chrono::system_clock::time_point now);

// The SHA-256 of `archive` equals the manifest's (letter case ignored).
[[nodiscard]] std::expected<void, std::string> assert_release_archive(
    const std::filesystem::path& archive, const ReleaseManifest& manifest);

}  // namespace pellucor::update_helper
