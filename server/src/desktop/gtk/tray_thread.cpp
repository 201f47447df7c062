// The thread "ostrabine-tray": the only thread that initialises and touches GTK (see
// toolkit_thread.hpp), and the tray's and the message boxes' roads onto it.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "desktop/gtk/toolkit.hpp"
#include "desktop/gtk/toolkit_thread.hpp"
#include "desktop/tray.hpp"

namespace pellucor::desktop {
namespace {

// GTK's own start (the display connection, the theme read for the first widget) takes a
// fraction of a second on an idle machine but seconds when the processors are shared with busy
// work, as they are at sign-in. Ten seconds is far beyond a loaded start and still ends one
// whose display never answers. The toolkit thread's answer after the wait for a tray host is
// given the same time, for the same reason.
constexpr std::chrono::seconds kToolkitStartLimit{10};
// An autostart entry runs at sign-in in no order against the panel, so the notification area
// may come up some seconds after the service. With a display but no tray host yet, the icon
// waits this long for one before the start fails; a desktop without any notification area
// then still hears so within the half minute.
constexpr std::chrono::seconds kTrayHostWait{30};
// A message box waits for the user, but not for ever: a display that stops answering without
// closing its connection never tells the toolkit that it is gone. After this long the box is
// closed and its text goes to standard error, as it does without a display.
constexpr std::chrono::minutes kMessageBoxLimit{15};
constexpr const char* kBackend = "x11";

// The tray's start failure for each: without a display there is simply no tray.
std::string_view start_failure_text(gtk::ToolkitStartFailure failure) {
  switch (failure) {
    case gtk::ToolkitStartFailure::no_thread:
      return kRegisterFailed;
    case gtk::ToolkitStartFailure::no_answer:
      return kTrayInitializationFailed;
    case gtk::ToolkitStartFailure::no_display:
      return kTrayUnavailable;
  }
  return kTrayInitializationFailed;
}

// Set once the display connection is gone; the toolkit thread then never returns to GTK.
std::atomic<bool> g_display_lost{false};

gtk::ToolkitThread& toolkit_thread();

// The toolkit's own handler ends the whole process when the display goes away (the desktop
// session ending before its signal arrives); the service must drain and stop instead.
int on_display_io_error(Display*) { return 0; }

void on_display_lost(Display*, void*) {
  if (g_display_lost.exchange(true)) return;
  gtk::display_lost();
  // A message box whose dialog was never opened waits for this too.
  toolkit_thread().notify_waiters();
  // Every further call into the toolkit would fail again: this thread stays here until the
  // process ends, and stop_tray no longer waits for it.
  for (;;) ::pause();
}

// Once per process, on the toolkit thread.
bool initialise_toolkit() {
  // The notification area is an X11 facility (XEmbed), also under XWayland. The toolkit must
  // not change the process locale: the service formats and parses numbers in the C locale.
  gdk_set_allowed_backends(kBackend);
  gtk_disable_setlocale();
  // Before the toolkit's start, which takes the windows' class from it: every window of either
  // executable, the icon's and the menus' included, carries the one application name.
  g_set_prgname(gtk::kApplicationName);
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) {
    XSetIOErrorHandler(on_display_io_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_display_lost, nullptr);
    // Windows of other clients vanish under the toolkit's requests: a panel that quits takes
    // the icon's window with it, and the requests already sent for that window fail. The
    // toolkit ends the whole process on an X error that no trap catches; this trap is never
    // popped, so such errors are only recorded, while the toolkit's own nested traps work
    // as before.
    gdk_x11_display_error_trap_push(display);
  }
  // The theme is read when the first widget is styled; reading it now keeps it out of the
  // tray's start.
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
  (void)gtk_widget_get_style_context(probe);
  gtk_widget_destroy(probe);
  return true;
}

// One toolkit thread per process. It is started by the tray or by a message box and runs its
// main loop until the tray stops; the toolkit stays initialised for the life of the process.
gtk::ToolkitThread& toolkit_thread() {
  static gtk::ToolkitThread thread(std::string(kTrayThreadName), initialise_toolkit);
  return thread;
}

void write_to_standard_error(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

struct TrayHandle::Running {
  bool stopped = false;
};

TrayHandle::TrayHandle(std::shared_ptr<Running> running) : running_(std::move(running)) {}
TrayHandle::TrayHandle(TrayHandle&&) noexcept = default;
TrayHandle& TrayHandle::operator=(TrayHandle&& other) noexcept {
  if (this != &other) {
    stop_tray(*this);
    running_ = std::move(other.running_);
  }
  return *this;
}
TrayHandle::~TrayHandle() { stop_tray(*this); }

void stop_tray(TrayHandle& handle) {
  if (!handle.running_ || handle.running_->stopped) return;
  handle.running_->stopped = true;
  auto& thread = toolkit_thread();
  thread.post([] { gtk::destroy_tray(); });
  thread.stop_and_join([] { return g_display_lost.load(); });
}

void prepare_toolkit() { (void)toolkit_thread().ensure_started(std::chrono::milliseconds(0)); }

std::expected<TrayHandle, std::string> start_tray_thread(TrayStart start) {
  auto& thread = toolkit_thread();
  if (auto started = thread.ensure_started(kToolkitStartLimit); !started) {
    return std::unexpected(std::string(start_failure_text(started.error())));
  }
  // The toolkit side answers by itself once the host wait is over (kTrayUnavailable); this
  // side gives up only when even that answer does not come.
  const auto host_deadline = std::chrono::steady_clock::now() + kTrayHostWait;
  const auto answer_deadline = host_deadline + kToolkitStartLimit;
  auto report = std::make_shared<gtk::StartReport>();
  thread.post([start = std::move(start), report, host_deadline]() mutable {
    gtk::create_tray(std::move(start), report, host_deadline);
  });
  std::unique_lock lock(report->mutex);
  if (!report->changed.wait_until(lock, answer_deadline,
                                  [&] { return report->result.has_value(); })) {
    // The late thread learns of this when it reports and then removes its icon.
    report->abandoned = true;
    return std::unexpected(std::string(kTrayInitializationFailed));
  }
  auto result = std::move(*report->result);
  lock.unlock();
  if (!result) return std::unexpected(result.error());
  return TrayHandle(std::make_shared<TrayHandle::Running>());
}

void show_message_box(std::string_view text) {
  auto& thread = toolkit_thread();
  if (g_display_lost.load() || !thread.ensure_started(kToolkitStartLimit)) {
    write_to_standard_error(text);
    return;
  }
  auto closed = std::make_shared<std::atomic<bool>>(false);
  thread.post([text = std::string(text), closed, &thread] {
    gtk::open_message_box(text, [closed, &thread] {
      closed->store(true);
      thread.notify_waiters();
    });
  });
  const bool answered = thread.wait_until([&] { return closed->load() || g_display_lost.load(); },
                                          std::chrono::steady_clock::now() + kMessageBoxLimit);
  if (closed->load()) return;
  // Nobody can read the box: the text is not lost with it.
  if (!answered) thread.post([] { gtk::close_message_boxes(); });
  write_to_standard_error(text);
}

bool display_lost() { return g_display_lost.load(); }

bool gtk::StartReport::deliver(std::expected<void, std::string> outcome) {
  std::lock_guard lock(mutex);
  if (abandoned) return false;
  if (!result) result = std::move(outcome);
  changed.notify_all();
  return true;
}

bool gtk::StartReport::is_abandoned() {
  std::lock_guard lock(mutex);
  return abandoned;
}

}  // namespace pellucor::desktop
