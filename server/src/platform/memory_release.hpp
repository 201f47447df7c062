// Gives the memory that heavy work freed back to the system, on a thread of its own.
//
// glibc keeps freed blocks below its mapping threshold inside its arenas, so after an export,
// an import or a large body the process would stay near its peak for good, whatever the size
// of the answer that ended the work. `release_free_memory` (malloc_trim) gives the free pages
// back, but it walks every arena under that arena's lock, so it runs here rather than on a
// thread that serves requests.
//
// Work that may have freed much asks for a release as it ends (`request`: from any thread and
// any module, the one way to do it). The release follows once the asks have stopped for a
// moment, when the work's last buffers are freed and a burst of jobs shares one release; then
// the registered caches let go of what they hold first. Under steady work the release comes at
// the latest a few seconds after the first ask, and leaves the caches that the work is using.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pellucor::platform {

class MemoryRelease {
 public:
  // How long asks must have stopped before a release that includes the caches, and the longest
  // a release waits under steady asks.
  static constexpr std::chrono::milliseconds kSettle{1000};
  static constexpr std::chrono::milliseconds kLongestWait{5000};

  // Starts the thread; it sleeps until the first ask.
  MemoryRelease();
  // Stops and joins the thread.
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

  // Heavy work has ended: its freed memory goes back to the system soon. Cheap and safe from
  // any thread; does nothing once stopped.
  void request() noexcept;
  // A cache that lets go of what it holds once work has stopped, before the release, so that its
  // memory goes back too. `shed` runs on the release thread; it may wait for its owner's work in
  // progress to end (the release waits with it), but must not ask for a release itself.
  void add_cache(std::function<void()> shed);
  // Ends the thread (a release in progress finishes first) and joins it; asks still pending are
  // dropped. A second call does nothing.
  void stop() noexcept;

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  // Sheds the caches (when asked) and gives free memory back; on the thread, unlocked.
  void release(bool shed_caches) noexcept;

  std::mutex mutex_;
  std::condition_variable changed_;
  // The first and the last ask since the last release; none while nothing is pending.
  std::vector<std::function<void()>> caches_;
  std::optional<Clock::time_point> first_ask_;
  Clock::time_point last_ask_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pellucor::platform
