// The argument rules: values taken whatever they look like, last one wins, one command word,
// help and version at the moment they are met, and the checks after parsing.
#include "host/command_line.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "host/run_failure.hpp"

namespace pellucor::host {
namespace {

using Action = ParsedCommandLine::Action;

// These are the initial options for every parse. Giving them a data directory lets a case confirm
// that a parse without --data-dir leaves it unchanged.
RunOptions defaults() {
  RunOptions options;
  options.data_directory = "/default/data";
  return options;
}

// Action, command and data directory default to a plain serve with the default directory, so a
// case spells out only what differs.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;  // empty: parsing succeeds
  Action action = Action::run;
  Command command = Command::serve;
  std::string data_directory = "/default/data";
};

// CTest lists each case by its name rather than by the bytes of its struct.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, FollowsTheArgumentRules) {
  const auto& c = GetParam();
  const auto parsed = parse_command_line(c.args, defaults());
  // A non-empty error means the parse must fail with exactly that text, and no other field is
  // looked at.
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed) << "expected: " << c.error;
    EXPECT_EQ(parsed.error(), c.error);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->action, c.action);
  // Help and version results are only checked by action, so only a run goes on to compare command
  // and directory.
  if (c.action != Action::run) return;
  EXPECT_EQ(parsed->options.command, c.command);
  EXPECT_EQ(parsed->options.data_directory, c.data_directory);
}

// This std::string copy of the shared invalid-arguments text lets it initialise the error member
// of the cases below.
const std::string kInvalid(kInvalidArguments);

// The cases cover command words, where a repeated serve is fine, serve then init gives init, and
// init then serve or init twice fails. Option values are taken verbatim even when they look like
// options, commands or help, and the last value wins. Help and version end parsing where they are
// met, so later words are ignored but an earlier error still stands. The rest are malformed words
// and options missing their value, including one that comes after valid options.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    testing::Values(
        ParseCase{"NoArgumentsMeansServe", {}, "", Action::run, Command::serve},
        ParseCase{"ServeInitIsInit", {"serve", "init"}, "", Action::run, Command::init},
        ParseCase{"InitServeFails", {"init", "serve"}, kInvalid},
        ParseCase{"InitInitFails", {"init", "init"}, kInvalid},
        ParseCase{"ServeServeIsServe", {"serve", "serve"}, "", Action::run, Command::serve},
        ParseCase{
            "EveryCommandWord", {"archive-restore"}, "", Action::run, Command::archive_restore},
        ParseCase{"CommandAfterOptions",
                  {"--data-dir", "/d", "rotate-token"},
                  "",
                  Action::run,
                  Command::rotate_token,
                  "/d"},
        ParseCase{"ValueThatLooksLikeAnOption",
                  {"--data-dir", "--docker"},
                  "",
                  Action::run,
                  Command::serve,
                  "--docker"},
        ParseCase{"ValueThatIsACommandWord",
                  {"--data-dir", "init"},
                  "",
                  Action::run,
                  Command::serve,
                  "init"},
        ParseCase{
            "ValueThatIsHelp", {"--data-dir", "--help"}, "", Action::run, Command::serve, "--help"},
        ParseCase{"LastDataDirWins",
                  {"--data-dir", "/a", "--data-dir", "/b"},
                  "",
                  Action::run,
                  Command::serve,
                  "/b"},
        ParseCase{"HelpEndsAtOnce", {"--help", "--bogus"}, "", Action::print_usage},
        ParseCase{"ShortHelp", {"init", "-h", "init"}, "", Action::print_usage},
        ParseCase{"UnknownBeforeHelpFails", {"--bogus", "--help"}, kInvalid},
        ParseCase{"VersionEndsAtOnce", {"--version", "init", "init"}, "", Action::print_version},
        ParseCase{"HelpBeforeVersion", {"--help", "--version"}, "", Action::print_usage},
        ParseCase{"VersionBeforeHelp", {"--version", "--help"}, "", Action::print_version},
        ParseCase{"BadCommandBeforeVersionFails", {"init", "serve", "--version"}, kInvalid},
        ParseCase{"EmptyArgument", {""}, kInvalid}, ParseCase{"CaseMatters", {"INIT"}, kInvalid},
        ParseCase{"NoEqualsForm", {"--data-dir=/d"}, kInvalid},
        ParseCase{"NotUtf8", {"\xff\xfe"}, kInvalid},
        ParseCase{"MissingDataDirectory", {"--data-dir"}, std::string(kMissingDataDirectory)},
        ParseCase{"MissingConfig", {"--config"}, std::string(kMissingConfigurationPath)},
        ParseCase{"MissingAddress",
                  {"healthcheck", "--address"},
                  std::string(kMissingHealthcheckAddress)},
        ParseCase{"MissingOutput", {"--output"}, std::string(kMissingSnapshotPath)},
        ParseCase{"MissingInput", {"--input"}, std::string(kMissingSnapshotPath)},
        ParseCase{"MissingUpdateMarker", {"--update-pending"}, std::string(kMissingUpdateMarker)},
        ParseCase{"MissingValueAfterValidOnes",
                  {"init", "--data-dir", "/d", "--config"},
                  std::string(kMissingConfigurationPath)}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// --input and --output both fill snapshot_path, and the later one wins, as do the second --config
