// The data directory against the real file system: lock, initialisation, folders, rotation.
#include "host/data_directory.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "host/config.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::host {
namespace {

namespace fs = std::filesystem;
using test::in_child_process;
using test::read_file;
using test::TempDir;
using test::write_file;

// The exact text ensure_initialized returns when the directory holds anything but the lock and the
// data folders; the refusal cases compare against it verbatim.
constexpr std::string_view kNotEmpty =
    "Initialization requires an empty dedicated data directory (an engines folder is allowed)";
// The exact text rotate_credential returns when token_file is anything but a bare filename,
// compared verbatim for every refused form.
constexpr std::string_view kTokenFileNotPlain =
    "Rotation requires token_file to be a filename in the data directory";

// Uses lstat, so a symlink reports its own mode and not its target's; the 07777 mask drops the
// file-type bits and keeps permission, setuid, setgid and sticky bits, so a private directory
// compares equal to 0700. A failed lstat records a test failure and yields 0 from the zeroed stat.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Direct children only, without recursion, collected into a set so that comparisons ignore
// directory order; used to prove that a call added or left nothing behind.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// True only for exactly `length` characters drawn from 0-9a-f: 64 hex digits followed by a line
// feed have size 65 and fail, as does any upper-case digit.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Records a failure without ending the test; on failure it returns a default-constructed lock so
// the caller carries on and fails at its own later checks.
DataDirectoryLock lock_or_fail(const fs::path& dir) {
  auto lock = lock_data_directory(dir);
  EXPECT_TRUE(lock) << (lock ? "" : lock.error().message);
  return lock ? std::move(*lock) : DataDirectoryLock{};
}

// Rewrites one member of config.json, keeping the file otherwise as the test wants it.
void edit_config(const fs::path& dir, const std::function<void(nlohmann::json&)>& edit) {
  // Parsing throws on a malformed file, which ends the test with an exception rather than an
  // assertion.
  auto value = nlohmann::json::parse(read_file(dir / "config.json"));
  edit(value);
  fs::remove(dir / "config.json");
  // dump(2) writes two-space indented JSON; nlohmann::json keeps object keys sorted, so only the
  // edited member changes in content, though the layout may differ from the original.
  write_file(dir / "config.json", value.dump(2));
}

// Makes every file write past `bytes` fail with EFBIG in this (child) process.
void limit_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  // Soft and hard limits are both `bytes`, so the process cannot raise them again; SIGXFSZ is
  // ignored first, otherwise exceeding the limit would kill the process instead of making the
  // write fail.
  const rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// ---- lock_data_directory ----

TEST(LockDataDirectory, CreatesAMissingDirectoryPrivateWithItsParents) {
  TempDir tmp("datadir");
  // None of a, b or data exists yet, so locking has to create all three levels.
  const fs::path dir = tmp / "a" / "b" / "data";
  auto lock = lock_data_directory(dir);
  ASSERT_TRUE(lock) << lock.error().message;
  // The data directory itself must end up 0700; the parents' modes are not checked.
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_EQ(lock->path, fs::canonical(dir));
  EXPECT_TRUE(lock->lock_file.held());
  // Locking leaves the lock file as the only entry, and it stays empty.
  EXPECT_EQ(entries(dir), std::set<std::string>{"ostrabine.lock"});
  EXPECT_EQ(fs::file_size(dir / "ostrabine.lock"), 0u);
}

TEST(LockDataDirectory, PathIsCanonicalWhenReachedThroughALinkedParent) {
  TempDir tmp("datadir");
  fs::create_directories(tmp / "real" / "data");
  fs::create_directory_symlink(tmp / "real", tmp / "alias");
  // Reached through a linked parent and a "." component, the recorded path is still the resolved
  // real one.
  auto lock = lock_data_directory(tmp / "alias" / "." / "data");
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->path, fs::canonical(tmp / "real" / "data"));
}

