// A private X session for the desktop tests: Xvfb on a display number it picks itself, the
// tray host trayer, and the X tools (xdotool, xprop, xclip) run against that display; and the
// fixture of the suites that share one such session with its tray host.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/wait.hpp"

namespace pellucor::test {

// A background child process, stopped (SIGTERM, then SIGKILL) when dropped.
class BackgroundProcess {
 public:
  // Starts `argv` (argv[0] looked up in PATH) with the environment changes; its output goes to
  // /dev/null. `keep_fd` stays open in the child.
  [[nodiscard]] static std::unique_ptr<BackgroundProcess> start(
      const std::vector<std::string>& argv, const std::vector<EnvChange>& env = {},
      int keep_fd = -1);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  void stop();

 private:
  BackgroundProcess() = default;
  pid_t pid_ = -1;
};

class XSession {
 public:
  // Whether Xvfb can be run here at all.
  [[nodiscard]] static bool available();
  // Starts Xvfb with one screen of `screen` ("width x height x depth"); nullptr (with the
  // reason) when it does not come up.
  [[nodiscard]] static std::unique_ptr<XSession> start(std::string* error,
                                                       const std::string& screen = "1280x1024x24");
  ~XSession();

  [[nodiscard]] const std::string& display() const { return display_; }
  // {"DISPLAY", ":N"} plus the removal of a Wayland display.
  [[nodiscard]] std::vector<EnvChange> environment() const;

  // Starts (or restarts) the tray host and waits until it owns the tray selection.
  [[nodiscard]] bool start_tray_host();
  void stop_tray_host();

  // Runs an X tool against this display.
  [[nodiscard]] ProcessResult run(const std::string& tool, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ids of the viewable windows whose name matches the regular expression.
  [[nodiscard]] std::vector<std::string> visible_windows(const std::string& name_pattern);
  // Polls until `count` viewable windows match, for at most `timeout`; the last list.
  [[nodiscard]] std::vector<std::string> wait_for_windows(
      const std::string& name_pattern, std::size_t count,
      std::chrono::milliseconds timeout = kWaitDeadline);
  // Waits until a popup menu of `class_name` is mapped (it takes the pointer and the keyboard
  // as it maps), or with `shown` false until none is; whether that came within `timeout`.
  [[nodiscard]] bool wait_for_popup_menu(const std::string& class_name, bool shown = true,
                                         std::chrono::milliseconds timeout = kWaitDeadline);
  // Whether the window's parent is another client's window (a tray host's socket) rather than
  // the root window.
  [[nodiscard]] bool is_embedded(const std::string& id);
  // The UTF-8 window title (_NET_WM_NAME) of a window.
  [[nodiscard]] std::string window_title(const std::string& id);
  // The clipboard's content for a target, or nullopt when nothing offers it.
  [[nodiscard]] std::optional<std::string> clipboard(const std::string& target = "UTF8_STRING");

 private:
  XSession() = default;
  std::unique_ptr<BackgroundProcess> server_;
  std::unique_ptr<BackgroundProcess> tray_host_;
  std::string display_;
};

// A test suite that shares one X session with its tray host up. SetUp skips where Xvfb or the X
// tools are missing and fails where the session did not come up; a derived SetUp calls it first
// and goes on only when `session_ready()`.
class TraySessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  [[nodiscard]] static bool session_ready() { return !IsSkipped() && !HasFatalFailure(); }

  static XSession* session_;
};

}  // namespace pellucor::test
