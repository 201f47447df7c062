// The pinned update-signing key and the manifest check in process: the key must be an RSA key of
// at least 3072 bits whose XML is exactly what the RSA class writes back, and only the build's
// own key and trust mode ever verify a manifest.
#include <gtest/gtest.h>

#include "release_fixture.hpp"
#include "update_helper/release_manifest.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
namespace uh = update_helper;

// The key comes from one openssl genrsa run per suite, shared by all tests. Each test gets its own
// temp folder and a freshly signed manifest.
class ManifestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new SigningKey(); }
  static void TearDownTestSuite() { delete key_; }
  void SetUp() override {
    // ASSERT stops each test early if key generation failed.
    ASSERT_TRUE(key_->ok());
    // 64 hex characters, the length of a SHA-256 hex digest; no archive is read in these tests.
    payload_ = release_payload("0.2.0", std::string(64, 'b'), "https://github.com/r.zip");
    write_file(dir_ / "manifest.json", signed_manifest(*key_, payload_));
  }

  std::expected<uh::ReleaseManifest, std::string> read(
      const std::string& given_key, const std::string& build_key,
      const std::string& mode = "private-preview-key") {
    // Only the handed-over key and mode vary. The build side is always private-preview-key with
    // `build_key`, and the certificates are empty on both sides.
    return uh::read_verified_manifest(dir_.path(), {mode, "", given_key},
                                      {"private-preview-key", "", build_key},
                                      std::chrono::system_clock::now());
  }

  static SigningKey* key_;
  TempDir dir_{"manifest"};
  nlohmann::json payload_;
};

SigningKey* ManifestTest::key_ = nullptr;

// The XML of the test key, changed by `edit`, in base64.
std::string edited_key(const std::string& key, const std::function<void(std::string&)>& edit) {
  // The decode result is used unchecked, so `key` must be valid base64.
  auto xml = *uh::decode_base64(key);
  edit(xml);
  return uh::encode_base64(xml);
}

TEST_F(ManifestTest, GoodManifestGivesItsFields) {
  auto manifest = read(key_->public_key(), key_->public_key());
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "0.2.0");
  EXPECT_EQ((manifest->version_numbers), (std::array<std::uint64_t, 3>{0, 2, 0}));
  EXPECT_EQ(manifest->url, "https://github.com/r.zip");
}

TEST_F(ManifestTest, KeyThatDoesNotRoundTripOrIsTooShortIsRefused) {
  const auto& good = key_->public_key();
  // 9 is the length of "<Modulus>", so this points at the first character of the modulus text.
  const auto modulus_at = [](std::string& xml) { return xml.find("<Modulus>") + 9; };
  struct Case {
    const char* name;
    std::string key;
  };
  // A 2048-bit modulus: the first 256 bytes of the real one.
  const auto short_key = edited_key(good, [&](std::string& xml) {
    const auto start = modulus_at(xml);
    const auto end = xml.find("</Modulus>");
    auto modulus = *uh::decode_base64(xml.substr(start, end - start));
    // Keeping the first 256 bytes gives 256 × 8 = 2048 bits, below the 3072 minimum.
    modulus.resize(256);
    // Setting the low bit keeps the modulus odd like a real one, so only its length is at fault.
    modulus.back() |= 1;
    xml.replace(start, end - start, uh::encode_base64(modulus));
  });
  const Case cases[] = {
      {"shorter than 3072 bits", short_key},
      {"white space inside",
       edited_key(good, [](std::string& xml) { xml = xml.substr(0, 13) + "\n" + xml.substr(13); })},
      {"leading zero in the modulus",
       edited_key(good,
                  [&](std::string& xml) {
                    const auto start = modulus_at(xml);
                    const auto end = xml.find("</Modulus>");
                    auto modulus = *uh::decode_base64(xml.substr(start, end - start));
                    // The extra zero byte keeps the same number but changes its encoding, so the
                    // XML no longer matches what the writer would produce.
                    xml.replace(start, end - start, uh::encode_base64(modulus.insert(0, 1, '\0')));
                  })},
      {"other element order", edited_key(good,
                                         [](std::string& xml) {
                                           // This puts the Exponent element first and keeps the
                                           // Modulus element that originally followed the opening
                                           // tag.
                                           xml = "<RSAKeyValue><Exponent>AQAB</Exponent>" +
                                                 xml.substr(13, xml.find("<Exponent>") - 13) +
                                                 "</RSAKeyValue>";
                                         })},
      {"not base64", "not base64!"},
  };
  for (const auto& c : cases) {
    // Given and built key are the same, so any refusal comes from checking the key itself, not
    // from a mismatch.
    auto manifest = read(c.key, c.key);
    ASSERT_FALSE(manifest.has_value()) << c.name;
    EXPECT_EQ(manifest.error(), uh::kInvalidPublicKey) << c.name;
  }
}

TEST_F(ManifestTest, OnlyTheBuildsKeyAndModeVerify) {
  struct Case {
    const char* name;
    std::string given;
    std::string build;
    std::string mode;
    std::string_view expected;
  };
  const auto& key = key_->public_key();
  const Case cases[] = {
      {"no key built in", key, "", "private-preview-key", uh::kInvalidTrustConfiguration},
      {"no key handed over", "", key, "private-preview-key", uh::kInvalidTrustConfiguration},
      {"another key handed over", edited_key(key, [](std::string& x) { x += " "; }), key,
       "private-preview-key", uh::kInvalidTrustConfiguration},
      {"authenticode", key, key, "authenticode", uh::kUnsupportedSigningMode},
      {"unknown mode", key, key, "Private-Preview-Key", uh::kUnsupportedSigningMode},
  };
  for (const auto& c : cases) {
    auto manifest = read(c.given, c.build, c.mode);
    ASSERT_FALSE(manifest.has_value()) << c.name;
    EXPECT_EQ(manifest.error(), c.expected) << c.name;
  }
}

TEST_F(ManifestTest, VersionsCompareAsNumbers) {
  // Versions compare as numbers, so 8 < 10, though as text "10" sorts before "8".
  EXPECT_LT(*uh::parse_release_version("0.1.8"), *uh::parse_release_version("0.1.10"));
  // Leading zeros are accepted and dropped: "02" parses as 2.
  EXPECT_EQ(*uh::parse_release_version("1.02.3"), (std::array<std::uint64_t, 3>{1, 2, 3}));
  for (const char* bad :
       {"", "1.2", "1.2.3.4", "1..3", "1.2.x", "-1.2.3", "1.2.3 ", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(uh::parse_release_version(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pellucor::test
