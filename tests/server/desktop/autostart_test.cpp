// The sign-in start's autostart entry: its folder, its quoting, its refusals, and the real
// thing on disk, read by desktop-file-validate and started with gio launch against a stub
// program that records the argv and working folder it was given.
#include "desktop/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/command_line.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::desktop {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Records its working folder and arguments, each ended by a NUL, beside itself.
constexpr std::string_view kStubProgram =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/argv.out\"\n"
    "{ printf '%s\\0' \"$(pwd -P)\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } "
    "> \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";

// Places the recording script under the windowed program's file name in the given folder and gives
// only its owner read, write and execute rights, so set_startup_shortcut finds a program beside
// the running one and gio can start it.
void make_stub(const fs::path& folder) {
  fs::create_directories(folder);
  test::write_file(folder / host::kWindowedExecutable, kStubProgram);
  fs::permissions(folder / host::kWindowedExecutable, fs::perms::owner_all);
}

// Splits the stub's record at each NUL and drops any trailing piece that has no NUL after it; the
// stub ends every field with one, so "/w\0--tray\0" yields {"/w", "--tray"}.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : text) {
    if (c == '\0') {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return parts;
}

// Gives an environment with the given folder as its config home and no home value, so the entry's
// folder comes from the config home alone.
AutostartEnvironment environment_in(const fs::path& config_home) {
  return {config_home.string(), std::nullopt};
}

// The folder is the config home's autostart folder when that value is absolute, otherwise home's
// .config/autostart; a relative config home counts as unset, and with neither value the result is
// the kNoAutostartFolder error rather than a path.
TEST(AutostartTest, EntryFolderFollowsXdgConfigHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"/cfg", "/home/u", "/cfg/autostart/pellucor-ostrabine.desktop"},
      {std::nullopt, "/home/u", "/home/u/.config/autostart/pellucor-ostrabine.desktop"},
      // A relative XDG_CONFIG_HOME is not a valid base directory.
      {"relative", "/home/u", "/home/u/.config/autostart/pellucor-ostrabine.desktop"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = startup_shortcut_path({c.xdg, c.home});
    if (c.path) {
      ASSERT_TRUE(path) << path.error();
      EXPECT_EQ(path->string(), *c.path);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error(), kNoAutostartFolder);
    }
  }
}

