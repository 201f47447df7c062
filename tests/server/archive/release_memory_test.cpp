// Giving back the archive connection's memory after heavy work never poisons the archive lock:
// the release opens no transaction, so a failure in it (here an allocation that throws, as a
// large one may) leaves nothing half done, and the archive goes on serving.
//
// This binary's allocation functions are replaced so that a test can make the allocations of
// its own thread throw; every other allocation, of any thread, passes straight to malloc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "archive/handle.hpp"
#include "archive_service/read_models.hpp"
#include "support/temp_dir.hpp"

namespace {

// While set, every allocation of this thread throws.
thread_local bool t_allocations_fail = false;

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t size) {
  if (t_allocations_fail) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#endif

namespace pellucor::archive {
namespace {

// The cache size an import sets on the connection, which the release puts back.
constexpr std::string_view kImportCacheSize = "PRAGMA cache_size=-32768";

TEST(ReleaseMemory, AFailureWhileReleasingLeavesTheArchiveServing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer owns the allocation functions";
#endif
  test::TempDir dir("release-memory");
  auto handle = archive_service::open_archive_database(dir.path() / "archive.sqlite3");
  ASSERT_TRUE(handle) << handle.error().message;
  ArchiveConnection& connection = *handle->connection;
  {
    auto locked = connection.lock();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(locked->connection().execute(kImportCacheSize));
  }

  bool escaped = false;
  t_allocations_fail = true;
  try {
    connection.release_memory();
  } catch (...) {
    escaped = true;
  }
  t_allocations_fail = false;

  EXPECT_FALSE(escaped);
  EXPECT_FALSE(connection.poisoned());
  auto locked = connection.lock();
  ASSERT_TRUE(locked) << locked.error().message;
  EXPECT_TRUE(locked->connection().query_int("SELECT count(*) FROM games"));
}

}  // namespace
}  // namespace pellucor::archive
