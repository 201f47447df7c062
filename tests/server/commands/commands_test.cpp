// The commands that work on a data directory, run through the real executable: init, the
// credential rotation, the lock held by another process, --config, and the archive commands'
// checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "host/run_failure.hpp"
#include "platform/file_lock.hpp"
#include "support/events.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::run_server;
using test::TempDir;

// A failed run ends with the startup_failed event; the commands that got as far as loading the
// configuration wrote configuration_loaded before it.
void expect_startup_failed(const ProcessResult& result, std::string_view message) {
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  const auto events = test::parse_event_lines(result.out);
  ASSERT_FALSE(events.empty()) << result.out;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].event, "configuration_loaded") << result.out;
  }
  EXPECT_EQ(events.back().event, "startup_failed");
  EXPECT_EQ(events.back().fields, nlohmann::json({{"message", message}}));
}

bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Every entry of a folder tree with its content (files) or a marker (folders).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto name = fs::relative(entry.path(), root).string();
    entries[name] = entry.is_directory() ? "<dir>" : test::read_file(entry.path());
  }
  return entries;
}

class CommandsTest : public testing::Test {
 protected:
  TempDir dir_{"cli"};
  fs::path data_ = dir_ / "data";

  ProcessResult init() { return run_server({"init", "--data-dir", data_.string()}); }
};

