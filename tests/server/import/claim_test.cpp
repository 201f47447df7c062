// The import folders and the claim: stability over two scans (over a longer quiet period when the
// writer test cannot tell), order, recovery folders first, leftovers of a crash removed, and
// entries that are not real files (links, folders, FIFOs) or that another program still writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "host/data_directory.hpp"
#include "import/folders.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::import {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class Claim : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.root = fs::canonical(dir_.path());
    folders_.import_dir = *ensure_real_subdirectory(folders_.root, host::kImportFolder);
    folders_.reports_dir = *ensure_real_subdirectory(folders_.root, host::kReportsFolder);
    folders_.processing_dir = *ensure_real_subdirectory(folders_.root, host::kProcessingFolder);
    folders_.failed_dir = *ensure_real_subdirectory(folders_.root, host::kFailedFolder);
  }
  std::optional<Job> claim(const WriterProbe& probe = has_open_writer) {
    auto claimed = claim_next_import_job(folders_, probe);
    EXPECT_TRUE(claimed) << claimed.error();
    return claimed ? *claimed : std::nullopt;
  }
  std::string claim_error() {
    auto claimed = claim_next_import_job(folders_);
    EXPECT_FALSE(claimed);
    return claimed ? std::string() : claimed.error();
  }
  void set_mtime(const fs::path& path, int seconds) {
    fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(seconds)));
  }

  test::TempDir dir_{"claim"};
  QueueFolders folders_;
};

TEST_F(Claim, StableFilesOneAtATimeOldestFirst) {
  write_file(folders_.import_dir / "b.pgn", "1. e4 *\n");
  write_file(folders_.import_dir / "a.PGN", "1. d4 *\n");
  write_file(folders_.import_dir / "c.pgn", "1. c4 *\n");
  write_file(folders_.import_dir / ".pgn", "x");
  write_file(folders_.import_dir / "nodot", "x");
  write_file(folders_.import_dir / "notes.txt", "x");
  set_mtime(folders_.import_dir / "b.pgn", 1000);
  set_mtime(folders_.import_dir / "a.PGN", 1000);
  set_mtime(folders_.import_dir / "c.pgn", 900);
  EXPECT_FALSE(claim());  // first sight of each file
  auto first = claim();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename, "c.pgn");
  // Its job folder would be resumed first; out of the way, the next file is claimed.
  const fs::path first_dir = first->job_dir;
  fs::rename(first_dir, dir_ / "aside");
  auto second = claim();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename, "a.PGN");
  EXPECT_EQ(second->kind, JobKind::pgn);
  EXPECT_EQ(read_file(job_source_path(*second)), "1. d4 *\n");
  EXPECT_FALSE(fs::exists(folders_.import_dir / "a.PGN"));

  // The recovery record, compact with its keys in order; the folder private.
  const std::string record = read_file(second->job_dir / "job.json");
  EXPECT_EQ(record, "{\"id\":\"" + second->id + "\",\"filename\":\"a.PGN\",\"kind\":\"pgn\"," +
                        "\"started\":" + std::to_string(second->started) + ",\"hash\":\"\"}");
  EXPECT_EQ(fs::status(second->job_dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(second->id.size(), 38u);
  EXPECT_EQ(second->id[13], '-');

  // Recovery folders come before the remaining file in "Import", first by name.
  fs::rename(dir_ / "aside", first_dir);
  auto recovered = claim();
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->id, std::min(first->id, second->id));
  EXPECT_TRUE(fs::exists(folders_.import_dir / "b.pgn"));
}

TEST_F(Claim, GrowingFileIsNeverClaimed) {
  const fs::path file = folders_.import_dir / "g.pgn";
  std::string text = "1. e4 *\n";
  for (int i = 0; i < 4; ++i) {
    text += "\n1. d4 *\n";
    write_file(file, text);
    EXPECT_FALSE(claim());
  }
  EXPECT_TRUE(claim());
}