TEST(LockDataDirectory, RefusesWhatIsNotARealDirectory) {
  TempDir tmp("datadir");
  write_file(tmp / "file", "x");
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link-to-dir");
  fs::create_symlink(tmp / "file", tmp / "link-to-file");
  // A regular file, a link to a directory and a link to a file are each refused with the same
  // message, and in_use stays false so the failure is not mistaken for a held lock.
  for (const char* name : {"file", "link-to-dir", "link-to-file"}) {
    auto lock = lock_data_directory(tmp / name);
    ASSERT_FALSE(lock) << name;
    EXPECT_FALSE(lock.error().in_use);
    EXPECT_EQ(lock.error().message, "Data directory must be a real directory") << name;
  }
  // The link to a directory is not followed: no lock file appears in its target.
  EXPECT_FALSE(fs::exists(tmp / "real" / "ostrabine.lock"));
}

TEST(LockDataDirectory, RefusesALinkedLockFileWithoutTouchingItsTarget) {
  TempDir tmp("datadir");
  fs::create_directory(tmp / "data");
  // The link points at a path that does not exist, so following it would create that file.
  fs::create_symlink(tmp / "elsewhere", tmp / "data" / "ostrabine.lock");
  auto lock = lock_data_directory(tmp / "data");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "Lock file cannot be a symlink");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

TEST(LockDataDirectory, AFolderThatCannotBeMadeIsNamed) {
  TempDir tmp("datadir");
  write_file(tmp / "file", "x");
  // The parent is a regular file, so creation fails with ENOTDIR and the message names the path as
  // given.
  const fs::path dir = tmp / "file" / "data";
  auto lock = lock_data_directory(dir);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "Cannot create " + dir.string() + ": Not a directory");
}

// The service may read the directory but not write in it: the start-up failure says which entry
// it could not make. Root writes anywhere, so as root the service runs as nobody.
TEST(LockDataDirectory, AReadOnlyDataDirectoryNamesTheLockFileItCannotCreate) {
  TempDir tmp("datadir");
  const fs::path dir = tmp / "data";
  fs::create_directory(dir);
  std::vector<std::string> args = {"serve", "--data-dir", dir.string()};
  test::ProcessResult result;
  // Root can write anywhere, so the directory is given to uid 65534 with mode 0500, its parent is
  // left traversable for others, and the server runs under setpriv as that user and group with no
  // supplementary groups.
  if (::geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    fs::permissions(tmp.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    args.insert(args.begin(),
                {"--reuid=65534", "--regid=65534", "--clear-groups", test::server_exe().string()});
    result = test::run_process("/usr/bin/setpriv", args);
  } else {
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    result = test::run_server(args);
  }
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  // The startup_failed line names the canonical path of the lock file and the system's error text.
  EXPECT_NE(result.out.find(R"({"event":"startup_failed","fields":{"message":"Cannot create )" +
                            (fs::canonical(dir) / "ostrabine.lock").string() +
                            R"(: Permission denied"}})"),
            std::string::npos)
      << result.out;
  // The refused start created nothing in the directory.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(LockDataDirectory, SecondLockInTheSameProcessIsDataDirectoryInUse) {
  TempDir tmp("datadir");
  // A second lock on the same directory in the same process is refused too, with in_use set and
  // the shared in-use text.
  auto first = lock_data_directory(tmp.path());
  ASSERT_TRUE(first);
  auto second = lock_data_directory(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().in_use);
  EXPECT_EQ(second.error().message, kDataDirectoryInUseText);
  // Once released, the lock file is left in place and the next lock uses it again.
  first->lock_file.release();
  EXPECT_TRUE(lock_data_directory(tmp.path())) << "the existing lock file is reused";
}

TEST(LockDataDirectory, SecondProcessIsDataDirectoryInUse) {
  TempDir tmp("datadir");
  auto held = lock_data_directory(tmp.path());
  ASSERT_TRUE(held);
  const int child = in_child_process([&] {
    auto lock = lock_data_directory(tmp.path());
    // The child returns 1 only for an in-use refusal, 2 for any other failure and 0 if it got the
    // lock, so the check below tells the three apart.
    return lock ? 0 : (lock.error().in_use ? 1 : 2);
  });
  EXPECT_EQ(child, 1);
}

