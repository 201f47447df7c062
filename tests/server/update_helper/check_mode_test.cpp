// The helper's Check mode against a real TLS feed on loopback (nginx, a test CA, a signing key
// made with openssl): a good release is reported in available.txt with its files unpacked under
// our own modes; every refusal ends with its exact text in error.txt and no available.txt.
#include "update_helper/check_mode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "release_fixture.hpp"
#include "update_helper/helper.hpp"
#include "update_helper/release_feed.hpp"
#include "update_helper/release_manifest.hpp"
#include "update_helper/release_package.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
namespace uh = update_helper;

// What one check publishes, changed by each case before it is signed and served.
struct Publication {
  // Unsigned manifest payload. check() replaces an empty "sha256" with the digest of the built
  // zip, so a case that sets its own digest keeps it.
  nlohmann::json payload;
  // Archive members. Cases add, drop or rewrite these before the zip is built.
  std::vector<ZipMember> members;
  // Applied to the signed manifest's bytes.
  std::function<void(std::string&)> after_signing;
  // Feed URL and key handed to the helper on its command line. They are kept apart from the key
  // the package itself names, so the two can differ.
  std::string feed;
  std::string public_key;
  // Against the installed 0.1.8 below, the good publication's 0.2.0 counts as newer.
  std::string trust_mode = "private-preview-key";
  std::string current_version = "0.1.8";
};

class CheckModeTest : public ::testing::Test {
 protected:
  // Both keys and the feed are created once and shared by every test in the suite. The extra
  // location makes one feed path answer with a 302 redirect, which the redirect refusal case uses.
  static void SetUpTestSuite() {
    key_ = new SigningKey();
    other_key_ = new SigningKey();
    feed_ = new UpdateFeed(
        "    location = /public/redirect/manifest.json {\n"
        "      return 302 https://github.com/public/linux-x64/manifest.json; }\n");
  }
  // Deleted in reverse order of creation.
  static void TearDownTestSuite() {
    delete feed_;
    delete other_key_;
    delete key_;
  }

  // Each test needs both keys and the feed working. The hooks file is rebuilt from the feed and
  // key_ for every test and passed to each run_check.
  void SetUp() override {
    ASSERT_TRUE(key_->ok() && other_key_->ok());
    ASSERT_TRUE(feed_->ok());
    hooks_ = feed_->hooks_file(*key_);
  }

  // The baseline every case changes: members whose package names key_, a payload for 0.2.0 with an
  // empty digest pointing at the feed's release URL, and the feed URL and key_ handed to the
  // helper.
  Publication good_publication() const {
    Publication out;
    ReleaseContent content;
    content.public_key = key_->public_key();
    out.members = release_members(content);
    out.payload = release_payload("0.2.0", "", feed_->release_url());
    out.feed = feed_->feed_url();
    out.public_key = key_->public_key();
    return out;
  }

  // Serves the publication and runs a check in a fresh work folder.
  ProcessResult check(const Publication& publication, fs::path& work) {
    // The zip is built first because its digest must go into the payload before signing.
    // after_signing then edits the already-signed bytes.
    const auto zip = build_zip(publication.members);
    auto payload = publication.payload;
    if (payload["sha256"] == "") payload["sha256"] = sha256_hex(zip);
    // Always signed with key_. Cases about a different key change what the helper is told or what
    // the package names, not who signs.
    auto manifest = signed_manifest(*key_, payload);
    if (publication.after_signing) publication.after_signing(manifest);
    // Both files overwrite the previous case's on the shared feed, so the cases within a test must
    // run one after another.
    feed_->publish_manifest(manifest);
    feed_->publish_release(zip);
    // A new work folder under dir_ for each call, so files left by an earlier case cannot be
    // mistaken for this run's.
    work = make_work_folder(dir_.path());
    return run_check(work, hooks_, publication.feed, publication.public_key,
                     publication.current_version, publication.trust_mode);
  }

  // Raw pointers shared across the suite, set in SetUpTestSuite and freed in TearDownTestSuite.
  static SigningKey* key_;
  static SigningKey* other_key_;
  static UpdateFeed* feed_;
  TempDir dir_{"update-check"};
  fs::path hooks_;
};

