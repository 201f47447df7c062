// The Linux platform layer against the real file system and a real second process.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/parallel.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#include "platform/standard_output.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::platform {
namespace {

namespace fs = std::filesystem;
using test::in_child_process;
using test::read_file;
using test::TempDir;
using test::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ToLowerHex, WritesTwoLowerCaseDigitsPerByteKeepingLeadingZeros) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string hex;
  } const cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0xa0, 0xff, 0x01}, "0fa0ff01"},
      {{0xde, 0xad, 0xbe, 0xef}, "deadbeef"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_hex(c.bytes), c.hex);
  EXPECT_EQ(to_lower_hex(std::string_view("\x00\x7f", 2)), "007f");
}

TEST(Random, GivesTheRequestedCountAndDiffersBetweenCalls) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto none = random_bytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(EntryKinds, LinksAndSpecialFilesAreNeverRealFilesOrDirectories) {
  TempDir dir("platform");
  write_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_directory_symlink(dir / "folder", dir / "folder-link");
  fs::create_symlink(dir / "file", dir / "file-link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    EntryKind kind;
    bool real_file;
    bool real_directory;
    bool exists_following;
  } const cases[] = {
      {"file", EntryKind::regular, true, false, true},
      {"folder", EntryKind::directory, false, true, true},
      {"folder-link", EntryKind::symlink, false, false, true},
      {"file-link", EntryKind::symlink, false, false, true},
      {"dangling", EntryKind::symlink, false, false, false},
      {"fifo", EntryKind::other, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = status_no_follow(dir / c.name);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, c.kind);
    EXPECT_EQ(platform::is_symlink(dir / c.name), c.kind == EntryKind::symlink);
    EXPECT_EQ(is_real_file(dir / c.name), c.real_file);
    EXPECT_EQ(is_real_directory(dir / c.name), c.real_directory);
    EXPECT_EQ(exists_following(dir / c.name), c.exists_following);
    EXPECT_TRUE(entry_exists(dir / c.name));
  }
  EXPECT_FALSE(entry_exists(dir / "nothing"));
  EXPECT_FALSE(platform::is_symlink(dir / "nothing"));
  auto missing = status_no_follow(dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(CanonicalPath, ResolvesLinksAndDotsAndComparesByComponent) {
  TempDir dir("platform");
  fs::create_directories(dir / "a" / "b");
  fs::create_directory_symlink(dir / "a", dir / "link");
  auto real = canonical_path(dir.path());
  ASSERT_TRUE(real);
  auto through_link = canonical_path(dir / "link" / "b" / ".." / "b");
  ASSERT_TRUE(through_link);
  EXPECT_TRUE(same_path(*through_link, *real / "a" / "b"));
  EXPECT_FALSE(canonical_path(dir / "missing"));

  struct Case {
    const char* a;
    const char* b;
    bool same;
  } const cases[] = {
      {"/x/y", "/x/y", true},    {"/x//y", "/x/y", true},   {"/x/y/", "/x/y", true},
      {"/x/y", "/x/Y", false},   {"/x/y", "/x/y/z", false}, {"x/y", "/x/y", false},
      {"/x/./y", "/x/y", false},  // lexical only: "." is a component of its own
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ReadFile, ReadsWholeFilesAndRefusesLongerThanTheLimit) {
  TempDir dir("platform");
  write_file(dir / "f", "12345");
  EXPECT_EQ(platform::read_file(dir / "f", 5).value_or("?"), "12345");
  auto too_long = platform::read_file(dir / "f", 4);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, EFBIG);
  EXPECT_EQ(platform::read_file(dir / "missing").error().code, ENOENT);
  EXPECT_EQ(platform::read_file(dir.path()).error().code, EISDIR);
}

TEST(ListDirectory, NamesEveryEntryButDotAndDotDot) {
  TempDir dir("platform");
  write_file(dir / "f", "");
  fs::create_directory(dir / "d");
  fs::create_symlink("nowhere", dir / ".hidden-link");
  auto names = list_directory(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
            (std::set<std::string>{"f", "d", ".hidden-link"}));
  EXPECT_EQ(list_directory(dir / "f").error().code, ENOTDIR);
}

TEST(ProtectedFolders, CreatedPrivateWithParentsAndTightenedWhenExisting) {
  TempDir dir("platform");
  const fs::path leaf = dir / "p1" / "p2" / "leaf";
  ASSERT_TRUE(platform::create_directories(leaf));
  EXPECT_EQ(mode_of(leaf), 0700);
  ASSERT_TRUE(platform::create_directories(leaf));  // an existing folder is fine

  ::chmod((dir / "p1").c_str(), 0755);
  ASSERT_TRUE(protect_directory(dir / "p1"));
  EXPECT_EQ(mode_of(dir / "p1"), 0700);

  fs::create_directory_symlink(leaf, dir / "link");
  auto through_link = protect_directory(dir / "link");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().step, ProtectStep::examine);
  // Linux reports ENOTDIR for O_DIRECTORY|O_NOFOLLOW on a link, ELOOP for O_NOFOLLOW alone.
  EXPECT_TRUE(through_link.error().error.code == ENOTDIR ||
              through_link.error().error.code == ELOOP);

  write_file(dir / "file", "");
  EXPECT_EQ(platform::create_directories(dir / "file").error().code, ENOTDIR);
  EXPECT_EQ(platform::create_directories(dir / "file" / "below").error().code, ENOTDIR);
}

TEST(WriteNewFileSynced, CreatesPrivateFileWithExactBytes) {
  TempDir dir("platform");
  const std::string bytes("a\0b\r\n", 5);
  ASSERT_TRUE(write_new_file_synced(dir / "new", bytes));
  EXPECT_EQ(read_file(dir / "new"), bytes);
  EXPECT_EQ(mode_of(dir / "new"), 0600);
  ASSERT_TRUE(write_new_file_synced(dir / "empty", ""));
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
}

TEST(WriteNewFileSynced, RefusesAnyExistingEntryWithoutTouchingIt) {
  TempDir dir("platform");
  write_file(dir / "file", "old");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "target", dir / "dangling");
  for (const char* name : {"file", "folder", "dangling"}) {
    auto written = write_new_file_synced(dir / name, "new");
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().code, EEXIST) << name;
  }
  EXPECT_EQ(read_file(dir / "file"), "old");
  EXPECT_FALSE(fs::exists(dir / "target")) << "a link must never be followed";
  EXPECT_EQ(write_new_file_synced(dir / "missing-folder" / "f", "x").error().code, ENOENT);
}

