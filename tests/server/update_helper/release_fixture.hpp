// Shared set-up of the update helper tests: an update-signing key made with openssl at test
// time (its public half in the XML form the helper pins), signed feed manifests, release
// archives with the required files, a loopback nginx over TLS serving the feed, and runs of the
// test-hook helper with the test channel.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/downloads/tls_fixture.hpp"
#include "server/downloads/zip_builder.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test {

inline constexpr std::string_view kFeedHost = "github.com";
inline constexpr std::string_view kFeedPath = "/public/linux-x64/manifest.json";
inline constexpr std::string_view kReleasePath = "/releases/release.zip";

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  [[nodiscard]] bool ok() const { return key_ != nullptr; }
  // Base64 of the XML RSAKeyValue.
  [[nodiscard]] const std::string& public_key() const { return public_key_; }
  // RSA PKCS#1 v1.5 with SHA-256.
  [[nodiscard]] std::string sign(std::string_view message) const;

 private:
  TempDir dir_{"signing-key"};
  void* key_ = nullptr;  // EVP_PKEY
  std::string public_key_;
};

// The payload of a good manifest for `version`, valid for a day.
[[nodiscard]] nlohmann::json release_payload(const std::string& version, const std::string& sha256,
                                             const std::string& url);
// {"payload": base64, "signature": base64} over the domain prefix and the payload.
[[nodiscard]] std::string signed_manifest(const SigningKey& key, const nlohmann::json& payload);

// The members of a complete release under "current/": the executables (given contents, else a
// small placeholder), the start script, release.json, LICENSE, the build manifest and the channel
// policy.
struct ReleaseContent {
  std::string version = "0.2.0";
  std::string public_key;
  std::string server;     // pellucor-server's bytes
  std::string ostrabine;  // pellucor-ostrabine's bytes
  std::string helper;     // pellucor-update's bytes
};
[[nodiscard]] std::vector<ZipMember> release_members(const ReleaseContent& content);

// nginx over TLS on loopback with the test CA, serving www/ ; the feed host is mapped to it.
class UpdateFeed {
 public:
  explicit UpdateFeed(const std::string& extra_locations = "");
  [[nodiscard]] bool ok() const { return pki_.ok() && nginx_ && nginx_->ok(); }
  [[nodiscard]] std::string feed_url() const;
  [[nodiscard]] std::string release_url() const;
  void publish_manifest(std::string_view bytes);
  void publish_release(std::string_view bytes);
  // The JSON file for PELLUCOR_TEST_UPDATES, with this key as the channel's.
  [[nodiscard]] std::filesystem::path hooks_file(const SigningKey& key);

 private:
  TestPki pki_;
  std::unique_ptr<NginxServer> nginx_;
  TempDir dir_{"update-hooks"};
};

[[nodiscard]] std::filesystem::path update_helper_exe();
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// A fresh private work folder below `parent`, as the service creates one.
[[nodiscard]] std::filesystem::path make_work_folder(const std::filesystem::path& parent);

// Runs the helper in Check mode with the channel of `hooks`.
[[nodiscard]] ProcessResult run_check(const std::filesystem::path& work,
                                      const std::filesystem::path& hooks, const std::string& feed,
                                      const std::string& public_key,
                                      const std::string& current_version = "0.1.8",
                                      const std::string& trust_mode = "private-preview-key");

}  // namespace pellucor::test
