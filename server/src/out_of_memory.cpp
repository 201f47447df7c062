// The service executables' global allocation functions: what a failed allocation means in this
// process. Linked into each executable built on the process entry point (as an object, so that
// the linker cannot leave it out), never into a library or a test binary.
//
// Asio and Beast are not safe everywhere against std::bad_alloc: a strand half made, a channel's
// operation or a cancellation's completion that cannot be allocated leaves their state broken
// before any handler of ours can catch the exception, and the process then crashes, or goes on
// listening without answering a connection or a stop. So a block of ordinary size that cannot be
// had ends the run where it failed, before anything unwinds: the `startup_failed` line with
// "std::bad_alloc" and exit code 1, as any failed run, for whatever supervises the service to
// restart it. Only a large block (a whole-archive backup's buffer, a large request body, an
// export) still throws: asked for by one piece of work that handles its failure, it fails that
// work alone (an archive job answers "Archive worker failed") and the service goes on, as a
// shortage that large says little about what smaller blocks can still get. The nothrow forms
// give nullptr whatever the size: their callers asked to be told and go on without the block (a
// sort's temporary buffer), and nothing unwinds.
//
// Asio's own blocks come here too: the build turns its aligned allocators off (the root
// CMakeLists.txt), which would fail past this policy.
//
// The sanitizer builds keep the sanitizer's allocator, which must own every allocation to do its
// checks.
#if !defined(__SANITIZE_ADDRESS__)

#include <cstddef>
#include <cstdlib>
#include <new>

#include "host/run_failure.hpp"

namespace {

// Blocks of at least this size still throw. Everything the network stack allocates on its own
// (operations, strands, coroutine frames, channel operations, timers) and the small strings and
// nodes of a request are far below it, a few hundred bytes to some kilobytes; request bodies,
// backup and export buffers and the archive's result sets that grow past it are allocated by work
// that answers its own failure.
constexpr std::size_t kLargeBlock = std::size_t{1} << 20;

// Whether a failed allocation of a small block ends the run (the throwing forms), or gives
// nullptr (the nothrow forms).
enum class SmallFailure { ends_run, gives_nothing };

// What an allocation of `size` bytes does once `allocate_memory` gave nothing: each installed
// new-handler is given its turn to free memory, as the standard asks; then a large block fails
// alone (nullptr: the caller throws or returns it), and a small one as `small` says.
template <typename Allocate>
void* allocate_or_fail(std::size_t size, SmallFailure small, Allocate allocate_memory) {
  for (;;) {
    if (void* memory = allocate_memory()) return memory;
    if (const std::new_handler handler = std::get_new_handler()) {
      handler();
      continue;
    }
    if (size < kLargeBlock && small == SmallFailure::ends_run) {
      pellucor::host::end_run_out_of_memory();
    }
    return nullptr;
  }
}

void* allocate(std::size_t size, SmallFailure small) {
  return allocate_or_fail(size, small, [size] { return std::malloc(size == 0 ? 1 : size); });
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment, SmallFailure small) {
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc asks for a size that is a multiple of the alignment.
  const std::size_t rounded = size == 0 ? align : (size + align - 1) / align * align;
  if (rounded < size) return nullptr;  // no such block: it fails as a large one does
  return allocate_or_fail(size, small, [=] { return std::aligned_alloc(align, rounded); });
}

void* throw_if_null(void* memory) {
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

// A new-handler may throw std::bad_alloc itself; the nothrow forms turn it into nullptr.
template <typename Allocate>
void* without_throwing(Allocate allocate_memory) noexcept {
  try {
    return allocate_memory();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return throw_if_null(allocate(size, SmallFailure::ends_run));
}
void* operator new[](std::size_t size) {
  return throw_if_null(allocate(size, SmallFailure::ends_run));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return throw_if_null(allocate_aligned(size, alignment, SmallFailure::ends_run));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return throw_if_null(allocate_aligned(size, alignment, SmallFailure::ends_run));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return without_throwing([size] { return allocate(size, SmallFailure::gives_nothing); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return without_throwing([size] { return allocate(size, SmallFailure::gives_nothing); });
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return without_throwing(
      [=] { return allocate_aligned(size, alignment, SmallFailure::gives_nothing); });
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return without_throwing(
      [=] { return allocate_aligned(size, alignment, SmallFailure::gives_nothing); });
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}

#endif