TEST(Renames, ReplaceOrRefuseToReplace) {
  TempDir dir("platform");
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  auto refused = rename_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(read_file(dir / "a"), "A");
  EXPECT_EQ(read_file(dir / "b"), "B");

  fs::create_directory(dir / "sub");
  ASSERT_TRUE(rename_no_replace(dir / "a", dir / "sub" / "a"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "sub" / "a"), "A");

  ASSERT_TRUE(rename_replace(dir / "sub" / "a", dir / "b"));
  EXPECT_EQ(read_file(dir / "b"), "A");
  EXPECT_FALSE(fs::exists(dir / "sub" / "a"));
  EXPECT_EQ(rename_replace(dir / "gone", dir / "b").error().code, ENOENT);

  ASSERT_TRUE(remove_file(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_EQ(remove_file(dir / "b").error().code, ENOENT);
}

// A folder still to be made counts by the folder it would be made in; links are followed.
TEST(DiskSpace, FreeSpaceAndWhichFileSystemAPathWouldBeOn) {
  TempDir dir("platform");
  fs::create_directory_symlink("/proc", dir / "to-proc");
  auto free = free_disk_space(dir.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(free_disk_space(dir / "missing").error().code, ENOENT);

  struct Case {
    fs::path other;
    bool same;
  } cases[] = {
      {dir / "missing" / "deeper", true},
      {dir.path(), true},
      {"/proc", false},
      {dir / "to-proc", false},
      {dir / "to-proc" / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other.string());
    auto same = same_file_system(dir.path(), c.other);
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_EQ(*same, c.same);
  }
  write_file(dir / "file", "x");
  EXPECT_EQ(same_file_system(dir.path(), dir / "file" / "below").error().code, ENOTDIR);
}

constexpr int kChildLocked = 10;
constexpr int kChildInUse = 11;
constexpr int kChildOtherError = 12;

int try_lock_in_child(const fs::path& p) {
  return in_child_process([&] {
    auto lock = FileLock::acquire(p);
    if (lock) return kChildLocked;
    return lock.error().in_use ? kChildInUse : kChildOtherError;
  });
}

TEST(FileLock, SecondOpenInTheSameProcessIsRefused) {
  TempDir dir("platform");
  const fs::path p = dir / "ostrabine.lock";
  auto first = FileLock::acquire(p);
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(p), 0600);
  auto second = FileLock::acquire(p);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().in_use);

  // A classic POSIX lock would have been dropped by closing any descriptor of the file.
  {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(fd);
  }
  EXPECT_FALSE(FileLock::acquire(p));

  first->release();
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(FileLock::acquire(p));
}

TEST(FileLock, SecondProcessIsRefusedUntilTheHolderEnds) {
  TempDir dir("platform");
  const fs::path p = dir / "ostrabine.lock";
  write_file(p, "kept");
  {
    auto held = FileLock::acquire(p);
    ASSERT_TRUE(held);
    EXPECT_EQ(try_lock_in_child(p), kChildInUse);
  }
  EXPECT_EQ(try_lock_in_child(p), kChildLocked);
  EXPECT_EQ(read_file(p), "kept") << "the lock file is never truncated";

  // A holder that dies without cleaning up releases the lock with its process.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = FileLock::acquire(p);
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(FileLock::acquire(p));
  ::kill(holder, SIGKILL);
  (void)test::reap_child(holder, "the lock holder");
  EXPECT_TRUE(FileLock::acquire(p));
}

TEST(FileLock, NeverFollowsALinkedLockFile) {
  TempDir dir("platform");
  fs::create_symlink(dir / "elsewhere", dir / "ostrabine.lock");
  auto lock = FileLock::acquire(dir / "ostrabine.lock");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().in_use);
  EXPECT_EQ(lock.error().error.code, ELOOP);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// In a child of the test, so that the test process keeps its own limit: the service's soft
// limit goes up to the hard one, and a program it starts gets the limit the service was given.
TEST(OpenFileLimit, RaisedToTheHardLimitForTheServiceButNotForItsChildren) {
  enum : int { kOk, kSetUp, kNotRaised, kNoChild, kChildLimit };
  const int result = in_child_process([] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 256) return int{kSetUp};
    limit.rlim_cur = 200;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return int{kSetUp};
    const auto raised = raise_open_file_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    if (!raised || *raised != limit.rlim_max || now.rlim_cur != limit.rlim_max ||
        inherited_open_file_limit() != 200) {
      return int{kNotRaised};
    }
    auto child = spawn_child({"/bin/sh", {"-c", "ulimit -Sn"}, "/", false, false});
    if (!child) return int{kNoChild};
    auto out = child->take_stdout();
    std::string text;
    char chunk[64];
    for (ssize_t n; (n = ::read(out.get(), chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    if (!child->wait_for_exit(std::chrono::seconds(10)).value_or(false)) return int{kNoChild};
    return text == "200\n" ? int{kOk} : int{kChildLimit};
  });
  EXPECT_EQ(result, kOk);
}

// Set in the copy of this test binary that the test below starts under taskset.
constexpr const char* kAffinityChildVariable = "PELLUCOR_TEST_ONE_PROCESSOR";

// A process that `taskset` allows one processor sizes its threads for one, however many the
// machine has: the test runs a copy of itself under taskset, where the checks are made.
TEST(Processors, ThreadsFollowTheProcessorsThatTasksetLeaves) {
  if (std::getenv(kAffinityChildVariable) != nullptr) {
    EXPECT_EQ(usable_processor_count(), 1u);
    EXPECT_EQ(parallel_threads(std::size_t{1} << 20), 1u);
    return;
  }
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  int allowed = 0;
  while (allowed < CPU_SETSIZE && !CPU_ISSET(allowed, &mask)) ++allowed;
  ASSERT_LT(allowed, CPU_SETSIZE);
  const std::string name = "Processors.ThreadsFollowTheProcessorsThatTasksetLeaves";
  test::ProcessOptions options;
  options.env = {{kAffinityChildVariable, "1"}};
  const auto child =
      test::run_process("/usr/bin/taskset",
                        {"-c", std::to_string(allowed), fs::read_symlink("/proc/self/exe").string(),
                         "--gtest_filter=" + name},
                        options);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  // The filter found the test: it ran in the child, not nothing at all.
  EXPECT_NE(child.out.find("[       OK ] " + name), std::string::npos) << child.out;
}

// Standard output on a pipe, a socket and a terminal that nobody reads: once it is full, writes
// take nothing and return at once, and a write given a moment to wait for room takes nothing when
// no reader comes in that moment; a file takes everything. In a child of the test, whose
// descriptor 1 the case replaces, and which an alarm ends should a write wait after all.
TEST(StandardOutput, AFullOutputTakesNothingInsteadOfWaiting) {
  enum : int { kOk, kSetUp, kNothingTaken, kTookWhenFull, kFileRefused };
  struct Case {
    const char* name;
    int (*open_unread)();  // the writing end of an output nobody reads, or -1
  };
  const Case cases[] = {
      {"pipe",
       [] {
         int ends[2];
         return ::pipe(ends) == 0 ? ends[1] : -1;
       }},
      {"socket",
       [] {
         int ends[2];
         return ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0 ? ends[1] : -1;
       }},
      {"terminal",
       [] {
         const int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
         if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) return -1;
         return ::open(::ptsname(controller), O_WRONLY | O_NOCTTY);
       }},
      {"file",
       [] {
         char name[] = "/tmp/standard-output-XXXXXX";
         const int fd = ::mkstemp(name);
         if (fd >= 0) ::unlink(name);
         return fd;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool file = std::string_view(c.name) == "file";
    const int result = in_child_process([&] {
      ::alarm(60);
      const int unread = c.open_unread();
      if (unread < 0 || ::dup2(unread, STDOUT_FILENO) < 0) return int{kSetUp};
      StandardOutput out;
      const std::string line = std::string(100, 'x') + "\n";
      // 2 MB: more than any of these buffers holds.
      constexpr std::size_t kLines = 20'000;
      std::size_t lines = 0;
      while (lines < kLines && out.write(line) == line.size()) ++lines;
      if (file) return lines == kLines ? int{kOk} : int{kFileRefused};
      if (lines == 0) return int{kNothingTaken};
      if (out.write(line) != 0) return int{kTookWhenFull};
      // A terminal moves what it holds on to its other side in the background, so it may make
      // room again a few times before it is full for good.
      for (std::size_t more = 0; more < kLines; ++more) {
        const auto moment = StandardOutput::Clock::now() + std::chrono::milliseconds(100);
        if (out.write(line, moment) == 0) return int{kOk};
      }
      return int{kTookWhenFull};
    });
    EXPECT_EQ(result, kOk);
  }
}

// A reader that stalls for a moment (a supervisor under load, a test's reader thread) must not
// cost lines while the service goes on: a pipe behind standard output is grown to hold a
// mebibyte, about 17,000 request lines instead of the 64 KiB default's 1,100. One that already
// holds more keeps its size.
TEST(StandardOutput, APipeHoldsAMebibyteBeforeLinesAreDropped) {
  enum : int { kOk, kSetUp, kDroppedEarly, kShrunk };
  const int result = in_child_process([] {
    ::alarm(60);
    int ends[2];
    if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) return int{kSetUp};
    StandardOutput out;
    const std::string line = std::string(100, 'x') + "\n";
    std::size_t taken = 0;
    while (out.write(line) == line.size()) taken += line.size();
    // Each page of a pipe takes the whole lines that fit: all but a few bytes of each.
    if (taken < (std::size_t{1} << 20) / 16 * 15) return int{kDroppedEarly};
    // A larger pipe, as its reader may have made it, is left as it is.
    if (::pipe(ends) != 0 || ::fcntl(ends[1], F_SETPIPE_SZ, 2 << 20) < 0 ||
        ::dup2(ends[1], STDOUT_FILENO) < 0) {
      return int{kOk};  // the system allows no larger pipe: nothing to shrink
    }
    (void)out.write(line);
    return ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ) == 2 << 20 ? int{kOk} : int{kShrunk};
  });
  EXPECT_EQ(result, kOk);
}

int socket_send_buffer(int fd) {
  int size = -1;
  socklen_t length = sizeof size;
  return ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 ? size : -1;
}

// A supervisor's log stream, a local socket, starts with a send buffer that holds a few hundred
// lines: behind standard output it gets the pipe's capacity, past the system's limit where this
// process may go there, else up to that limit. One that is already larger keeps its size. Run as
// the test runs and, where the test runs as root, once more as a user without that privilege.
TEST(StandardOutput, ALocalSocketGetsThePipesCapacityWhereTheSystemAllows) {
  enum : int { kOk, kSetUp, kNotGrown, kShrunk };
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "unprivileged" : "as the test runs");
    const int result = in_child_process([unprivileged] {
      ::alarm(60);
      constexpr uid_t kNobody = 65534;
      if (unprivileged && ::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        return int{kSetUp};
      }
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) {
        return int{kSetUp};
      }
      StandardOutput out;
      (void)out.write("line\n");
      // What any process may have (the kernel reports twice what was asked).
      long limit = 0;
      std::ifstream("/proc/sys/net/core/wmem_max") >> limit;
      const long at_least = 2 * std::min<long>(kStandardOutputCapacity, limit);
      if (socket_send_buffer(STDOUT_FILENO) < at_least) return int{kNotGrown};
      const int larger = 2 * kStandardOutputCapacity;
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 ||
          ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUFFORCE, &larger, sizeof larger) != 0 ||
          ::dup2(ends[1], STDOUT_FILENO) < 0) {
        return int{kOk};  // the system allows no larger buffer here: nothing to shrink
      }
      (void)out.write("line\n");
      return socket_send_buffer(STDOUT_FILENO) == 2 * larger ? int{kOk} : int{kShrunk};
    });
    EXPECT_EQ(result, kOk);
  }
}

}  // namespace
}  // namespace pellucor::platform