TEST_F(Claim, FileStillOpenForWritingIsLeftInImport) {
  const fs::path file = folders_.import_dir / "w.pgn";
  write_file(file, "1. e4 *\n");
  const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_FALSE(claim());
  const std::string error = claim_error();
  EXPECT_TRUE(error.starts_with(kFileMayStillBeCopying)) << error;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(folders_.processing_dir));
  ::close(writer);
  EXPECT_FALSE(claim());  // the observation starts again
  EXPECT_TRUE(claim());
}

// The writer test's answers, as a lease gives them: a file of another account (EACCES), a
// network or FUSE file system (EINVAL), no lease left (ENOLCK) leave it undecided; a file that
// cannot even be opened is claimed for its job to report why it cannot be read.
TEST_F(Claim, QuietScansNeededDependOnTheWriterTest) {
  struct Case {
    const char* name;
    std::expected<WriterCheck, platform::OsError> answer;
    std::uint32_t unchanged_scans;  // before the claim
  };
  const Case cases[] = {
      {"no writer", WriterCheck::no_writer, 1},
      {"undecided", WriterCheck::unknown, kUnchangedScansWithoutWriterTest},
      {"cannot be opened", std::unexpected(platform::os_error(EACCES)), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WriterProbe probe = [&c](const fs::path&) { return c.answer; };
    const fs::path file = folders_.import_dir / "copy.pgn";
    write_file(file, "1. e4 *\n");
    EXPECT_FALSE(claim(probe));  // first sight
    // A copy that pauses, then writes its second half: the wait starts again.
    if (c.unchanged_scans > 1) {
      for (std::uint32_t i = 1; i < c.unchanged_scans; ++i) ASSERT_FALSE(claim(probe)) << i;
      write_file(file, "1. e4 *\n\n1. d4 *\n");
      EXPECT_FALSE(claim(probe));
    }
    for (std::uint32_t i = 1; i < c.unchanged_scans; ++i) ASSERT_FALSE(claim(probe)) << i;
    auto job = claim(probe);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->claimed_state, *file_state(job_source_path(*job)));
    fs::remove_all(job->job_dir);
  }
}

TEST_F(Claim, EntriesThatAreNotRealFilesPauseTheQueue) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"folder.zip", [](const fs::path& p) { fs::create_directory(p); }},
      {"link.pgn", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }},
      {"fifo.pgn", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folders_.import_dir / c.name;
    c.make(path);
    EXPECT_EQ(claim_error(), std::string(kQueuePathsMustBeReal) + path.string());
    fs::remove(path);
  }
  // A FIFO is never opened for reading, so nothing hangs.
  const fs::path fifo = dir_ / "fifo.pgn";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file_limited(fifo, 100).error(),
            std::string(kQueuePathsMustBeReal) + fifo.string());
}

TEST_F(Claim, RecoveryRecordsAndLeftovers) {
  // A job folder with its record and source is resumed; stray temporary files go.
  Job job{.id = "1700000000000-abcdefABCDEF001122334455",
          .filename = "x.zip",
          .kind = JobKind::zip,
          .started = 5,
          .hash = "",
          .job_dir = folders_.processing_dir / "1700000000000-abcdefABCDEF001122334455",
          .claimed_state = {}};
  fs::create_directory(job.job_dir);
  ASSERT_TRUE(write_import_job_record(job));
  write_file(job_source_path(job), "zip bytes");
  write_file(job.job_dir / ".123-abc.tmp", "half a record");
  // Leftovers of a crash: a folder with a record but no source, an empty folder, a folder with
  // only a half-written record.
  const fs::path no_source = folders_.processing_dir / "0-aa";
  fs::create_directory(no_source);
  write_file(no_source / "job.json",
             R"({"id":"0-aa","filename":"a.pgn","kind":"pgn","started":1,"hash":""})");
  fs::create_directory(folders_.processing_dir / "0-bb");
  fs::create_directory(folders_.processing_dir / "0-cc");
  write_file(folders_.processing_dir / "0-cc/.9-ff.tmp", "{");

  auto resumed = claim();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->id, job.id);
  EXPECT_EQ(resumed->filename, "x.zip");
  EXPECT_FALSE(fs::exists(job.job_dir / ".123-abc.tmp"));
  for (const char* gone : {"0-aa", "0-bb", "0-cc"}) {
    EXPECT_FALSE(fs::exists(folders_.processing_dir / gone)) << gone;
  }

  // Anything in ".processing" that is not a folder stops the claim.
  write_file(folders_.processing_dir / "0stray", "x");
  EXPECT_EQ(claim_error(),
            std::string(kQueuePathsMustBeReal) + (folders_.processing_dir / "0stray").string());
}

