// Inside the GTK library only: the thread that runs the toolkit's main loop on GLib's default
// main context. Other threads hand it work (`post`) and wait for answers on its own
// synchronisation (`wait_until`), never on the toolkit. Free of toolkit headers, so that the
// thread's guarantees can be tested without a display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// GLib's main loop, kept opaque here.
struct _GMainLoop;

namespace pellucor::desktop::gtk {

// Why the toolkit thread is not running: it could not be made, its start did not answer in time,
// or there is no display to connect to.
enum class ToolkitStartFailure { no_thread, no_answer, no_display };

class ToolkitThread {
 public:
  // `initialise` runs once per process, on the first toolkit thread, before its loop; false
  // means there is no display. The toolkit keeps its global state for the life of the process,
  // so a failed start is never tried again and a restarted thread only runs the loop.
  ToolkitThread(std::string name, std::function<bool()> initialise);
  // At process exit a thread still running (a tray never stopped) is left to the exit.
  ~ToolkitThread();
  ToolkitThread(const ToolkitThread&) = delete;
  ToolkitThread& operator=(const ToolkitThread&) = delete;

  // Starts the thread when none runs and waits up to `wait` until its loop runs.
  std::expected<void, ToolkitStartFailure> ensure_started(std::chrono::milliseconds wait);

  // Runs `work` on the toolkit thread, in the order posted, once its loop runs: never on the
  // caller, whatever the loop's state.
  void post(std::function<void()> work);

  // Ends the loop after the work already posted and waits for the thread, unless
  // `abandon` says the thread can never return (then it is left behind).
  void stop_and_join(const std::function<bool()>& abandon);

  // Waits until `done` holds or `deadline` passes; whether `done` held. `done` is checked again
  // whenever `notify_waiters` is called.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::steady_clock::time_point deadline);
  void notify_waiters();

 private:
  void run(const std::shared_ptr<std::promise<bool>>& started);

  const std::string name_;
  const std::function<bool()> initialise_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  bool running_ = false;
  std::optional<bool> initialised_;  // the outcome of `initialise_`, once it ran
  std::shared_future<bool> started_;
  _GMainLoop* loop_ = nullptr;  // touched by the toolkit thread only
};

}  // namespace pellucor::desktop::gtk