// and the second --address. --no-tray after --tray leaves tray off.
TEST(ParseTest, FillsEveryFieldAndLastValueWins) {
  const std::vector<std::string> args = {
      "archive-backup", "--input",   "/first.sqlite3", "--output",         "/second.sqlite3",
      "--config",       "/c/a.json", "--config",       "/c/b.json",        "--address",
      "[::1]:1",        "--address", "10.0.0.1:2",     "--update-pending", "/marker",
      "--docker",       "--tray",    "--no-tray",      "--start-if-needed"};
  const auto parsed = parse_command_line(args, defaults());
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& o = parsed->options;
  EXPECT_EQ(o.command, Command::archive_backup);
  EXPECT_EQ(o.snapshot_path, std::filesystem::path("/second.sqlite3"));
  EXPECT_EQ(o.config_path, std::filesystem::path("/c/b.json"));
  EXPECT_EQ(o.healthcheck_address, "10.0.0.1:2");
  EXPECT_EQ(o.update_marker, std::filesystem::path("/marker"));
  EXPECT_TRUE(o.docker);
  EXPECT_FALSE(o.tray);
  EXPECT_TRUE(o.start_if_needed);
  // No --data-dir was given, so the directory from defaults() survives.
  EXPECT_EQ(o.data_directory, "/default/data");
}

// Options may precede the command word: the snapshot path given by --input before the command
// still belongs to the backup.
TEST(ParseTest, InputThenBackupCommandIsABackupToThatPath) {
  const std::vector<std::string> args = {"--input", "/x.sqlite3", "archive-backup"};
  const auto parsed = parse_command_line(args, defaults());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->options.command, Command::archive_backup);
  EXPECT_EQ(parsed->options.snapshot_path, std::filesystem::path("/x.sqlite3"));
}

// Tray starts from the initial options. A windowed default stays on without flags, --no-tray turns
// it off, and from a plain default the last of --no-tray and --tray decides.
TEST(ParseTest, TrayDefaultComesFromTheInitialOptionsAndFlagsChangeIt) {
  RunOptions windowed = defaults();
  windowed.tray = true;
  const std::vector<std::string> none;
  EXPECT_TRUE(parse_command_line(none, windowed)->options.tray);
  const std::vector<std::string> no_tray = {"--no-tray"};
  EXPECT_FALSE(parse_command_line(no_tray, windowed)->options.tray);
  const std::vector<std::string> tray = {"--no-tray", "--tray"};
  EXPECT_TRUE(parse_command_line(tray, defaults())->options.tray);
}

// Path values keep their bytes even when they are not UTF-8, while the healthcheck address comes
// back as valid UTF-8 in exactly the expected bytes.
TEST(ParseTest, PathValuesAreKeptByteForByteButTheAddressIsMadeValidUtf8) {
  const std::vector<std::string> args = {"--data-dir", "/d\xff", "--address", "a\xffz\xe2\x82"};
  const auto parsed = parse_command_line(args, defaults());
  ASSERT_TRUE(parsed);
  // native() compares the stored string itself, so no path conversion can hide a changed byte.
  EXPECT_EQ(parsed->options.data_directory.native(), "/d\xff");
  EXPECT_EQ(parsed->options.healthcheck_address, "a\xEF\xBF\xBDz\xEF\xBF\xBD");
}

