// The desktop tests' X session: Xvfb, trayer and the X tools.
#include "x_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace pellucor::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kTrayer = "/usr/bin/trayer";

std::string tool_path(const std::string& tool) { return "/usr/bin/" + tool; }

}  // namespace

// Builds the child's environment and argument arrays before fork, so the child only redirects,
// closes and execs. The path in argv[0] is passed to execve as is.
std::unique_ptr<BackgroundProcess> BackgroundProcess::start(const std::vector<std::string>& argv,
                                                            const std::vector<EnvChange>& env,
                                                            int keep_fd) {
  // Built before fork: the child only calls async-signal-safe functions.
  std::vector<std::string> environment;
  // Drops each inherited variable whose name appears in `env`. Only changes with a value are added
  // back, so a nullopt removes the variable: with DISPLAY=:0 inherited and {DISPLAY ":3"},
  // {WAYLAND_DISPLAY nullopt}, the child gets DISPLAY=:3 and no WAYLAND_DISPLAY.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& change : env) replaced = replaced || change.first == name;
    if (!replaced) environment.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (value) environment.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The arguments are copied because execve needs non-const char pointers. These pointers, and
  // those in envp, point into `args` and `environment`, so both must stay alive until the exec.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Standard input, output and error go to /dev/null. Descriptors 3 to 1023 are closed except
    // `keep_fd`, which is how the write end of Xvfb's -displayfd pipe survives. The child then
    // gets its own process group.
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) ::close(fd);
    }
    ::setpgid(0, 0);
    ::execve(arg_pointers[0], arg_pointers.data(), envp.data());
    ::_exit(127);
  }
  auto process = std::unique_ptr<BackgroundProcess>(new BackgroundProcess());
  process->pid_ = pid;
  return process;
}

// Gives the child about 3 seconds (300 polls of 10 ms) to exit after SIGTERM, then kills it and
// reaps it. Setting pid_ to -1 makes later calls, including the destructor's, do nothing.
void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool XSession::available() {
  return ::access(kXvfb, X_OK) == 0 && ::access(kTrayer, X_OK) == 0 &&
         ::access("/usr/bin/xdotool", X_OK) == 0 && ::access("/usr/bin/xclip", X_OK) == 0 &&
         ::access("/usr/bin/xprop", X_OK) == 0;
}