TEST(LockDataDirectory, RotateTokenOfTheRealExecutableIsRefusedWhileLocked) {
  TempDir tmp("datadir");
  auto held = lock_data_directory(tmp.path());
  ASSERT_TRUE(held);
  // The server is run as its own process, so the refusal shows as exit code 1 with the in-use text
  // on standard output.
  const test::ProcessResult result =
      test::run_server({"rotate-token", "--data-dir", tmp.path().string()});
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_NE(result.out.find(kDataDirectoryInUseText), std::string::npos) << result.out;
}

// What work of the run keeps of the lock tells whether the data directory at its path is still
// the locked one: not once it is removed, moved away or replaced, even when a new lock file is
// made at the same path; again once it is moved back.
TEST(DataDirectoryIdentity, HoldsOnlyWhileThePathNamesTheLockedDirectory) {
  TempDir tmp("datadir");
  const fs::path data = tmp / "data";
  const fs::path elsewhere = tmp / "elsewhere";
  auto held = lock_data_directory(data);
  ASSERT_TRUE(held);
  // Taken while the lock is held; from here on only the directory at the path changes.
  const DataDirectoryIdentity identity = identify_data_directory(*held);
  EXPECT_EQ(identity.path, held->path);
  EXPECT_TRUE(identity.still_locked());

  fs::rename(data, elsewhere);
  // Still locked by this process, but the path no longer names that directory.
  EXPECT_FALSE(identity.still_locked());
  // Another process's data directory at the same path, with a lock file of its own.
  const int child = in_child_process([&] { return lock_data_directory(data) ? 0 : 1; });
  ASSERT_EQ(child, 0);
  // A different directory at the same path, even with a lock file made there, is not the locked
  // one.
  EXPECT_FALSE(identity.still_locked());
  fs::remove_all(data);
  fs::rename(elsewhere, data);
  // Moving the original directory back makes it hold again.
  EXPECT_TRUE(identity.still_locked());
  fs::remove(data / kLockFileName);
  // Removing the lock file from the original directory is enough to make it not hold.
  EXPECT_FALSE(identity.still_locked());
  // An identity carrying only a path is taken as still locked.
  EXPECT_TRUE(DataDirectoryIdentity{.path = data}.still_locked()) << "no lock known";
}

TEST(DataDirectoryIdentity, ContainsComparesNormalisedPaths) {
  // contains works on the path text alone; /srv/data need not exist.
  const DataDirectoryIdentity identity{.path = "/srv/data"};
  struct Case {
    const char* path;
    bool inside;
  };
  // "/srv/data/a/../b" normalises to /srv/data/b and is inside, "/srv/data/../x" to /srv/x and is
  // outside; "/srv/database" shares the string prefix but not a whole component, so it is outside.
  const Case cases[] = {
      {"/srv/data", true},
      {"/srv/data/", true},
      {"/srv/data/archive/backups", true},
      {"/srv/data/a/../b", true},
      {"/srv/data/../x", false},
      {"/srv/database", false},
      {"/srv", false},
      {"/elsewhere/data", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identity.contains(c.path), c.inside) << c.path;
  }
}

// ---- ensure_initialized ----

