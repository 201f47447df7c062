// Inside the GTK library only: the toolkit thread's entry points for the tray's user interface.
// Every function here runs on the thread "ostrabine-tray" and nowhere else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/tray_services.hpp"

namespace pellucor::desktop::gtk {

// The program name of every window of either executable (their class, as the desktop sees it).
inline constexpr const char* kApplicationName = "pellucor-ostrabine";

// The start result, handed from the toolkit thread to `start_tray_thread`. A start that was
// given up (no answer in time) is marked abandoned; the toolkit side then removes what it made
// as soon as it learns of it.
struct StartReport {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::expected<void, std::string>> result;
  bool abandoned = false;

  // Stores the first result; false when the start was already given up.
  bool deliver(std::expected<void, std::string> outcome);
  [[nodiscard]] bool is_abandoned();
};

// Makes the icon and its timer; reports once the icon is embedded (a tray host may appear
// meanwhile), or the failure (kTrayUnavailable) when `deadline` passes without one.
void create_tray(TrayStart start, std::shared_ptr<StartReport> report,
                 std::chrono::steady_clock::time_point deadline);
// Closes an open menu, every message box and window, and removes the icon and the timer.
void destroy_tray();
// A modal information box without an owner; `closed` runs once it is gone (answered or closed
// by `destroy_tray` / `close_message_boxes`).
void open_message_box(const std::string& text, std::function<void()> closed);
void close_message_boxes();
// Called on the toolkit thread, from inside the display library, once the display connection
// is lost: asks the service to stop and fails a start still waiting for a tray host, without
// touching the toolkit again. (Whoever waits on a message box learns of the loss from the
// toolkit thread.)
void display_lost();

}  // namespace pellucor::desktop::gtk