// windowed sets the initial tray value, which is how these cases reproduce a windowed build's
// default.
struct CheckCase {
  const char* name;
  std::vector<std::string> args;
  bool windowed;
  std::string error;  // empty: the checks pass
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class CheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, RefusesBadCombinations) {
  const auto& c = GetParam();
  RunOptions initial = defaults();
  initial.tray = c.windowed;
  const auto parsed = parse_command_line(c.args, initial);
  // Every case here must parse, so any refusal comes from check_run_options alone.
  ASSERT_TRUE(parsed) << parsed.error();
  const auto checked = check_run_options(parsed->options);
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

// These are string copies of the three check messages, used as expected errors below.
const std::string kStartIfNeeded(kStartIfNeededOnlyForServe);
const std::string kTray(kTrayOnlyForServe);
const std::string kConfig(kConfigOnlyForServe);

// --start-if-needed is accepted only with serve. Tray, whether from a flag or a windowed default,
// is refused with init, docker and healthcheck unless --no-tray clears it. --config is refused
// with init, rotate-token and docker, but allowed with serve, the archive commands and
// healthcheck. When two rules are broken, start-if-needed is reported before tray, and tray before
// config.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckTest,
    testing::Values(
        CheckCase{"ServeStartIfNeeded", {"--start-if-needed"}, false, ""},
        CheckCase{"InitStartIfNeeded", {"init", "--start-if-needed"}, false, kStartIfNeeded},
        CheckCase{"HealthcheckStartIfNeeded",
                  {"healthcheck", "--start-if-needed"},
                  false,
                  kStartIfNeeded},
        CheckCase{"StartIfNeededBeforeTray",
                  {"init", "--tray", "--start-if-needed"},
                  false,
                  kStartIfNeeded},
        CheckCase{"WindowedInit", {"init"}, true, kTray},
        CheckCase{"WindowedNoTrayInit", {"--no-tray", "init"}, true, ""},
        CheckCase{"WindowedServe", {"serve"}, true, ""},
        CheckCase{"TrayInit", {"--tray", "init"}, false, kTray},
        CheckCase{"TrayDocker", {"--tray", "--docker"}, false, kTray},
        CheckCase{"WindowedHealthcheck", {"healthcheck"}, true, kTray},
        CheckCase{"HealthcheckIgnoresConfigAndDocker",
                  {"healthcheck", "--config", "c.json", "--docker"},
                  false,
                  ""},
        CheckCase{"ServeConfig", {"--config", "c.json"}, false, ""},
        CheckCase{"BackupConfig", {"archive-backup", "--config", "c.json"}, false, ""},
        CheckCase{"RestoreConfig", {"archive-restore", "--config", "c.json"}, false, ""},
        CheckCase{"InitConfig", {"init", "--config", "c.json"}, false, kConfig},
        CheckCase{"RotateConfig", {"rotate-token", "--config", "c.json"}, false, kConfig},
        CheckCase{"DockerConfig", {"--docker", "--config", "c.json"}, false, kConfig},
        CheckCase{"TrayBeforeConfig", {"init", "--tray", "--config", "c.json"}, false, kTray}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// A name matches when its stem equals the windowed executable's stem in any letter case, after one
// final extension of any kind is dropped. A trailing dot still matches, while a longer stem, a
// prefix, a leading dot, two extensions or the empty name do not.
TEST(WindowedBuildTest, ComparesTheStemWithoutRegardToCase) {
  struct Case {
    const char* file_name;
    bool windowed;
  };
  const Case cases[] = {
      {"pellucor-ostrabine", true},
      {"PELLUCOR-OSTRABINE", true},
      {"Pellucor-Ostrabine.exe", true},
      {"pellucor-ostrabine.bin", true},
      {"pellucor-server", false},
      {"pellucor-ostrabine-old", false},
      {"pellucor-ostrabine.exe.bak", false},
      {"xpellucor-ostrabine", false},
      {".pellucor-ostrabine", false},
      {"pellucor-ostrabine.", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_windowed_executable_name(c.file_name), c.windowed) << c.file_name;
  }
  // This test binary is not the windowed executable.
  EXPECT_FALSE(is_windowed_build());
}

// The scan includes the program name and needs an exact byte match. The flag counts even where
// parsing would take it as the value of --data-dir, but upper case or a trailing space does not.
TEST(StartIfNeededTest, ScansEveryRawArgumentByteForByte) {
  const std::vector<std::string> with = {"/bin/pellucor-server", "--data-dir", "--start-if-needed"};
  const std::vector<std::string> program = {"--start-if-needed"};
  const std::vector<std::string> without = {"pellucor-server", "--START-IF-NEEDED",
                                            "--start-if-needed "};
  EXPECT_TRUE(has_start_if_needed_argument(with));
  EXPECT_TRUE(has_start_if_needed_argument(program));
  EXPECT_FALSE(has_start_if_needed_argument(without));
}

// The already-running exit code needs both the data-directory-in-use error and a raw
// --start-if-needed argument. The same error without the flag, or a plain message with identical
// display text, gives the ordinary failure code.
TEST(RunFailureTest, OnlyTheLockHeldElsewhereWithStartIfNeededEndsWithTwenty) {
  const std::vector<std::string> with = {"pellucor-server", "--start-if-needed"};
  const std::vector<std::string> without = {"pellucor-server"};
  const auto in_use = RunError::data_directory_in_use();
  // The same text as a plain message is not the lock failure.
  const auto look_alike = RunError::message(in_use.display_text());

  EXPECT_EQ(classify_run_failure(in_use, with).exit_code, kExitAlreadyRunning);
  EXPECT_TRUE(classify_run_failure(in_use, with).already_running);
  EXPECT_EQ(classify_run_failure(in_use, without).exit_code, kExitFailure);
  EXPECT_EQ(classify_run_failure(look_alike, with).exit_code, kExitFailure);
  // A start failure is reported as a fixed prefix followed by the error's display text.
  EXPECT_EQ(format_start_failure(RunError::message("x")), "Ostrabine could not start: x");
}

// This pins the usage text to eleven newline-terminated lines of 713 bytes with no carriage
// return, and the version line to 25 bytes. Any edit to either text must update these numbers.
TEST(UsageTest, IsElevenLinesOf713Bytes) {
  EXPECT_EQ(USAGE_TEXT.size(), 713u);
  EXPECT_EQ(std::count(USAGE_TEXT.begin(), USAGE_TEXT.end(), '\n'), 11);
  EXPECT_EQ(USAGE_TEXT.find('\r'), std::string_view::npos);
  EXPECT_EQ(USAGE_TEXT.back(), '\n');
  EXPECT_EQ(kVersionLine.size(), 25u);
}

}  // namespace
}  // namespace pellucor::host
