// The end of an import job: the report's lines, the safe names, and what happens to the source
// (removed, or moved to "Failed" without ever replacing anything, also when it changed since its
// claim).
#include "import/report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/data_directory.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::import {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The timestamp cases include epoch zero, a leap day in 2000, and the day after 2100-02-28, which
// shows 2100 gets no February 29. The last case shows the 999 milliseconds are dropped, not
// rounded.
TEST(Report, TimestampsAndNames) {
  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(951782400000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(4107456000000 + 86400000), "2100-03-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(1700000000999), "2023-11-14T22:13:20Z");

  // Spaces, parentheses, quotes, backslashes and slashes each become one underscore, while
  // non-ASCII letters such as é and ß are kept. The second argument caps the length, so 150 ASCII
  // letters become 100.
  EXPECT_EQ(sanitize_file_name("My games (2024).pgn", 100), "My_games__2024_.pgn");
  EXPECT_EQ(sanitize_file_name("é ß\"\\/'.pgn", 100), "é_ß____.pgn");
  EXPECT_EQ(sanitize_file_name(std::string(150, 'a'), 100), std::string(100, 'a'));
  // 100 three-byte characters would be 300 bytes: cut to 200 bytes on a character boundary.
  std::string cjk;
  for (int i = 0; i < 150; ++i) cjk += "名";
  const std::string safe = sanitize_file_name(cjk, 100);
  // 66 three-byte characters make 198 bytes; a 67th would reach 201, past the 200-byte cut.
  EXPECT_EQ(safe.size(), 198u);
  EXPECT_EQ(safe.substr(0, 3), "名");

  EXPECT_EQ(quote_file_name("My games.pgn"), "\"My games.pgn\"");
  // Quoting escapes the double quote, the backslash and the tab, but leaves the apostrophe and é
  // as they are.
  EXPECT_EQ(quote_file_name("a\"b\\c\td'é.pgn"), "\"a\\\"b\\\\c\\td'é.pgn\"");
  EXPECT_EQ(quote_file_name("e\xCC\x81\x01.pgn"), "\"e\\u{301}\\u{1}.pgn\"");
}

// The fixture builds real queue folders under the resolved temporary root. It also writes a job
// folder holding its record and a source, then records the source's state as claimed. Any later
// change to that source therefore differs from the claim.
class Finish : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.root = fs::canonical(dir_.path());
    folders_.import_dir = *ensure_real_subdirectory(folders_.root, host::kImportFolder);
    folders_.reports_dir = *ensure_real_subdirectory(folders_.root, host::kReportsFolder);
    folders_.processing_dir = *ensure_real_subdirectory(folders_.root, host::kProcessingFolder);
    folders_.failed_dir = *ensure_real_subdirectory(folders_.root, host::kFailedFolder);
    job_ = Job{.id = "1700000000000-0123456789abcdef01234567",
               .filename = "My games (2024).pgn",
               .kind = JobKind::pgn,
               .started = 1700000000000,
               .hash = "",
               .job_dir = folders_.processing_dir / "1700000000000-0123456789abcdef01234567",
               .claimed_state = {}};
    fs::create_directory(job_.job_dir);
    ASSERT_TRUE(write_import_job_record(job_));
    write_file(job_source_path(job_), "the source");
    // This has to follow write_file, so that the claimed state matches the source as written.
    job_.claimed_state = *file_state(job_source_path(job_));
  }
  fs::path report_path() const {
    // The report is named by the job id, a dash, the sanitized file name and .txt; the retained
    // source uses the same name without .txt.
    return folders_.reports_dir / (job_.id + "-My_games__2024_.pgn.txt");
  }
  fs::path retained_path() const {
    return folders_.failed_dir / (job_.id + "-My_games__2024_.pgn");
  }

  test::TempDir dir_{"finish"};
  QueueFolders folders_;
  Job job_;
};

