// The partial files of backup runs on real files: a backup first removes the partial files of
// this service's naming that no run claims, and leaves every other name, a claimed partial file
// and anything that is not a regular file where they are; a run that fails by an exception
// removes its own.
#include "backups/partial.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "archive/handle.hpp"
#include "archive_service/read_models.hpp"
#include "backups/run.hpp"
#include "backups/state.hpp"
#include "platform/fd.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::backups {
namespace {

namespace fs = std::filesystem;

class BackupPartialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = archive_service::open_archive_database(dir_ / "archive.sqlite3");
    ASSERT_TRUE(opened) << opened.error().message;
    handle_ = std::move(*opened);
    fs::create_directories(folder());
    state_.folder->folder = folder();
  }

  fs::path folder() const { return dir_ / "backups"; }

  std::expected<std::string, archive::ArchiveError> run_backup(const StopCheck& stopping) {
    auto lock = handle_->connection->lock();
    EXPECT_TRUE(lock);
    return run_backup_or_restore(lock->connection(), state_, Request{"backup", ""}, stopping);
  }

  test::TempDir dir_{"backup-partials"};
  std::optional<archive::ArchiveHandle> handle_;
  BackupState state_{std::make_shared<BackupFolder>(), std::make_shared<BackupStatusCell>(),
                     nullptr};
};

TEST_F(BackupPartialFiles, ABackupRemovesOnlyUnclaimedPartialFilesOfItsOwnNaming) {
  const std::vector<std::string> stale = {
      ".pellucor-1700000000000-0123456789abcdef.sqlite3.partial",
      ".pellucor-1700000000000-0123456789abcdef.sqlite3.partial-journal",
      ".pellucor-0-fedcba9876543210.sqlite3.partial",
      ".pellucor-5-fedcba9876543210.sqlite3.partial-wal",  // its database already gone
      ".pellucor-5-fedcba9876543210.sqlite3.partial-shm",
  };
  const std::vector<std::string> foreign = {
      ".pellucor-01-0123456789abcdef.sqlite3.partial",  // a leading zero
      ".pellucor-1-0123456789ABCDEF.sqlite3.partial",
      ".pellucor-1-0123456789abcde.sqlite3.partial",
      ".pellucor--0123456789abcdef.sqlite3.partial",
      ".pellucor-1-0123456789abcdef.sqlite3.partial.bak",
      ".pellucor-1-0123456789abcdef.sqlite3.partial-journal2",
      "pellucor-1-0123456789abcdef.sqlite3.partial",
      ".pellucor-1-0123456789abcdef.sqlite3",
      "pellucor-1-0123456789abcdef.sqlite3",
      ".other.partial",
  };
  for (const auto& name : stale) test::write_file(folder() / name, "left behind");
  for (const auto& name : foreign) test::write_file(folder() / name, "someone else's");
  // Named like ours, but not a regular file: a folder, and a link to a file elsewhere.
  const std::string folder_name = ".pellucor-2-0123456789abcdef.sqlite3.partial";
  const std::string link_name = ".pellucor-3-0123456789abcdef.sqlite3.partial";
  fs::create_directory(folder() / folder_name);
  test::write_file(dir_ / "target", "kept");
  fs::create_symlink(dir_ / "target", folder() / link_name);
  // The run of another service sharing the folder still holds its partial file.
  const std::string claimed_name = ".pellucor-4-0123456789abcdef.sqlite3.partial";
  test::write_file(folder() / claimed_name, "in use");
  platform::UniqueFd claimed(::open((folder() / claimed_name).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(claimed);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kPartialClaimOffset;
  range.l_len = 1;
  ASSERT_EQ(::fcntl(claimed.get(), F_OFD_SETLK, &range), 0);

  auto run = run_backup([] { return false; });
  ASSERT_TRUE(run) << run.error().message;

  std::vector<std::string> expected = foreign;
  expected.insert(expected.end(), {folder_name, link_name, claimed_name, *run});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pellucor::test::entry_names(folder()), expected);
  EXPECT_EQ(test::read_file(dir_ / "target"), "kept");
  EXPECT_EQ(test::read_file(folder() / claimed_name), "in use");

  // Once its run has ended, the next backup removes it.
  claimed.close();
  auto next = run_backup([] { return false; });
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_FALSE(fs::exists(folder() / claimed_name));
  EXPECT_TRUE(fs::exists(folder() / *run));
}

// Memory that runs out in the copy or its validation ends the run with an exception, which the
// runner turns into a failed job; the run's partial file, as large as the archive, goes with it.
TEST_F(BackupPartialFiles, ARunEndedByAnExceptionLeavesNoPartialFile) {
  for (const bool validating : {false, true}) {
    SCOPED_TRACE(validating ? "during the validation" : "during the copy");
    int throws = 0;
    // The first look at the stop in the copy, or in the validation, runs out of memory.
    const StopCheck out_of_memory = [&] {
      if ((status_snapshot(state_).phase == kPhaseValidating) != validating) return false;
      ++throws;
      throw std::bad_alloc();
    };
    {
      // Caught while the lock is held, as the runner catches it: the lock stays sound.
      auto lock = handle_->connection->lock();
      ASSERT_TRUE(lock);
      EXPECT_THROW((void)run_backup_or_restore(lock->connection(), state_, Request{"backup", ""},
                                               out_of_memory),
                   std::bad_alloc);
    }
    EXPECT_EQ(throws, 1);
    EXPECT_EQ(pellucor::test::entry_names(folder()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pellucor::backups
