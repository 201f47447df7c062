// load_configuration against real files: every message reachable from a bad config.json or
// credential file (and nothing written while refusing), the credential-file limits, and the
// resolution of relative paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/config.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::host {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Runs load_configuration against files laid out in a fresh temporary folder for each case.
// config_text supplies a minimal valid config.json that cases extend or break, while write_file
// and the prepare callbacks lay out the rest of the fixture. snapshot records the folder before
// and after each refused load. Every failing case compares the returned error text exactly and
// checks that the 64-character credential below never appears in it. Passing cases read fields of
// the loaded Config to show which paths are joined with the config folder's canonical form and
// which stay as written.
constexpr std::string_view kCredential =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Returns one JSON object with listen, a single allowed origin and token_file "owner-token". A
// non-empty extra_members is spliced in after a comma before the closing brace, so
// config_text(R"("colour":"red")") ends in ..."token_file":"owner-token","colour":"red"}. An empty
// one adds no comma, so the JSON stays valid. Passing listen replaces only the address text inside
// its quotes.
std::string config_text(std::string_view extra_members = "",
                        std::string_view listen = "127.0.0.1:8790") {
  std::string text = R"({"listen":")" + std::string(listen) +
                     R"(","allowed_origins":["http://localhost:8788"],"token_file":"owner-token")";
  if (!extra_members.empty()) {
    text += ',';
    text += extra_members;
  }
  return text + '}';
}

// Every entry below `root` with its kind and content, to prove that a refused load wrote nothing.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  // The iterator does not follow links and the symlink test comes first, so a link is recorded by
  // its target text and a link to a folder is never walked into.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string content;
    if (entry.is_symlink()) {
      content = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      content = test::read_file(entry.path());
    } else {
      content = "dir";
    }
    // Keys are paths relative to root, so two snapshots of the same folder compare equal entry by
    // entry, and any added, removed or rewritten entry changes the map.
    entries[fs::relative(entry.path(), root).string()] = content;
  }
  return entries;
}

// One refused load: the files to write, any further fixture to create, and the exact error text
// expected back.
struct BadFileCase {
  const char* name;
  std::string config;                            // written to config.json unless empty
  std::string credential;                        // written to owner-token unless empty
  // May be null. When set, it runs after both files are written, so it can also put a folder, FIFO
  // or link where an unwritten file would be.
  std::function<void(const fs::path&)> prepare;  // more fixture in the data directory
  std::string_view message;                      // "<dir>" stands for the data directory
};

// A failed ASSERT here returns only from this helper: the failure is recorded, but the case still
// goes on to load.
void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

