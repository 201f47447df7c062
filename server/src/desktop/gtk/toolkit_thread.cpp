// The toolkit thread. Work reaches it as idle sources attached to GLib's default main context,
// which only its loop dispatches; a call that runs a function directly when the context happens
// to be free (g_main_context_invoke) would run toolkit code on the caller before the loop owns
// the context. The start is reported from inside the running loop for the same reason.
#include "desktop/gtk/toolkit_thread.hpp"

#include <glib.h>
#include <pthread.h>

#include <system_error>

namespace pellucor::desktop::gtk {
namespace {

using Work = std::function<void()>;

gboolean run_work(gpointer data) {
  // No exception may cross the toolkit's C frames: a work that throws (memory that ran out) ends
  // alone, and the loop goes on.
  try {
    (*static_cast<Work*>(data))();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

ToolkitThread::ToolkitThread(std::string name, std::function<bool()> initialise)
    : name_(std::move(name)), initialise_(std::move(initialise)) {}

ToolkitThread::~ToolkitThread() {
  if (thread_.joinable()) thread_.detach();
}

std::expected<void, ToolkitStartFailure> ToolkitThread::ensure_started(
    std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (initialised_ == false) return std::unexpected(ToolkitStartFailure::no_display);
  if (!running_) {
    if (thread_.joinable()) thread_.join();
    auto started = std::make_shared<std::promise<bool>>();
    started_ = started->get_future().share();
    try {
      thread_ = std::thread([this, started] { run(started); });
    } catch (const std::system_error&) {
      // The thread that would own the toolkit cannot be made at all.
      return std::unexpected(ToolkitStartFailure::no_thread);
    }
    running_ = true;
  }
  auto started = started_;
  lock.unlock();
  if (started.wait_for(wait) != std::future_status::ready) {
    return std::unexpected(ToolkitStartFailure::no_answer);
  }
  if (!started.get()) return std::unexpected(ToolkitStartFailure::no_display);
  return {};
}

void ToolkitThread::post(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  // Ahead of redrawing and of the loop's idle work, as the toolkit's own events are.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_work, new Work(std::move(work)), delete_work);
  // Sources of one priority are dispatched in the order attached; attaching wakes the loop.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void ToolkitThread::stop_and_join(const std::function<bool()>& abandon) {
  std::unique_lock lock(mutex_);
  if (!running_) return;
  post([this] {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  });
  auto thread = std::move(thread_);
  lock.unlock();
  if (abandon()) {
    thread.detach();
  } else if (thread.joinable()) {
    thread.join();
  }
  lock.lock();
  running_ = false;
}

bool ToolkitThread::wait_until(const std::function<bool()>& done,
                               std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, done);
}

void ToolkitThread::notify_waiters() {
  // Taken once, so that a waiter between its check and its wait does not miss the change.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void ToolkitThread::run(const std::shared_ptr<std::promise<bool>>& started) {
  pthread_setname_np(pthread_self(), name_.c_str());
  bool initialised = false;
  {
    std::unique_lock lock(mutex_);
    if (!initialised_) {
      lock.unlock();
      initialised = initialise_();
      lock.lock();
      initialised_ = initialised;
    } else {
      initialised = *initialised_;
    }
    if (!initialised) running_ = false;
  }
  if (!initialised) {
    started->set_value(false);
    return;
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  post([started] { started->set_value(true); });
  g_main_loop_run(loop_);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
}

}  // namespace pellucor::desktop::gtk