TEST_F(Finish, CompleteJobRemovesSourceAndFolder) {
  const auto finished =
      finish_import_job(folders_, job_, Stats{.imported = 990, .duplicates = 10}, {});
  ASSERT_TRUE(finished);
  // A complete job yields a value but no message.
  EXPECT_FALSE(*finished);
  const auto lines = lines_of(read_file(report_path()));
  // Games processed is 1000 because it sums the stats, 990 imported plus 10 duplicates.
  ASSERT_EQ(lines.size(), 17u);
  const std::vector<std::string> expected = {
      "Pellucor Ostrabine automatic import",
      "",
      "File: \"My games (2024).pgn\"",
      "Started (UTC): 2023-11-14T22:13:20Z",
      lines[4],
      "Status: Complete",
      "",
      "Games processed: 1000",
      "Imported: 990",
      "Already saved (duplicates): 10",
      "Failed games: 0",
      "Discarded (fewer than 2 full moves): 0",
      "Deleted Scid games skipped: 0",
      "Not attempted: 0",
      "",
      "Import committed and report saved. Source file removed.",
      "Source: Removed after successful import"};
  // The Finished line depends on the clock, so it is taken from the output and only its prefix is
  // checked below.
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(lines[4].starts_with("Finished (UTC): 20"));
  EXPECT_FALSE(fs::exists(job_.job_dir));
  // The report is readable and writable by its owner only.
  EXPECT_EQ(fs::status(report_path()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Finish, FailedGamesAndFailuresRetainTheSourceInFailed) {
  struct Case {
    std::optional<std::string> failure;
    std::string line16;
    std::string line14;
  };
  // A failure text takes the place of the closing line and makes Not attempted unknown. Without
  // one, the failed games alone give the fixed some-games-failed line.
  const Case cases[] = {
      {std::nullopt, std::string(kSomeGamesFailed), "Not attempted: 0"},
      {std::string("Could not count PGN games"), "Could not count PGN games",
       "Not attempted: Unknown — import stopped before completion"},
  };
  for (const auto& c : cases) {
    // The first case removes the job folder and moves the source into Failed, so both are rebuilt
    // here. The earlier retained copy is also removed, since finishing refuses to replace it.
    if (!fs::exists(job_.job_dir)) {
      fs::create_directory(job_.job_dir);
      ASSERT_TRUE(write_import_job_record(job_));
      write_file(job_source_path(job_), "the source");
      fs::remove(retained_path());
    }
    ASSERT_TRUE(finish_import_job(folders_, job_, Stats{.imported = 5, .failed = 3}, c.failure));
    const auto lines = lines_of(read_file(report_path()));
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[5], "Status: Needs attention");
    EXPECT_EQ(lines[10], "Failed games: 3");
    EXPECT_EQ(lines[13], c.line14);
    EXPECT_EQ(lines[15], c.line16);
    EXPECT_EQ(lines[16], "Source: " + retained_path().string());
    EXPECT_EQ(read_file(retained_path()), "the source");
    EXPECT_FALSE(fs::exists(job_.job_dir));
  }
}

// A source still being written when its job ends (another account's copy, whose writer the
// lease test cannot see, paused while the job ran): removing it would lose the rest of the copy.
TEST_F(Finish, SourceChangedSinceItsClaimIsRetained) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"appended", [](const fs::path& p) { write_file(p, "the source and its second half"); }},
      {"rewritten in place",
       [](const fs::path& p) {
         // "THE SOURCE" has the same 10 bytes as the original, so only the content and the write
         // time, moved 5 seconds ahead, show the change.
         write_file(p, "THE SOURCE");
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh claim of the unchanged source, then changes the source after
    // that claim.
    SetUp();
    fs::remove(retained_path());
    c.change(job_source_path(job_));
    const std::string now = read_file(job_source_path(job_));
    const auto finished = finish_import_job(folders_, job_, Stats{.imported = 40}, {});
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, kSourceChangedDuringImport);
    const auto lines = lines_of(read_file(report_path()));
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[5], "Status: Needs attention");
    EXPECT_EQ(lines[13], "Not attempted: 0");
    EXPECT_EQ(lines[15], kSourceChangedDuringImport);
    EXPECT_EQ(lines[16], "Source: " + retained_path().string());
    // The retained copy must be the changed bytes, not the claimed ones.
    EXPECT_EQ(read_file(retained_path()), now);
    EXPECT_FALSE(fs::exists(job_.job_dir));
  }
}

// When a file already sits at the retained path, finishing fails but still leaves the report. The
// earlier file, the source and the job record all stay where they were.
TEST_F(Finish, NothingInFailedIsReplaced) {
  write_file(retained_path(), "an earlier file");
  const auto finished = finish_import_job(folders_, job_, Stats{.failed = 1}, {});
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), kRetainedSourceExists);
  EXPECT_EQ(read_file(retained_path()), "an earlier file");
  EXPECT_TRUE(fs::exists(report_path()));
  EXPECT_EQ(read_file(job_source_path(job_)), "the source");
  EXPECT_TRUE(fs::exists(job_.job_dir / "job.json"));
}

TEST_F(Finish, ReportsReplacedByALinkChangesNothing) {
  fs::remove(folders_.reports_dir);
  fs::create_directory(dir_ / "elsewhere");
  // The Reports folder becomes a symbolic link to another folder.
  fs::create_directory_symlink(dir_ / "elsewhere", folders_.reports_dir);
  const auto finished = finish_import_job(folders_, job_, Stats{.imported = 1}, {});
  ASSERT_FALSE(finished);
  // The error names the linked path; nothing is written through the link, and the source stays in
  // place.
  EXPECT_EQ(finished.error(), std::string(kQueuePathsMustBeReal) + folders_.reports_dir.string());
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_TRUE(fs::exists(job_source_path(job_)));
}

}  // namespace
}  // namespace pellucor::import