TEST(LoadConfiguration, EveryMessageIsReachableFromTheFiles) {
  const std::string engine_entry =
      R"("engines":[{"id":"e","label":"E","executable":"/usr/bin/true"}])";
  // An empty config or credential string means that file is never written, which is how the
  // missing-file cases arise. The 65537-byte case pads the valid text with spaces by 65537 -
  // config_text().size(), so its total is exactly 65537 bytes.
  const std::vector<BadFileCase> cases = {
      {"missing config.json", "", std::string(kCredential), nullptr, kCannotReadConfigMessage},
      {"config.json is a folder", "", std::string(kCredential),
       [](const fs::path& d) { fs::create_directory(d / "config.json"); },
       kCannotReadConfigMessage},
      // Nothing writes into the FIFOs: reading one would wait for ever.
      {"config.json is a FIFO", "", std::string(kCredential),
       [](const fs::path& d) { make_fifo(d / "config.json"); }, kCannotReadConfigMessage},
      {"config.json of 65537 bytes", config_text() + std::string(65537 - config_text().size(), ' '),
       std::string(kCredential), nullptr, kConfigTooLargeMessage},
      {"config.json not JSON", "{", std::string(kCredential), nullptr, kInvalidConfigJsonMessage},
      {"unknown setting", config_text(R"("colour":"red")"), std::string(kCredential), nullptr,
       kInvalidConfigJsonMessage},
      {"archive is a symlink", config_text(R"("archive":"linked.sqlite3")"),
       std::string(kCredential),
       [](const fs::path& d) { fs::create_symlink(d / "elsewhere.sqlite3", d / "linked.sqlite3"); },
       kArchiveSymlinkMessage},
      {"archive is a FIFO", config_text(R"("archive":"fifo.sqlite3")"), std::string(kCredential),
       [](const fs::path& d) { make_fifo(d / "fifo.sqlite3"); }, kArchiveNotRegularFileMessage},
      {"archive is a folder", config_text(R"("archive":"archive")"), std::string(kCredential),
       [](const fs::path& d) { fs::create_directory(d / "archive"); },
       kArchiveNotRegularFileMessage},
      {"archive is a device", config_text(R"("archive":"/dev/null")"), std::string(kCredential),
       nullptr, kArchiveNotRegularFileMessage},
      {"relative engine executable missing",
       config_text(R"("engines":[{"id":"e","label":"E","executable":"bin/engine"}])"),
       std::string(kCredential), nullptr, kEngineExecutableMissingMessage},
      {"credential file missing", config_text(), "", nullptr,
       "Cannot read <dir>/owner-token: No such file or directory"},
      {"credential file is a folder", config_text(), "",
       [](const fs::path& d) { fs::create_directory(d / "owner-token"); },
       kCannotReadCredentialMessage},
      {"credential file is a FIFO", config_text(), "",
       [](const fs::path& d) { make_fifo(d / "owner-token"); }, kCannotReadCredentialMessage},
      {"credential file of 1025 bytes", config_text(), std::string(1025, 'a'), nullptr,
       kCredentialTooLargeMessage},
      {"credential not UTF-8", config_text(), std::string(kCredential) + "\xFF", nullptr,
       kCannotReadCredentialMessage},
      {"too many tablebase directories",
       config_text(R"("tablebase_directories":["a","a","a","a","a","a","a","a","a","a","a","a",)"
                   R"("a","a","a","a","a"])"),
       std::string(kCredential), nullptr, kTooManyTablebaseDirectoriesMessage},
      {"tablebase directory with ':'", config_text(R"("tablebase_directories":["/tb:x"])"),
       std::string(kCredential), nullptr, kInvalidTablebaseDirectoryMessage},
      {"listen host name", config_text("", "localhost:8790"), std::string(kCredential), nullptr,
       kListenNotSocketAddressMessage},
      {"listen non-loopback", config_text("", "0.0.0.0:8790"), std::string(kCredential), nullptr,
       kNonLoopbackMessage},
      {"credential of 31 letters", config_text(), std::string(31, 'a'), nullptr,
       kInvalidCredentialFormatMessage},
      {"no allowed origins",
       R"({"listen":"127.0.0.1:8790","allowed_origins":[],"token_file":"owner-token"})",
       std::string(kCredential), nullptr, kOriginCountMessage},
      {"unparsable origin",
       R"({"listen":"127.0.0.1:8790","allowed_origins":["a b"],"token_file":"owner-token"})",
       std::string(kCredential), nullptr, kInvalidOriginMessage},
      {"origin with trailing slash",
       R"({"listen":"127.0.0.1:8790","allowed_origins":["http://a:1/"],"token_file":"owner-token"})",
       std::string(kCredential), nullptr, kInexactOriginMessage},
      {"engine limits out of range", config_text(R"("engine_limits":{"stop_ms":1})"),
       std::string(kCredential), nullptr, kEngineLimitsMessage},
      {"engine id with a space",
       config_text(R"("engines":[{"id":"a b","label":"E","executable":"/usr/bin/true"}])"),
       std::string(kCredential), nullptr, kInvalidEngineMessage},
      {"limits out of range", config_text(R"("limits":{"max_connections":0})"),
       std::string(kCredential), nullptr, kLimitsMessage},
  };
  // Each case gets its own TempDir, so links, FIFOs and folders made by one case never reach the
  // next.
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("config-load");
    if (!c.config.empty()) write_file(dir / "config.json", c.config);
    if (!c.credential.empty()) write_file(dir / "owner-token", c.credential);
    if (c.prepare) c.prepare(dir.path());
    // Taken after all fixture is in place, so the comparison at the end sees only changes made by
    // load_configuration itself.
    const auto before = snapshot(dir.path());

    auto config = load_configuration(dir / "config.json");
    // A fatal assertion inside the loop ends the whole test, so the cases after a load that
    // wrongly succeeds are not checked.
    ASSERT_FALSE(config);
    std::string message(c.message);
    // Only the first "<dir>" is replaced, 5 being its length. With the folder at /tmp/x, the
    // missing-credential message becomes "Cannot read /tmp/x/owner-token: No such file or
    // directory".
    if (const auto at = message.find("<dir>"); at != std::string::npos) {
      message.replace(at, 5, dir.path().string());
    }
    EXPECT_EQ(config.error(), message);
    // Besides matching, the error must not contain the credential bytes. This matters most for the
    // cases whose message comes from reading the credential file.
    EXPECT_EQ(config.error().find(kCredential), std::string::npos);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(LoadConfiguration, ConfigFileOfExactlyTheLimitLoads) {
  TempDir dir("config-load");
  const std::string text = config_text();
  // Pads the valid JSON with newlines to exactly kMaxConfigFileBytes. This shows the size limit is
  // inclusive and that trailing white space after the object is accepted. It relies on text.size()
  // not exceeding the limit.
  write_file(dir / "config.json", text + std::string(kMaxConfigFileBytes - text.size(), '\n'));
  write_file(dir / "owner-token", kCredential);
  auto config = load_configuration(dir / "config.json");
  // The streamed error is evaluated only when the assertion fails, that is, only when config holds
  // an error.
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->owner_credential, kCredential);
}

