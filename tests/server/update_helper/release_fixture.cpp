// Shared set-up of the update helper tests; see release_fixture.hpp.
#include "release_fixture.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "text/sha256.hpp"
#include "update_helper/release_manifest.hpp"
#include "update_helper/release_package.hpp"

namespace pellucor::test {

namespace fs = std::filesystem;
namespace uh = update_helper;

namespace {

// Returns the named RSA parameter as big-endian bytes of minimal length (BN_bn2bin), or an empty
// string if the key lacks it.
std::string bignum_bytes(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return {};
  std::string out(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
  BN_bn2bin(value, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(value);
  return out;
}

std::string utc_text(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  // gmtime_r gives UTC fields, and strftime writes the 20-character YYYY-MM-DDTHH:MM:SSZ form into
  // the 32-byte buffer.
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

// The key is generated with the openssl tool under a 60 s limit. On any failure the constructor
// returns early with key_ never set and public_key_ empty; only a genrsa failure is reported as a
// test failure.
SigningKey::SigningKey() {
  const auto pem = dir_ / "release-signing.pem";
  ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  const auto made =
      run_process("/usr/bin/openssl", {"genrsa", "-out", pem.string(), "3072"}, options);
  if (made.exit_code != 0) {
    ADD_FAILURE() << "openssl genrsa failed: " << made.err;
    return;
  }
  FILE* file = std::fopen(pem.c_str(), "r");
  if (file == nullptr) return;
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (key == nullptr) return;
  key_ = key;
  // The public key is the RSA XML built from the modulus (n) and exponent (e), base64-encoded, in
  // the form the helper's manifest check accepts.
  const auto xml = uh::rsa_key_value_xml(bignum_bytes(key, OSSL_PKEY_PARAM_RSA_N),
                                         bignum_bytes(key, OSSL_PKEY_PARAM_RSA_E));
  public_key_ = uh::encode_base64(xml);
}

// EVP_PKEY_free does nothing when given null, so a failed constructor is fine here.
SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string SigningKey::sign(std::string_view message) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string out;
  std::size_t length = 0;
  // Signs SHA-256 of `message` in two calls. The first, with a null buffer, reports the largest
  // signature length; the second fills the buffer and sets the real length.
  if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) ==
          1 &&
      EVP_DigestSign(context, nullptr, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1) {
    // Sized to the reported maximum; the resize after signing trims it to the length actually
    // written.
    out.resize(length);
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      out.clear();
    }
    out.resize(length);
  }
  EVP_MD_CTX_free(context);
  return out;
}

nlohmann::json release_payload(const std::string& version, const std::string& sha256,
                               const std::string& url) {
  // Fixed product, platform, format and signing fields. Only version, hash and URL vary.
  return {{"product", "Pellucor Ostrabine"},
          {"platform", "linux-x64"},
          {"format", 2},
          {"protocol", 1},
          {"data_schema", 1},
          {"signing_mode", "private-preview-key"},
          {"version", version},
          {"sha256", sha256},
          {"expires", utc_text(std::chrono::system_clock::now() + std::chrono::hours(24))},
          {"url", url}};
}

std::string signed_manifest(const SigningKey& key, const nlohmann::json& payload) {
  const std::string bytes = payload.dump();
  // The signature covers kManifestSignaturePrefix followed by the exact dumped payload bytes. The
  // payload is stored base64-encoded, so the verifier sees those same bytes.
  const std::string signature = key.sign(std::string(uh::kManifestSignaturePrefix) + bytes);
  return nlohmann::json{{"payload", uh::encode_base64(bytes)},
                        {"signature", uh::encode_base64(signature)}}
      .dump();
}

std::vector<ZipMember> release_members(const ReleaseContent& content) {
  // An empty member becomes a small shell script that echoes its name, so every release has all
  // three programs.
  const auto or_placeholder = [](const std::string& bytes, const char* name) {
    return bytes.empty() ? std::string("#!/bin/sh\necho ") + name + "\n" : bytes;
  };
  const nlohmann::json release = {{"version", content.version},
                                  {"signing_mode", "private-preview-key"}};
  // The channel file carries the same public key and trust mode, so the unpacked release points at
  // the same signing key.
  const nlohmann::json channel = {{"signing_mode", "private-preview-key"},
                                  {"public_key", content.public_key},
                                  {"certificate", ""}};
  std::vector<ZipMember> members = {
      {"current/", "", false},
      {"current/pellucor-server", or_placeholder(content.server, "server"), false},
      {"current/pellucor-ostrabine", or_placeholder(content.ostrabine, "ostrabine"), false},
      {"current/pellucor-update", or_placeholder(content.helper, "update"), false},
      {"current/start-ostrabine.sh", "#!/bin/sh\nexec \"$(dirname \"$0\")/pellucor-ostrabine\"\n"},
      {"current/release.json", release.dump()},
      {"current/LICENSE", "GPL-3.0-or-later\n"},
      {"current/source/", "", false},
      {"current/source/build-manifest.json", R"({"files":[]})"},
      {"current/source/update-channel.json", channel.dump()},
  };
  return members;
}

UpdateFeed::UpdateFeed(const std::string& extra_locations) {
  // If the PKI or nginx fails to come up, the constructor returns early and the publishing folders
  // are not created.
  if (!pki_.ok()) return;
  nginx_ = std::make_unique<NginxServer>(pki_, extra_locations);
  if (!nginx_->ok()) return;
  fs::create_directories(nginx_->www() / "public/linux-x64");
  fs::create_directories(nginx_->www() / "releases");
}

std::string UpdateFeed::feed_url() const {
  return "https://" + std::string(kFeedHost) + std::string(kFeedPath);
}
std::string UpdateFeed::release_url() const {
  return "https://" + std::string(kFeedHost) + std::string(kReleasePath);
}

void UpdateFeed::publish_manifest(std::string_view bytes) {
  // substr(1) drops the leading "/": joining an absolute path with operator/ would replace www
  // instead of going below it.
  write_file(nginx_->www() / std::string(kFeedPath).substr(1), bytes);
}
void UpdateFeed::publish_release(std::string_view bytes) {
  write_file(nginx_->www() / std::string(kReleasePath).substr(1), bytes);
}

fs::path UpdateFeed::hooks_file(const SigningKey& key) {
  const nlohmann::json hooks = {{"feed", feed_url()},
                                {"public_key", key.public_key()},
                                {"ca_file", pki_.ca_file().string()},
                                {"connect_to", connect_all_to(nginx_->port())}};
  const auto path = dir_ / "hooks.json";
  write_file(path, hooks.dump());
  return path;
}

fs::path update_helper_exe() { return PELLUCOR_UPDATE_TESTHOOKS_EXE; }

std::string sha256_hex(std::string_view bytes) {
  text::Sha256Stream hash;
  hash.update(bytes);
  return hash.finish_hex();
}

fs::path make_work_folder(const fs::path& parent) {
  // The static counter grows for the whole test process, so repeated calls in one parent give new
  // names: -1, -2 and so on.
  static int counter = 0;
  const auto work = parent / (".ostrabine-update-1-" + std::to_string(++counter));
  // The folder must not exist yet; mkdir failure, for example on an existing name, is recorded
  // without aborting.
  EXPECT_EQ(::mkdir(work.c_str(), 0700), 0);
  return work;
}

ProcessResult run_check(const fs::path& work, const fs::path& hooks, const std::string& feed,
                        const std::string& public_key, const std::string& current_version,
                        const std::string& trust_mode) {
  ProcessOptions options;
  options.env = {{"PELLUCOR_TEST_UPDATES", hooks.string()}};
  options.working_dir = work;
  options.timeout = std::chrono::seconds(60);
  // Check mode is run from the built helper, not a work-folder copy, with the work folder as
  // current directory and a 60 s limit.
  return run_process(update_helper_exe(),
                     {"-Mode", "Check", "-Work", work.string(), "-Feed", feed, "-TrustMode",
                      trust_mode, "-CurrentVersion", current_version, "-PublicKey", public_key},
                     options);
}

}  // namespace pellucor::test