// The parent closes its own copy of the pipe's write end. That way a read returns end of file once
// Xvfb exits or closes it without writing a number.
std::unique_ptr<XSession> XSession::start(std::string* error, const std::string& screen) {
  int fds[2];
  if (::pipe(fds) != 0) {
    if (error) *error = "pipe failed";
    return nullptr;
  }
  auto session = std::unique_ptr<XSession>(new XSession());
  // -displayfd: Xvfb picks a free display number and writes it once it accepts clients.
  session->server_ =
      BackgroundProcess::start({kXvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                "-nolisten", "tcp", "-noreset"},
                               {}, fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd watch{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
  // Reads one byte at a time until a newline, end of file or kWaitDeadline. The 100 ms poll keeps
  // the deadline checked while Xvfb is silent. For example, "7\n" gives the display ":7".
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&watch, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  // On failure the session is dropped here, and its destructor stops any Xvfb that did start.
  if (number.empty() || !session->server_) {
    if (error) *error = "Xvfb did not start";
    return nullptr;
  }
  session->display_ = ":" + number;
  return session;
}

// The tray host is a client of this display, so it is stopped before the X server.
XSession::~XSession() {
  stop_tray_host();
  if (server_) server_->stop();
}

std::vector<EnvChange> XSession::environment() const {
  return {{"DISPLAY", display_}, {"WAYLAND_DISPLAY", std::nullopt}};
}

// Stops any earlier host first, so a restart never leaves two hosts running.
bool XSession::start_tray_host() {
  stop_tray_host();
  // At the bottom edge: without a window manager every window opens at the top-left corner,
  // where it would cover the icon that the tests click.
  tray_host_ = BackgroundProcess::start(
      {kTrayer, "--edge", "bottom", "--align", "left", "--widthtype", "request", "--height", "32",
       "--SetDockType", "false", "--SetPartialStrut", "false"},
      environment());
  if (!tray_host_) return false;
  // The tray selection of screen 0 has an owner once the host is ready.
  return wait_until(
      [&] {
        // Readiness is judged by xdotool finding a window of class name trayer, polled every 20
        // ms.
        const auto owner = run("xdotool", {"search", "--classname", "trayer"});
        return owner.exit_code == 0 && !owner.out.empty();
      },
      kWaitDeadline, 20ms);
}

void XSession::stop_tray_host() {
  if (tray_host_) tray_host_->stop();
  tray_host_.reset();
}

ProcessResult XSession::run(const std::string& tool, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.env = environment();
  options.timeout = timeout;
  // The tool is run from /usr/bin with this session's DISPLAY set and WAYLAND_DISPLAY removed.
  return run_process(tool_path(tool), args, options);
}

std::vector<std::string> XSession::visible_windows(const std::string& name_pattern) {
  // Takes one id per non-empty output line. A search that finds nothing, or fails, yields an empty
  // list.
  const auto found = run("xdotool", {"search", "--onlyvisible", "--name", name_pattern});
  std::vector<std::string> ids;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::vector<std::string> XSession::wait_for_windows(const std::string& name_pattern,
                                                    std::size_t count,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ids = visible_windows(name_pattern);
  // Polls every 50 ms. The last list is returned even when its size never reached `count`, so the
  // caller must check the size.
  while (ids.size() != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    ids = visible_windows(name_pattern);
  }
  return ids;
}

bool XSession::wait_for_popup_menu(const std::string& class_name, bool shown,
                                   std::chrono::milliseconds timeout) {
  // True when any visible window of the class has the popup-menu window type according to xprop.
  // Comparing the result with `shown` lets the same wait detect the menu disappearing.
  auto menu_shown = [&] {
    const auto found = run("xdotool", {"search", "--onlyvisible", "--classname", class_name});
    std::istringstream lines(found.out);
    for (std::string id; std::getline(lines, id);) {
      if (id.empty()) continue;
      const auto type = run("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"});
      if (type.out.find("_NET_WM_WINDOW_TYPE_POPUP_MENU") != std::string::npos) return true;
    }
    return false;
  };
  return wait_until([&] { return menu_shown() == shown; }, timeout);
}

bool XSession::is_embedded(const std::string& id) {
  const auto tree = run("xwininfo", {"-id", id, "-tree"});
  // Returns the text after `label` up to the next space or newline. For example, "Parent window
  // id: 0x400005 (has no name)" gives "0x400005", and a missing label gives an empty string.
  auto value_after = [&](std::string_view label) {
    const auto at = tree.out.find(label);
    if (at == std::string::npos) return std::string();
    const auto start = at + label.size();
    const auto end = tree.out.find_first_of(" \n", start);
    return tree.out.substr(start, end - start);
  };
  const auto root = value_after("Root window id: ");
  const auto parent = value_after("Parent window id: ");
  // Embedded means xwininfo succeeded and the parent differs from the root. For example, parent
  // 0x400005 under root 0x1a3 counts as embedded.
  return tree.exit_code == 0 && !parent.empty() && parent != root;
}

std::string XSession::window_title(const std::string& id) {
  const auto result = run("xprop", {"-id", id, "-notype", "_NET_WM_NAME"});
  // _NET_WM_NAME = "text"
  const auto open = result.out.find('"');
  const auto close = result.out.rfind('"');
  if (open == std::string::npos || close <= open) return {};
  return result.out.substr(open + 1, close - open - 1);
}

std::optional<std::string> XSession::clipboard(const std::string& target) {
  const auto result = run("xclip", {"-o", "-selection", "clipboard", "-t", target});
  // A non-zero exit from xclip, as when no client offers the target, is reported as nullopt.
  if (result.exit_code != 0) return std::nullopt;
  return result.out;
}

// Shared by every test of the suite. It is created in SetUpTestSuite and deleted in
// TearDownTestSuite.
XSession* TraySessionTest::session_ = nullptr;

void TraySessionTest::SetUpTestSuite() {
  if (!XSession::available()) return;
  std::string error;
  session_ = XSession::start(&error).release();
  // A session whose tray host does not come up is discarded. SetUp then fails each test instead of
  // running it against a display without a tray.
  if (session_ != nullptr && !session_->start_tray_host()) {
    delete session_;
    session_ = nullptr;
  }
}

void TraySessionTest::TearDownTestSuite() {
  delete session_;
  session_ = nullptr;
}

void TraySessionTest::SetUp() {
  // The skip is checked first, so a machine without the tools skips rather than failing on the
  // null session.
  if (!XSession::available()) GTEST_SKIP() << "Xvfb, trayer or the X tools are not installed";
  ASSERT_NE(session_, nullptr) << "the X session did not start";
}

}  // namespace pellucor::test