TEST_F(CommandsTest, InitCreatesTheDirectoryOnceAndThenLoadsIt) {
  const auto first = init();
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "{\"event\":\"initialized\",\"fields\":{\"version\":\"0.1.8\"}}\n");
  for (const char* folder : {"engines", "archive", "Import", "Reports"}) {
    EXPECT_TRUE(fs::is_directory(data_ / folder)) << folder;
  }
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto token = test::read_file(data_ / "owner-token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(is_lower_hex(token));
  EXPECT_EQ(fs::status(data_ / "owner-token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto expected_config = host::write_config_pretty(host::default_configuration(false));
  ASSERT_TRUE(expected_config);
  EXPECT_EQ(test::read_file(data_ / "config.json"), *expected_config);
  // The credential is never printed.
  EXPECT_EQ(first.out.find(token), std::string::npos);

  const auto before = snapshot(data_);
  const auto second = init();
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(second.out,
            "{\"event\":\"configuration_loaded\",\"fields\":{\"version\":\"0.1.8\"}}\n");
  EXPECT_EQ(snapshot(data_), before);
}

TEST_F(CommandsTest, InitWithDockerWritesTheContainerDefaults) {
  ASSERT_EQ(run_server({"init", "--docker", "--data-dir", data_.string()}).exit_code, 0);
  const auto expected_config = host::write_config_pretty(host::default_configuration(true));
  ASSERT_TRUE(expected_config);
  EXPECT_EQ(test::read_file(data_ / "config.json"), *expected_config);
}

TEST_F(CommandsTest, InitRefusesAForeignFile) {
  fs::create_directories(data_);
  test::write_file(data_ / "notes.txt", "mine");
  expect_startup_failed(
      init(),
      "Initialization requires an empty dedicated data directory (an engines folder is "
      "allowed)");
  EXPECT_FALSE(fs::exists(data_ / "config.json"));
  EXPECT_FALSE(fs::exists(data_ / "owner-token"));
}

TEST_F(CommandsTest, ADataDirectoryThatIsAFileIsRefused) {
  test::write_file(data_, "not a folder");
  expect_startup_failed(init(), "Data directory must be a real directory");
}

TEST_F(CommandsTest, RotateTokenReplacesOnlyTheCredential) {
  ASSERT_EQ(init().exit_code, 0);
  auto before = snapshot(data_);
  const auto old_token = before.at("owner-token");

  const auto result = run_server({"rotate-token", "--data-dir", data_.string()});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out,
            "{\"event\":\"credential_rotated\",\"fields\":{\"restart_required\":true}}\n");

  auto after = snapshot(data_);
  const auto new_token = after.at("owner-token");
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(new_token.size(), 64u);
  EXPECT_TRUE(is_lower_hex(new_token));
  EXPECT_EQ(result.out.find(new_token), std::string::npos);
  // Nothing else changed and no temporary credential is left behind.
  before.erase("owner-token");
  after.erase("owner-token");
  EXPECT_EQ(after, before);
}

TEST_F(CommandsTest, ALockHeldByAnotherProcessRefusesEveryCommand) {
  ASSERT_EQ(init().exit_code, 0);
  auto lock = platform::FileLock::acquire(data_ / "ostrabine.lock");
  ASSERT_TRUE(lock);
  const auto before = snapshot(data_);
  const std::string in_use(host::kDataDirectoryInUseText);

  for (const char* command : {"rotate-token", "init", "serve", "archive-backup"}) {
    SCOPED_TRACE(command);
    expect_startup_failed(run_server({command, "--data-dir", data_.string()}), in_use);
  }
  EXPECT_EQ(snapshot(data_), before);

  // With --start-if-needed the ending is the already-running line and exit code 20.
  const auto again = run_server({"serve", "--start-if-needed", "--data-dir", data_.string()});
  EXPECT_EQ(again.exit_code, host::kExitAlreadyRunning);
  EXPECT_EQ(again.out, "Ostrabine is already running.\n");
  EXPECT_EQ(again.err, "");
  // The windowed build also shows it (on standard error when there is no display).
  test::ProcessOptions no_display;
  no_display.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  const auto windowed = test::run_process(
      test::ostrabine_exe(), {"--start-if-needed", "--data-dir", data_.string()}, no_display);
  EXPECT_EQ(windowed.exit_code, host::kExitAlreadyRunning);
  EXPECT_EQ(windowed.out, "Ostrabine is already running.\n");
  EXPECT_EQ(windowed.err, "Ostrabine is already running.\n");

  // Once the other holder lets go, the same command goes on.
  lock->release();
  const auto rotated = run_server({"rotate-token", "--data-dir", data_.string()});
  EXPECT_EQ(rotated.exit_code, 0) << rotated.out;
}

TEST_F(CommandsTest, ArchiveCommandsCheckArchiveThenSnapshotPath) {
  ASSERT_EQ(init().exit_code, 0);
  const auto output = (dir_ / "copy.sqlite3").string();
  const auto dir = data_.string();
  expect_startup_failed(run_server({"archive-backup", "--data-dir", dir}),
                        commands::kSnapshotPathRequired);
  expect_startup_failed(run_server({"archive-restore", "--data-dir", dir}),
                        commands::kSnapshotPathRequired);
  // Past both checks the copy runs; this directory has no archive database yet (serve creates
  // it), so the copy fails and writes nothing. Successful copies are tested with the archive.
  const auto copied = run_server({"archive-backup", "--data-dir", dir, "--output", output});
  EXPECT_EQ(copied.exit_code, 1) << copied.out << copied.err;
  const auto events = test::parse_event_lines(copied.out);
  ASSERT_FALSE(events.empty()) << copied.out;
  EXPECT_EQ(events.back().event, "startup_failed");
  EXPECT_FALSE(fs::exists(output));

  auto config = test::read_file(data_ / "config.json");
  const std::string archive_line = "\"archive\": \"archive/archive.sqlite3\"";
  const auto at = config.find(archive_line);
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, archive_line.size(), "\"archive\": null");
  test::write_file(data_ / "config.json", config);
  expect_startup_failed(run_server({"archive-backup", "--data-dir", dir}),
                        commands::kArchiveDisabled);
  expect_startup_failed(run_server({"archive-restore", "--data-dir", dir, "--input", output}),
                        commands::kArchiveDisabled);
}

TEST_F(CommandsTest, ConfigLocksTheFolderThatHoldsTheFile) {
  ASSERT_EQ(init().exit_code, 0);
  // A bare file name: the current directory is the data directory.
  test::ProcessOptions in_data;
  in_data.working_dir = data_;
  const auto bare = run_server({"archive-backup", "--config", "config.json"}, in_data);
  expect_startup_failed(bare, commands::kSnapshotPathRequired);

  // The lock is taken on that folder.
  auto lock = platform::FileLock::acquire(data_ / "ostrabine.lock");
  ASSERT_TRUE(lock);
  expect_startup_failed(
      run_server({"archive-backup", "--config", (data_ / "config.json").string()}),
      host::kDataDirectoryInUseText);
}