TEST_F(Claim, RecordLimitAndValidation) {
  const fs::path dir = folders_.processing_dir / "0-ab";
  fs::create_directory(dir);
  write_file(dir / "source.pgn", "*");
  std::string record =
      R"({"id":"0-ab","filename":"a.pgn","kind":"pgn","started":1,"hash":"","pad":")";
  record += std::string(16384 - record.size() - 2, 'x') + "\"}";
  ASSERT_EQ(record.size(), 16384u);
  write_file(dir / "job.json", record);
  EXPECT_TRUE(claim());
  write_file(dir / "job.json", record.substr(0, record.size() - 2) + "x\"}");
  EXPECT_EQ(claim_error(), kInputTooLarge);

  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"id":"0-ab","filename":"a","kind":"pgn","started":1,"hash":"","extra":1})", true},
      {R"(["0-ab","a","pgn",1,""])", true},
      {R"({"id":"0-aB","filename":"a","kind":"pgn","started":1,"hash":""})", false},  // folder
      {R"({"id":"0-ag","filename":"a","kind":"pgn","started":1,"hash":""})", false},
      {R"({"id":"0-ab","filename":"a","kind":"PGN","started":1,"hash":""})", false},
      {R"({"id":"0-ab","filename":"a","kind":"pgn","started":1})", false},
      {R"({"id":"0-ab","id":"0-ab","filename":"a","kind":"pgn","started":1,"hash":""})", false},
      {R"({"id":"0-ab","filename":"a","kind":"pgn","started":-1,"hash":""})", false},
      {R"({"id":"0-ab","filename":"a","kind":"pgn","started":1.5,"hash":""})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_job_record(c.text, "0-ab").has_value(), c.valid) << c.text;
  }
  EXPECT_TRUE(
      read_job_record(R"({"id":"0-aB","filename":"a","kind":"7z","started":1,"hash":""})", "0-aB"));
  EXPECT_FALSE(
      read_job_record(R"({"id":"","filename":"a","kind":"7z","started":1,"hash":""})", ""));
  const std::string long_id(80, 'a');
  EXPECT_FALSE(read_job_record(
      R"({"id":")" + long_id + R"(","filename":"a","kind":"7z","started":1,"hash":""})", long_id));
  write_file(dir / "job.json",
             R"({"id":"0-ab","filename":"a.pgn","kind":"txt","started":1,"hash":""})");
  EXPECT_EQ(claim_error(), kInvalidRecoveryRecord);
}

TEST(ImportFiles, AtomicWritesArePrivateAndNamesImportable) {
  test::TempDir dir("files");
  ASSERT_TRUE(write_file_atomically(dir / "r.txt", "one"));
  ASSERT_TRUE(write_file_atomically(dir / "r.txt", "two"));
  EXPECT_EQ(read_file(dir / "r.txt"), "two");
  EXPECT_EQ(fs::status(dir / "r.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(write_file_atomically("bare.txt", "x").error(), kMissingReportDirectory);

  EXPECT_EQ(importable_kind("a.tar.7z"), JobKind::sevenz);
  EXPECT_EQ(importable_kind("A.ZIP"), JobKind::zip);
  EXPECT_EQ(job_kind_text(JobKind::sevenz), "7z");
  EXPECT_FALSE(job_kind_from_text("7Z"));
  EXPECT_FALSE(importable_kind(".pgn"));
  EXPECT_FALSE(importable_kind("pgn"));
  EXPECT_FALSE(importable_kind(".."));
  EXPECT_FALSE(importable_kind("a.txt"));
  EXPECT_EQ(io_error_text(platform::OsError{2, "No such file or directory"}),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pellucor::import