// Each Exec argument is wrapped in double quotes; inside, a double quote, backtick, dollar sign or
// backslash gets a backslash in front and a percent sign is doubled, so /50% becomes "/50%%",
// while single quotes and non-ASCII letters pass unchanged.
TEST(AutostartTest, ExecArgumentsAreQuotedAndEscapedByTheDesktopEntryRules) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"/plain/path", R"("/plain/path")"},      {"/a b", R"("/a b")"},
      {R"(/q"u`o$te\)", R"("/q\"u\`o\$te\\")"}, {"/50%", R"("/50%%")"},
      {"/caf\u00E9 'x'", "\"/caf\u00E9 'x'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.argument), c.quoted);
  // A string value only has each backslash doubled and a leading space written as \s, as " lead"
  // becomes \slead.
  EXPECT_EQ(escape_string_value(R"(\a b\)"), R"(\\a b\\)");
  EXPECT_EQ(escape_string_value(" lead"), R"(\slead)");
}

TEST(AutostartTest, EntryTextHasTheKeysAndRefusesPathsNoEntryCanCarry) {
  // The Path key takes the executable's folder unquoted, and Exec quotes the executable, the data
  // folder and the config path separately after --tray.
  const auto text = autostart_entry_text("/opt/p o/pellucor-ostrabine", "/d", "/d/config.json");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Pellucor Ostrabine\n"
            "Comment=Start Pellucor Ostrabine when I sign in\n"
            "Path=/opt/p o\n"
            "Exec=\"/opt/p o/pellucor-ostrabine\" --tray --data-dir \"/d\" --config "
            "\"/d/config.json\"\n");

  // Each set puts one character the entry cannot carry into a path: a line break that would start
  // a new key, a tab, the DEL byte, a percent sign in the executable's path, or a byte that is not
  // valid UTF-8. Percent signs in the data or config paths are accepted, as the launch test shows.
  struct Refused {
    fs::path executable, data, config;
  };
  const std::vector<Refused> refused = {
      {"/opt/p/pellucor-ostrabine", "/d\nX-Evil=1", "/d/config.json"},
      {"/opt/p/pellucor-ostrabine", "/d", "/d/con\tfig.json"},
      {"/opt/p/pellucor-ostrabine", "/d\x7F", "/d/config.json"},
      {"/opt/100%/pellucor-ostrabine", "/d", "/d/config.json"},
      {"/opt/p/pellucor-ostrabine", "/d/\xFF", "/d/config.json"},
  };
  // Each refusal's error begins with the create text, the same prefix a failing folder creation
  // gives.
  for (const auto& r : refused) {
    const auto result = autostart_entry_text(r.executable, r.data, r.config);
    ASSERT_FALSE(result) << r.data;
    EXPECT_TRUE(result.error().starts_with(kCreateAutostartFailed)) << result.error();
  }
}

TEST(AutostartTest, EnablingWritesTheEntryAndDisablingRemovesIt) {
  TempDir dir("desktop");
  const auto app = dir / "app";
  const auto config_home = dir / "config";
  const auto environment = environment_in(config_home);
  const auto entry = config_home / "autostart" / kAutostartFileName;

  // Without pellucor-ostrabine beside the running program nothing is written.
  fs::create_directories(app);
  // The last argument stands for the running server program; the windowed program is looked for in
  // that path's folder, and when it is absent the call returns kKeepWindowedExecutable and writes
  // nothing.
  auto refused = set_startup_shortcut(true, dir / "data", dir / "data/config.json", environment,
                                      app / "pellucor-server");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kKeepWindowedExecutable);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(read_startup_shortcut(environment), false);

  // With the stub in place the same call succeeds, and the entry's Exec begins with the quoted
  // stub path and --tray.
  make_stub(app);
  ASSERT_TRUE(set_startup_shortcut(true, dir / "data", dir / "data/config.json", environment,
                                   app / "pellucor-server"));
  EXPECT_EQ(read_startup_shortcut(environment), true);
  const auto text = test::read_file(entry);
  EXPECT_NE(text.find("Exec=\"" + (app / "pellucor-ostrabine").string() + "\" --tray"),
            std::string::npos);
  // Nothing but the entry is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), {}), 1);

  // Disabling needs no program path; it removes the entry, and read_startup_shortcut reports false
  // again.
  ASSERT_TRUE(set_startup_shortcut(false, dir / "data", dir / "data/config.json", environment));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(read_startup_shortcut(environment), false);
  // Removing an entry that is gone succeeds silently.
  EXPECT_TRUE(set_startup_shortcut(false, dir / "data", dir / "data/config.json", environment));

  // A folder that cannot be made: the system's reason after the create text.
  test::write_file(dir / "file", "");
  // The config home here is a regular file, so the autostart folder cannot be created beneath it.
  const auto blocked = set_startup_shortcut(true, dir / "data", dir / "data/config.json",
                                            environment_in(dir / "file"), app / "pellucor-server");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with(kCreateAutostartFailed)) << blocked.error();
}

// The folder names carry characters that a shell, quoting or the Exec field codes %f, %u and %%
// would otherwise change. The entry must pass desktop-file-validate with no output at all and,
// launched through gio, hand the stub exactly these arguments.
TEST(AutostartTest, TheDesktopStartsTheProgramWithEveryPathCharacterIntact) {
  struct Case {
    const char* app;
    const char* data;
    const char* config;
  };
  const std::vector<Case> cases = {
      {"app", "data", "data/config.json"},
      {"my app 'x'", "da ta \"q\" $HOME `id` 100% \\n\\", "c;o|n&f <i> g*?.json"},
      {"\u00C4pp $(x) \\back", "d\u00E4t\u00E2 #1 ~tilde", "%f %% %u.json"},
  };
  for (const auto& c : cases) {
    TempDir dir("desktop");
    const auto app = dir / c.app;
    make_stub(app);
    const auto data = dir / c.data;
    const auto config = dir / c.config;
    const auto config_home = dir / "config";
    const auto result = set_startup_shortcut(true, data, config, environment_in(config_home),
                                             app / "pellucor-server");
    ASSERT_TRUE(result) << result.error();
    const auto entry = config_home / "autostart" / kAutostartFileName;

    const auto validated = test::run_process("/usr/bin/desktop-file-validate", {entry.string()});
    EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
    EXPECT_EQ(validated.out + validated.err, "") << c.data;

    // gio launch starts the entry as the desktop would, through its Exec and Path keys.
    const auto launched = test::run_process("/usr/bin/gio", {"launch", entry.string()});
    ASSERT_EQ(launched.exit_code, 0) << launched.out << launched.err;
    // gio returns once the program is started; the stub renames its record into place.
    const auto record = app / "argv.out";
    // The record appears only after the stub's rename, so the wait never ends on a half-written
    // file.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(record); })) << c.app;
    const auto seen = split_nul(test::read_file(record));
    // The first field is pwd -P, the physical working folder, so it is compared with the canonical
    // app folder, which shows that the Path key took effect; the remaining fields must match the
    // paths byte for byte.
    const std::vector<std::string> expected = {fs::canonical(app).string(),
                                               "--tray",
                                               "--data-dir",
                                               data.string(),
                                               "--config",
                                               config.string()};
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace pellucor::desktop