TEST(LoadConfiguration, CredentialFileLimits) {
  // The credential is 64 hexadecimal characters. The hyphen and space cases replace its 41st
  // character, so the length stays 64 and only the character set is at fault.
  const std::string credential(kCredential);
  struct Case {
    const char* name;
    std::string content;
    std::string_view message;  // empty: loads with `credential`
  };
  // The 1024- and 1025-byte padded cases differ by one leading space (480+64+480 against
  // 481+64+480), so the size limit counts the raw file, including white space that is trimmed
  // afterwards. Multi-byte white space on both sides is trimmed like tab and space, but a
  // byte-order mark is not and leaves the text invalid. Invalid UTF-8 yields the read message
  // rather than the format message.
  const std::vector<Case> cases = {
      {"plain", credential, ""},
      {"CR LF after it", credential + "\r\n", ""},
      {"padded with spaces to 1024 bytes",
       std::string(480, ' ') + credential + std::string(480, ' '), ""},
      {"1025 bytes of padding and credential",
       std::string(481, ' ') + credential + std::string(480, ' '), kCredentialTooLargeMessage},
      {"1025 bytes of anything", std::string(1025, '\n'), kCredentialTooLargeMessage},
      {"Unicode white space around it",
       "\xE3\x80\x80\xC2\xA0\t" + credential + "\xE2\x80\xA8\xC2\x85 \x0B\x0C", ""},
      {"byte-order mark before it", "\xEF\xBB\xBF" + credential, kInvalidCredentialFormatMessage},
      {"31 letters", std::string(31, 'a'), kInvalidCredentialFormatMessage},
      {"hyphen in it", credential.substr(0, 40) + "-" + credential.substr(41),
       kInvalidCredentialFormatMessage},
      {"space inside it", credential.substr(0, 40) + " " + credential.substr(41),
       kInvalidCredentialFormatMessage},
      {"empty file", "", kInvalidCredentialFormatMessage},
      {"invalid UTF-8", credential + "\xC3", kCannotReadCredentialMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("config-credential");
    write_file(dir / "config.json", config_text());
    // Written even when empty, unlike in the first test, so "empty file" reaches the format check
    // instead of giving a missing-file message.
    write_file(dir / "owner-token", c.content);
    auto config = load_configuration(dir / "config.json");
    if (c.message.empty()) {
      ASSERT_TRUE(config) << config.error();
      EXPECT_EQ(config->owner_credential, credential);
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error(), c.message);
      EXPECT_EQ(config.error().find(credential), std::string::npos);
    }
  }
}

TEST(LoadConfiguration, CredentialFileIsFoundByTokenFile) {
  TempDir dir("config-token-file");
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "owner-token", kCredential);
  // token_file is relative here and is resolved against the config file's folder, yet the loaded
  // token_file keeps the text exactly as written.
  write_file(dir / "config.json", R"({"listen":"127.0.0.1:8790",)"
                                  R"("allowed_origins":["http://localhost:8788"],)"
                                  R"("token_file":"sub/owner-token"})");
  auto relative = load_configuration(dir / "config.json");
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->owner_credential, kCredential);
  EXPECT_EQ(relative->token_file, "sub/owner-token");

  TempDir other("config-token-elsewhere");
  // An absolute token_file outside the config folder is read as given. The 40-letter 'Q'
  // credential shows that lengths other than 64 are accepted.
  const std::string absolute_token = (other / "secret").string();
  write_file(other / "secret", std::string(40, 'Q'));
  write_file(dir / "config.json", R"({"listen":"127.0.0.1:8790",)"
                                  R"("allowed_origins":["http://localhost:8788"],)"
                                  R"("token_file":")" +
                                      absolute_token + R"("})");
  auto absolute = load_configuration(dir / "config.json");
  ASSERT_TRUE(absolute) << absolute.error();
  EXPECT_EQ(absolute->owner_credential, std::string(40, 'Q'));
  EXPECT_EQ(absolute->token_file, absolute_token);

  // The credential file is read through a link.
  fs::create_symlink(other / "secret", dir / "owner-token");
  // config_text names "owner-token", which is now the link made just above. Unlike the archive,
  // the credential may be reached through a symlink.
  write_file(dir / "config.json", config_text());
  auto linked = load_configuration(dir / "config.json");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->owner_credential, std::string(40, 'Q'));
}

