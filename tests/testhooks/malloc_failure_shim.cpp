// A preloaded library for the tests of memory that runs out: once the process gets SIGUSR2, the
// n-th call of malloc, calloc, realloc or one of the aligned allocations (aligned_alloc,
// posix_memalign, memalign) after the signal (counted over all threads; n from
// PELLUCOR_TEST_FAIL_ALLOCATION, default 1) fails once: NULL with errno ENOMEM, or ENOMEM from
// posix_memalign. The aligned ones count apart from malloc because glibc serves them without
// calling it. Every other call goes to the C library's own allocator, which glibc exports under
// its __libc_ names. A
// shortage reaches the program as a real one would: through the C library, so the program's own
// operator new meets it as it would meet an exhausted heap, whoever defines that operator. The
// release executables never load it; a test starts them with LD_PRELOAD naming it.
//
// It tells standard error when it is armed ("malloc failure armed") and when the call fails
// ("malloc failure made"), each a whole line of one write: the test waits for the first before it
// goes on, rather than hoping the signal came in time, and the second tells whether the moment
// reached the failing call at all.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string_view>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Calls left before the one that fails; zero when none is armed. Lock-free, so that the signal
// handler may store it: the handler allocates nothing and takes no lock.
std::atomic<long> g_countdown{0};
static_assert(std::atomic<long>::is_always_lock_free);
long g_failing_call = 1;

// With write(2) alone, in the handler too; errno is kept for the code the signal interrupted.
void tell(std::string_view line) {
  const int saved = errno;
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  errno = saved;
}

void arm(int) {
  g_countdown.store(g_failing_call, std::memory_order_relaxed);
  tell("malloc failure armed\n");
}

// Runs before the program's own code; getenv and strtol allocate nothing.
__attribute__((constructor)) void install() {
  if (const char* text = std::getenv("PELLUCOR_TEST_FAIL_ALLOCATION")) {
    const long n = std::strtol(text, nullptr, 10);
    if (n > 0) g_failing_call = n;
  }
  struct sigaction action {};
  action.sa_handler = arm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &action, nullptr);
}

// Whether this call is the armed one; sets errno as a real shortage does.
bool fails_now() {
  long left = g_countdown.load(std::memory_order_relaxed);
  while (left > 0) {
    if (g_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left != 1) return false;
      tell("malloc failure made\n");
      errno = ENOMEM;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept { return fails_now() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) noexcept {
  return fails_now() ? nullptr : __libc_calloc(count, size);
}

// A failed realloc leaves the block as it was, as the C library's does.
void* realloc(void* memory, std::size_t size) noexcept {
  return fails_now() ? nullptr : __libc_realloc(memory, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return fails_now() ? nullptr : __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return fails_now() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** memory, std::size_t alignment, std::size_t size) noexcept {
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  if (fails_now()) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *memory = block;
  return 0;
}

}  // extern "C"