TEST(EnsureInitialized, InitialisesAnEmptyDirectoryOnceAndExactly) {
  // Both the native and the docker defaults go through the same checks.
  for (const bool docker : {false, true}) {
    SCOPED_TRACE(docker ? "docker" : "native");
    TempDir tmp("datadir");
    ::chmod(tmp.path().c_str(), 0755);
    DataDirectoryLock lock = lock_or_fail(tmp.path());
    auto initialised = ensure_initialized(lock, docker);
    ASSERT_TRUE(initialised) << initialised.error();
    // true means this call initialised the directory.
    EXPECT_TRUE(*initialised);

    // Exactly the lock, the credential, the configuration and the four data folders.
    EXPECT_EQ(entries(tmp.path()),
              (std::set<std::string>{"ostrabine.lock", "owner-token", "config.json", "engines",
                                     "archive", "Import", "Reports"}));
    const std::string credential = read_file(tmp / "owner-token");
    EXPECT_TRUE(is_lower_hex(credential, 64)) << "no line break, lower-case hex only";
    // The configuration is byte-for-byte the pretty form of the defaults for that mode.
    EXPECT_EQ(read_file(tmp / "config.json"),
              write_config_pretty(default_configuration(docker)).value());
    EXPECT_EQ(mode_of(tmp.path()), 0700);
    for (const char* name : {"owner-token", "config.json"}) EXPECT_EQ(mode_of(tmp / name), 0600);
    for (const std::string_view folder : kDataFolders) EXPECT_EQ(mode_of(tmp / folder), 0700);

    auto again = ensure_initialized(lock, docker);
    ASSERT_TRUE(again) << again.error();
    // false on the second call: already initialised, and the credential is left unchanged.
    EXPECT_FALSE(*again);
    EXPECT_EQ(read_file(tmp / "owner-token"), credential);
  }
}

TEST(EnsureInitialized, AcceptsOnlyTheLockAndTheDataFolders) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool accepted;
  } const cases[] = {
      {"nothing but the lock", [](const fs::path&) {}, true},
      {"engines with engines in it, empty data folders",
       [](const fs::path& d) {
         // The engines folder may hold anything; the other data folders are accepted only when
         // empty.
         fs::create_directories(d / "engines" / "stockfish");
         write_file(d / "engines" / "stockfish" / "sf", "binary");
         for (const char* f : {"archive", "Import", "Reports"}) fs::create_directory(d / f);
       },
       true},
      {"notes.txt", [](const fs::path& d) { write_file(d / "notes.txt", ""); }, false},
      {"Engines in another case", [](const fs::path& d) { fs::create_directory(d / "Engines"); },
       false},
      {"a file in Import",
       [](const fs::path& d) {
         fs::create_directory(d / "Import");
         write_file(d / "Import" / "game.pgn", "");
       },
       false},
      {"archive is a file", [](const fs::path& d) { write_file(d / "archive", ""); }, false},
      {"engines is a link to a folder",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         fs::create_directory_symlink(d / "real", d / "engines");
       },
       false},
      {"a dangling config.json link",
       [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "config.json"); }, false},
      {"a stale owner-token", [](const fs::path& d) { write_file(d / "owner-token", "x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("datadir");
    DataDirectoryLock lock = lock_or_fail(tmp.path());
    c.prepare(tmp.path());
    // Taken after preparing, so a refused call must leave the listing exactly as it was.
    const std::set<std::string> before = entries(tmp.path());
    auto initialised = ensure_initialized(lock, false);
    if (c.accepted) {
      ASSERT_TRUE(initialised) << initialised.error();
      EXPECT_TRUE(*initialised);
      EXPECT_TRUE(fs::exists(tmp / "config.json"));
    } else {
      ASSERT_FALSE(initialised);
      EXPECT_EQ(initialised.error(), kNotEmpty);
      EXPECT_EQ(entries(tmp.path()), before) << "nothing written";
    }
  }
}

TEST(EnsureInitialized, AFailedInitialisationLeavesNoCredentialOrPartialConfiguration) {
  TempDir tmp("datadir");
  const int child = in_child_process([&] {
    auto lock = lock_data_directory(tmp.path());
    if (!lock) return 2;
    // The 64-byte credential fits, the configuration does not.
    limit_file_size(200);
    return ensure_initialized(*lock, false) ? 0 : 1;
  });
  // 1 means the lock was taken and initialisation failed; 2 would be a lock failure.
  ASSERT_EQ(child, 1);
  // Neither the credential nor a partial configuration is left behind.
  EXPECT_FALSE(fs::exists(tmp / "owner-token"));
  EXPECT_FALSE(fs::exists(tmp / "config.json"));

  // A retry initialises from scratch, so the failed attempt left the directory in the accepted
  // state.
  DataDirectoryLock lock = lock_or_fail(tmp.path());
  auto retried = ensure_initialized(lock, false);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(*retried);
}

TEST(EnsureInitialized, AnExistingConfigurationMustLoad) {
  TempDir tmp("datadir");
  DataDirectoryLock lock = lock_or_fail(tmp.path());
  ASSERT_TRUE(ensure_initialized(lock, false));
  // A host name in listen fails to load, and the second call reports the loader's error instead of
  // counting the directory as initialised.
  edit_config(tmp.path(), [](nlohmann::json& v) { v["listen"] = "localhost:8790"; });
  auto loaded = ensure_initialized(lock, false);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kListenNotSocketAddressMessage);
}