SigningKey* CheckModeTest::key_ = nullptr;
SigningKey* CheckModeTest::other_key_ = nullptr;
UpdateFeed* CheckModeTest::feed_ = nullptr;

// Returns empty text for an absent file, so expectations can compare with "" and failure messages
// still print.
std::string read_if_present(const fs::path& path) {
  return fs::exists(path) ? read_file(path) : std::string();
}

TEST_F(CheckModeTest, NewerSignedReleaseIsReportedAndUnpackedWithOurModes) {
  auto publication = good_publication();
  // Modes in the archive (setuid, world-writable, executable) are never applied.
  for (auto& member : publication.members) {
    // 0104777 and 0106777 are regular files carrying setuid (and setgid) bits plus world-write.
    // The unpacked files must still come out 0644 or 0755.
    if (member.name == "current/LICENSE") member.unix_mode = 0104777;
    if (member.name == "current/pellucor-server") member.unix_mode = 0106777;
  }
  fs::path work;
  const auto result = check(publication, work);
  ASSERT_EQ(result.exit_code, 0) << read_if_present(work / "error.txt") << result.err;
  EXPECT_EQ(read_file(work / "available.txt"), "0.2.0");
  EXPECT_FALSE(fs::exists(work / "error.txt"));
  // lstat judges a link by itself rather than its target. Only the permission and special bits
  // under 07777 are compared.
  const auto mode = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  };
  EXPECT_EQ(mode(work / "current"), 0755u);
  EXPECT_EQ(mode(work / "current/source"), 0755u);
  EXPECT_EQ(mode(work / "current/LICENSE"), 0644u);
  EXPECT_EQ(mode(work / "current/release.json"), 0644u);
  // These four executables must be 0755 whatever mode the archive gave them.
  for (const char* name :
       {"pellucor-server", "pellucor-ostrabine", "pellucor-update", "start-ostrabine.sh"}) {
    EXPECT_EQ(mode(work / "current" / name), 0755u) << name;
  }
  // The helper keeps the downloaded manifest and archive in the work folder, next to the unpacked
  // release.
  EXPECT_TRUE(fs::exists(work / "manifest.json"));
  EXPECT_TRUE(fs::exists(work / "release.zip"));
}

TEST_F(CheckModeTest, SameOrOlderVersionEndsWithoutAvailableFile) {
  struct Case {
    std::string release;
    std::string installed;
    bool newer;
  };
  // 0.1.10 against 0.1.8 must count as newer, so the parts are compared as numbers, not as text.
  // 0.9.99 to 1.0.0 checks a rise in the first part.
  const Case cases[] = {{"0.1.8", "0.1.8", false},
                        {"0.1.7", "0.1.8", false},
                        {"0.1.10", "0.1.8", true},
                        {"1.0.0", "0.9.99", true}};
  for (const auto& c : cases) {
    auto publication = good_publication();
    publication.payload["version"] = c.release;
    // The package's release.json is rewritten to the same version; otherwise the package version
    // check would refuse it.
    for (auto& member : publication.members) {
      if (member.name == "current/release.json") {
        member.content =
            nlohmann::json{{"version", c.release}, {"signing_mode", "private-preview-key"}}.dump();
      }
    }
    publication.current_version = c.installed;
    fs::path work;
    const auto result = check(publication, work);
    EXPECT_EQ(result.exit_code, 0) << c.release << " " << read_if_present(work / "error.txt");
    // Only a newer release produces available.txt, and it holds the bare version text.
    EXPECT_EQ(read_if_present(work / "available.txt"), c.newer ? c.release : "") << c.release;
    // Nothing newer: the release is not even downloaded.
    EXPECT_EQ(fs::exists(work / "release.zip"), c.newer) << c.release;
  }
}