TEST_F(CommandsTest, ConfigNeverInitialisesTheFolder) {
  // config.json alone, without its owner-token: loading fails and nothing is created.
  const auto other = dir_ / "other";
  fs::create_directories(other);
  ASSERT_EQ(init().exit_code, 0);
  auto config = test::read_file(data_ / "config.json");
  const auto at = config.find("127.0.0.1:8790");
  ASSERT_NE(at, std::string::npos);
  config.replace(at, 14, "127.0.0.1:0");
  test::write_file(other / "config.json", config);
  test::ProcessOptions options;
  options.timeout = std::chrono::seconds(10);
  const auto result = run_server({"serve", "--config", (other / "config.json").string()}, options);
  EXPECT_EQ(result.exit_code, 1);
  ASSERT_TRUE(test::find_event(result.out, "startup_failed")) << result.out;
  EXPECT_EQ(test::find_event(result.out, "initialized"), std::nullopt);
  EXPECT_FALSE(fs::exists(other / "owner-token"));
  EXPECT_FALSE(fs::exists(other / "engines"));
}

// A command bound to fail leaves nothing behind: what it needs is checked before the folder, its
// lock file or an initialised directory is made, and a missing file is named.
TEST_F(CommandsTest, FailingCommandsLeaveNothingBehind) {
  ASSERT_EQ(init().exit_code, 0);
  // A folder that holds a config.json without its owner-token.
  const fs::path lone = dir_ / "lone";
  fs::create_directories(lone);
  test::write_file(lone / "config.json", test::read_file(data_ / "config.json"));
  const std::string lone_config = (lone / "config.json").string();
  // A folder that holds only its lock file: the lock is taken first, the initialisation waits.
  const fs::path locked = dir_ / "locked";
  fs::create_directories(locked);
  test::write_file(locked / "ostrabine.lock", "");
  // A folder of the user's that cannot become a data directory: no lock file is left in it.
  const fs::path occupied = dir_ / "occupied";
  fs::create_directories(occupied);
  test::write_file(occupied / "notes.txt", "mine");
  const std::string not_empty =
      "Initialization requires an empty dedicated data directory (an engines folder is allowed)";
  const std::string fresh = (dir_ / "fresh").string();
  const std::string missing = (dir_ / "missing.sqlite3").string();
  const std::string no_such_file = ": No such file or directory";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"rotate-token", "--data-dir", fresh}, std::string(host::kCannotReadConfigMessage)},
      {{"archive-restore", "--data-dir", fresh, "--input", missing},
       "Cannot read " + missing + no_such_file},
      {{"archive-restore", "--data-dir", locked.string(), "--input", missing},
       "Cannot read " + missing + no_such_file},
      {{"archive-backup", "--data-dir", fresh}, std::string(commands::kSnapshotPathRequired)},
      {{"archive-backup", "--data-dir", fresh, "--output", missing},
       "Cannot read " + fresh + "/archive/archive.sqlite3" + no_such_file},
      {{"serve", "--config", lone_config},
       "Cannot read " + (lone / "owner-token").string() + no_such_file},
      {{"archive-restore", "--config", lone_config, "--input", missing},
       "Cannot read " + (lone / "owner-token").string() + no_such_file},
      {{"init", "--data-dir", occupied.string()}, not_empty},
      {{"serve", "--no-tray", "--data-dir", occupied.string()}, not_empty},
  };
  const auto before = snapshot(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    expect_startup_failed(run_server(c.args), c.message);
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
}

}  // namespace
}  // namespace pellucor

namespace pellucor {
namespace {

TEST(DefaultDataDirectoryTest, FollowsTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<test::EnvChange> env;
    const char* expected;  // relative to the test folder
  };
  const Case cases[] = {
      {"LocalAppDataWins",
       {{"LOCALAPPDATA", "@/local"}, {"XDG_DATA_HOME", "@/xdg"}, {"HOME", "@/home"}},
       "local/Pellucor/Ostrabine"},
      {"XdgDataHome",
       {{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", "@/xdg"}, {"HOME", "@/home"}},
       "xdg/Pellucor/Ostrabine"},
      {"EmptyCountsAsUnset",
       {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "@/home"}},
       "home/.local/share/Pellucor/Ostrabine"},
      {"NothingSet",
       {{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}},
       "cwd/ostrabine-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("cli");
    fs::create_directories(dir / "cwd");
    test::ProcessOptions options;
    options.working_dir = dir / "cwd";
    for (auto [name, value] : c.env) {
      if (value && value->starts_with("@")) *value = dir.path().string() + value->substr(1);
      options.env.emplace_back(name, value);
    }
    const auto result = run_server({"init"}, options);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(fs::exists(dir / c.expected / "owner-token"));
  }
}

}  // namespace
}  // namespace pellucor