TEST(EnsureInitialized, RefusesADirectoryOwnedBySomeoneElse) {
  // Skipped unless running as root.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  TempDir tmp("datadir");
  DataDirectoryLock lock = lock_or_fail(tmp.path());
  ASSERT_EQ(::chown(tmp.path().c_str(), 4242, 4242), 0);
  auto initialised = ensure_initialized(lock, false);
  ASSERT_FALSE(initialised);
  EXPECT_EQ(initialised.error(), "Data directory is not owned by the current user");
  // The ownership check comes before any credential is written.
  EXPECT_FALSE(fs::exists(tmp / "owner-token"));
}

// ---- create_data_folders ----

TEST(CreateDataFolders, NamesTheFolderThatIsNotARealDirectory) {
  struct Case {
    const char* folder;
    bool as_link;
  } const cases[] = {{"engines", false}, {"archive", true}, {"Import", false}, {"Reports", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir tmp("datadir");
    DataDirectoryLock lock = lock_or_fail(tmp.path());
    if (c.as_link) {
      fs::create_directory(tmp / "target");
      fs::create_directory_symlink(tmp / "target", tmp / c.folder);
    } else {
      write_file(tmp / c.folder, "");
    }
    auto made = create_data_folders(lock);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), std::string(c.folder) +
                                " must be a real directory inside the Ostrabine data directory");
  }
}

// ---- rotate_credential ----

class Rotation : public ::testing::Test {
 protected:
  // Every rotation test starts from a freshly locked and initialised directory, with the lock held
  // by the fixture for the whole test.
  void SetUp() override {
    lock_ = lock_or_fail(dir_.path());
    auto initialised = ensure_initialized(lock_, false);
    ASSERT_TRUE(initialised) << initialised.error();
  }
  // Declared before lock_, so the lock is destroyed before the temporary directory is removed.
  TempDir dir_{"rotation"};
  DataDirectoryLock lock_;
};

TEST_F(Rotation, ReplacesOnlyTheCredentialAndLeavesNoTemporaryFile) {
  const std::string old_credential = read_file(dir_ / "owner-token");
  const std::string config = read_file(dir_ / "config.json");
  const std::set<std::string> before = entries(dir_.path());

  auto rotated = rotate_credential(lock_);
  ASSERT_TRUE(rotated) << rotated.error();
  const std::string credential = read_file(dir_ / "owner-token");
  EXPECT_TRUE(is_lower_hex(credential, 64));
  EXPECT_NE(credential, old_credential);
  EXPECT_EQ(mode_of(dir_ / "owner-token"), 0600);
  EXPECT_EQ(read_file(dir_ / "config.json"), config);
  // The listing is unchanged, so no temporary file remains after a successful rotation.
  EXPECT_EQ(entries(dir_.path()), before);
  // The configuration names the credential file, and it still loads with the new credential.
  EXPECT_TRUE(load_configuration(dir_ / "config.json")) << "the new credential loads";
}

TEST_F(Rotation, RemovesTemporaryCredentialsLeftByAKilledRotation) {
  // A left-over temporary name is ".owner-token-" followed by 64 hex digits; ".owner-token-notes"
  // does not match and must survive.
  const std::string stale = ".owner-token-" + std::string(64, 'c');
  write_file(dir_ / stale, std::string(64, 'd'));
  write_file(dir_ / ".owner-token-notes", "not ours");
  auto rotated = rotate_credential(lock_);
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_FALSE(fs::exists(dir_ / stale));
  EXPECT_TRUE(fs::exists(dir_ / ".owner-token-notes"));
}