TEST_F(CheckModeTest, EveryRefusalEndsWithItsTextAndNothingAvailable) {
  using Change = std::function<void(Publication&)>;
  // Replaces the content of every member with that name and leaves the others alone.
  const auto set_member = [](Publication& p, const std::string& name, std::string content) {
    for (auto& member : p.members) {
      if (member.name == name) member.content = std::move(content);
    }
  };
  // Removes every member with that name; the missing-file cases use it.
  const auto drop_member = [](Publication& p, const std::string& name) {
    std::erase_if(p.members, [&](const ZipMember& m) { return m.name == name; });
  };
  struct Case {
    const char* name;
    Change change;
    std::string expected;
  };
  // Public key of the second suite key, used where a case needs a valid key that is not the
  // signer's.
  const std::string other_key = other_key_->public_key();
  const Case cases[] = {
      {"changed signature byte",
       [](Publication& p) {
         p.after_signing = [](std::string& manifest) {
           auto value = nlohmann::json::parse(manifest);
           auto signature = *uh::decode_base64(value["signature"].get<std::string>());
           // Flipping one bit in the middle of the decoded signature keeps the manifest
           // well-formed JSON and base64, so only the signature check can refuse it.
           signature[signature.size() / 2] ^= 0x01;
           value["signature"] = uh::encode_base64(signature);
           manifest = value.dump();
         };
       },
       std::string(uh::kSignatureInvalid)},
      {"changed payload byte",
       [](Publication& p) {
         p.after_signing = [](std::string& manifest) {
           auto value = nlohmann::json::parse(manifest);
           auto payload = *uh::decode_base64(value["payload"].get<std::string>());
           // The payload changes after signing while the signature stays. A same-length version
           // swap leaves everything else intact.
           payload.replace(payload.find("0.2.0"), 5, "9.2.0");
           value["payload"] = uh::encode_base64(payload);
           manifest = value.dump();
         };
       },
       std::string(uh::kSignatureInvalid)},
      {"expired manifest", [](Publication& p) { p.payload["expires"] = "2020-01-01T00:00:00Z"; },
       std::string(uh::kManifestExpired)},
      {"other platform", [](Publication& p) { p.payload["platform"] = "windows-x64"; },
       std::string(uh::kUnsupportedFormat)},
      {"other signing mode in the manifest",
       [](Publication& p) { p.payload["signing_mode"] = "authenticode"; },
       std::string(uh::kSigningModeMismatch)},
      {"malformed version", [](Publication& p) { p.payload["version"] = "0.2"; },
       std::string(uh::kInvalidVersionOrChecksum)},
      {"release on another host",
       [](Publication& p) { p.payload["url"] = "https://evil.example/releases/release.zip"; },
       std::string(uh::kHttpsRequired)},
      {"release on another port",
       [](Publication& p) { p.payload["url"] = "https://github.com:8443/releases/release.zip"; },
       std::string(uh::kOriginMismatch)},
      {"release over http",
       [](Publication& p) { p.payload["url"] = "http://github.com/releases/release.zip"; },
       std::string(uh::kHttpsRequired)},
      {"digest mismatch", [](Publication& p) { p.payload["sha256"] = std::string(64, 'a'); },
       std::string(uh::kChecksumMismatch)},
      {"entry outside current/",
       [](Publication& p) {
         // Entries must sit under current/; this one lies outside it.
         p.members.push_back({"other/x", "x"});
       },
       std::string(uh::kUnsafeArchiveEntry)},
      {"parent step",
       [](Publication& p) {
         // A parent step inside a current/ path is refused before anything is unpacked.
         p.members.push_back({"current/../x", "x"});
       },
       std::string(uh::kUnsafeArchiveEntry)},
      {"colon",
       [](Publication& p) {
         // A colon in an entry name is refused like the path escapes above.
         p.members.push_back({"current/a:b", "x"});
       },
       std::string(uh::kUnsafeArchiveEntry)},
      {"symbolic link",
       [](Publication& p) {
         // 0120777 carries the symbolic-link file type in its upper bits. The link points at an
         // absolute path outside the release.
         ZipMember link{"current/engines-link", "/etc", false};
         link.unix_mode = 0120777;
         p.members.push_back(link);
       },
       std::string(uh::kUnsafeArchiveEntry)},
      {"duplicate in another letter case",
       [](Publication& p) {
         // current/license clashes with the existing current/LICENSE only when letter case is
         // ignored. It is refused as an invalid path, not as an unsafe entry.
         p.members.push_back({"current/license", "x"});
       },
       std::string(uh::kInvalidArchivePath)},
      {"top-level config.json",
       [](Publication& p) {
         // config.json directly under current/ counts as runtime data, which an update may not
         // carry.
         p.members.push_back({"current/config.json", "{}"});
       },
       std::string(uh::kRuntimeDataInUpdate)},
      {"top-level engines folder",
       [](Publication& p) {
         // A bare folder entry, marked by its trailing slash, is refused as runtime data just like
         // a file.
         p.members.push_back({"current/Engines/", "", false});
       },
       std::string(uh::kRuntimeDataInUpdate)},
      {"missing LICENSE", [&](Publication& p) { drop_member(p, "current/LICENSE"); },
       "Release package is missing LICENSE"},
      {"missing helper", [&](Publication& p) { drop_member(p, "current/pellucor-update"); },
       "Release package is missing pellucor-update"},
      {"package version differs",
       [&](Publication& p) {
         // The package's release.json says 0.2.1 while the signed manifest says 0.2.0.
         set_member(p, "current/release.json",
                    R"({"version":"0.2.1","signing_mode":"private-preview-key"})");
       },
       std::string(uh::kPackageVersionMismatch)},
      {"package names another key",
       [&](Publication& p) {
         // The package names other_key for its channel while the helper was handed key_, so the
         // channel policy counts as changed.
         set_member(
             p, "current/source/update-channel.json",
             nlohmann::json{{"signing_mode", "private-preview-key"}, {"public_key", other_key}}
                 .dump());
       },
       std::string(uh::kChannelPolicyChanged)},
      {"key handed over differs from the build's",
       [&](Publication& p) { p.public_key = other_key; },
       std::string(uh::kInvalidTrustConfiguration)},
      {"authenticode mode", [](Publication& p) { p.trust_mode = "authenticode"; },
       std::string(uh::kUnsupportedSigningMode)},
      {"feed over http",
       [](Publication& p) { p.feed = "http://github.com/public/linux-x64/manifest.json"; },
       std::string(uh::kHttpsRequired)},
      {"feed answers with a redirect",
       [](Publication& p) { p.feed = "https://github.com/public/redirect/manifest.json"; },
       std::string(uh::kInvalidDownloadResponse)},
      {"manifest over its limit",
       [](Publication& p) {
         // Adding 65'537 spaces to the signed body is expected to exceed the manifest limit. The
         // oversized body is refused as a bad download response before it is parsed.
         p.after_signing = [](std::string& manifest) { manifest.append(65'537, ' '); };
       },
       std::string(uh::kInvalidDownloadResponse)},
  };
  // Each case starts from a fresh good publication and work folder. Exit code 1, the exact error
  // text and no available.txt are all required together.
  for (const auto& c : cases) {
    auto publication = good_publication();
    c.change(publication);
    fs::path work;
    const auto result = check(publication, work);
    EXPECT_EQ(result.exit_code, 1) << c.name << ": " << result.err;
    EXPECT_EQ(read_if_present(work / "error.txt"), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(work / "available.txt")) << c.name;
  }
}

// Trailing spaces are JSON white space, so the padded manifest still parses and verifies. The
// unsigned subtraction assumes the signed manifest is not already over kManifestByteLimit.
TEST_F(CheckModeTest, ManifestOfExactlyTheLimitIsRead) {
  auto publication = good_publication();
  publication.after_signing = [](std::string& manifest) {
    // JSON white space after the object pads it to the limit.
    manifest.append(uh::kManifestByteLimit - manifest.size(), ' ');
  };
  fs::path work;
  const auto result = check(publication, work);
  EXPECT_EQ(result.exit_code, 0) << read_if_present(work / "error.txt");
  // The stored manifest.json keeps the padding, so its size shows that the whole body was read.
  EXPECT_EQ(fs::file_size(work / "manifest.json"), uh::kManifestByteLimit);
  EXPECT_EQ(read_if_present(work / "available.txt"), "0.2.0");
}

// Even without a mode argument, the helper writes error.txt into the work folder it was given and
// exits with 1.
TEST(UpdateHelperArguments, MissingModeIsReportedInTheWorkFolder) {
  TempDir dir("update-args");
  const auto work = make_work_folder(dir.path());
  const auto result = run_process(update_helper_exe(), {"-Work", work.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(read_file(work / "error.txt"), uh::kMissingMode);
}

}  // namespace
}  // namespace pellucor::test