TEST(LoadConfiguration, RelativePathsBecomeAbsoluteAgainstTheCanonicalFolder) {
  TempDir dir("config-paths");
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "via-link");
  fs::create_directory(dir / "real" / "bin");
  write_file(dir / "real" / "bin" / "engine", "#!/bin/sh\n");
  write_file(dir / "real" / "owner-token", kCredential);
  write_file(dir / "real" / "config.json",
             config_text(R"("archive":"archive/archive.sqlite3","backup_directory":"backups",)"
                         R"("tablebase_directories":["tb/345","/abs/tb"],)"
                         R"("engines":[{"id":"rel","label":"R","executable":"bin/engine"},)"
                         R"({"id":"abs","label":"A","executable":"/no/such/engine"}])"));
  // canonical resolves the link in the path, giving the folder form that the relative settings are
  // expected to be joined with.
  const fs::path canonical = fs::canonical(dir / "real");

  // The file is named through the link; relative paths use the folder's canonical form.
  auto config = load_configuration(dir / "via-link" / "config.json");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->archive, canonical / "archive/archive.sqlite3");
  EXPECT_EQ(config->backup_directory, canonical / "backups");
  // The relative tablebase entry is joined with the canonical folder, while the absolute "/abs/tb"
  // is kept unchanged.
  EXPECT_EQ(config->tablebase_directories,
            (std::vector<fs::path>{canonical / "tb/345", "/abs/tb"}));
  ASSERT_EQ(config->engines.size(), 2u);
  // This relative executable exists, unlike in the refused "relative engine executable missing"
  // case, and it resolves under the canonical folder rather than via-link.
  EXPECT_EQ(config->engines[0].executable, canonical / "bin" / "engine");
  // An absolute executable stays as written even when it does not exist.
  EXPECT_EQ(config->engines[1].executable, "/no/such/engine");
  // token_file is left as written instead of being made absolute, unlike every other path checked
  // here.
  EXPECT_EQ(config->token_file, "owner-token");
}

TEST(LoadConfiguration, ArchiveNullAndAbsentArchives) {
  TempDir dir("config-archive");
  write_file(dir / "owner-token", kCredential);
  write_file(dir / "config.json", config_text(R"("archive":null)"));
  auto none = load_configuration(dir / "config.json");
  ASSERT_TRUE(none) << none.error();
  // A JSON null archive loads as an empty optional instead of failing.
  EXPECT_FALSE(none->archive.has_value());

  // An absolute link is refused; a missing absolute archive passes.
  fs::create_symlink("/tmp", dir / "link");
  // An absolute path to a link is refused with the same message as the relative link in the first
  // test.
  write_file(dir / "config.json", config_text(R"("archive":")" + (dir / "link").string() + "\""));
  auto link = load_configuration(dir / "config.json");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), kArchiveSymlinkMessage);
  write_file(dir / "config.json",
             config_text(R"("archive":")" + (dir / "missing.sqlite3").string() + "\""));
  // The archive file need not exist; only an existing entry of the wrong kind is refused.
  EXPECT_TRUE(load_configuration(dir / "config.json"));
}

TEST(LoadConfiguration, DefaultsWrittenAtInitialisationLoad) {
  TempDir dir("config-defaults");
  Config defaults = default_configuration(false);
  // Round trip: the text written from default_configuration(false) must load, with its relative
  // archive joined to the canonical folder and its origins and limits unchanged.
  write_file(dir / "config.json", *write_config_pretty(defaults));
  // The trailing newline is trimmed, so the loaded credential equals kCredential exactly.
  write_file(dir / "owner-token", std::string(kCredential) + "\n");
  auto config = load_configuration(dir / "config.json");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->archive, fs::canonical(dir.path()) / "archive/archive.sqlite3");
  EXPECT_EQ(config->allowed_origins, defaults.allowed_origins);
  EXPECT_EQ(config->limits, defaults.limits);
}

}  // namespace
}  // namespace pellucor::host