TEST_F(Rotation, RefusesATokenFileOutsideTheDataDirectoryBeforeWritingAnything) {
  const std::string credential(40, 'a');
  fs::create_directory(dir_ / "sub");
  write_file(dir_ / "sub" / "owner-token", credential);
  TempDir outside("rotation-outside");
  write_file(outside / "owner-token", credential);

  // A path into a subfolder, an absolute path outside, and a relative path that climbs out with
  // "..".
  for (const std::string& token_file :
       {std::string("sub/owner-token"), (outside / "owner-token").string(),
        "../" + outside.path().filename().string() + "/owner-token"}) {
    SCOPED_TRACE(token_file);
    edit_config(dir_.path(), [&](nlohmann::json& v) { v["token_file"] = token_file; });
    // Loading accepts each of these forms; only rotation refuses them.
    ASSERT_TRUE(load_configuration(dir_ / "config.json")) << "only rotation refuses it";
    const std::set<std::string> before = entries(dir_.path());
    auto rotated = rotate_credential(lock_);
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error(), kTokenFileNotPlain);
    EXPECT_EQ(entries(dir_.path()), before);
    // Neither candidate credential file was touched.
    EXPECT_EQ(read_file(dir_ / "sub" / "owner-token"), credential);
    EXPECT_EQ(read_file(outside / "owner-token"), credential);
  }
}

TEST_F(Rotation, RefusesALinkedCredentialFileAndLeavesNoTemporaryFile) {
  fs::rename(dir_ / "owner-token", dir_ / "real-token");
  // owner-token becomes a link to the real file, which must stay as it was.
  fs::create_symlink(dir_ / "real-token", dir_ / "owner-token");
  const std::string credential = read_file(dir_ / "real-token");
  const std::set<std::string> before = entries(dir_.path());
  auto rotated = rotate_credential(lock_);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error(), "Credential file cannot be a symlink");
  EXPECT_EQ(entries(dir_.path()), before);
  EXPECT_EQ(read_file(dir_ / "real-token"), credential);
}

TEST_F(Rotation, AFailedWriteLeavesNoTemporaryFileAndTheOldCredential) {
  const std::string credential = read_file(dir_ / "owner-token");
  const std::set<std::string> before = entries(dir_.path());
  const int child = in_child_process([&] {
    // 10 bytes is too small for the 64-byte credential, so the write fails.
    limit_file_size(10);
    auto rotated = rotate_credential(lock_);
    // The failure names the system's error, never the credential.
    if (rotated) return 0;
    // 3 marks an error text that contains the old credential; 0 marks a rotation that succeeded
    // despite the limit.
    return rotated.error().find(credential) == std::string::npos ? 1 : 3;
  });
  EXPECT_EQ(child, 1);
  // No temporary file is left, and the old credential stays in place.
  EXPECT_EQ(entries(dir_.path()), before);
  EXPECT_EQ(read_file(dir_ / "owner-token"), credential);
}

TEST_F(Rotation, NeedsALoadableConfiguration) {
  write_file(dir_ / "owner-token.bad", "");
  // The configuration now names a credential file that does not exist.
  edit_config(dir_.path(), [](nlohmann::json& v) { v["token_file"] = "missing-token"; });
  auto rotated = rotate_credential(lock_);
  ASSERT_FALSE(rotated);
  // The error names the full path of the missing token file and the system's error text.
  EXPECT_EQ(rotated.error(), "Cannot read " + (lock_.path / "missing-token").string() +
                                 ": No such file or directory");
}

TEST(GenerateOwnerCredential, IsSixtyFourLowerHexDigitsAndFresh) {
  auto a = generate_owner_credential();
  auto b = generate_owner_credential();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_lower_hex(*a, 64));
  // Two calls give different credentials.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace pellucor::host
