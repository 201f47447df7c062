// The tray on a real X display: Xvfb with trayer as the notification area, the two executables
// started with the tray, driven with xdotool and read with xprop and xclip.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/model_commands.hpp"
#include "desktop/model_status.hpp"
#include "desktop/status_model.hpp"
#include "desktop/tray.hpp"
#include "screen.hpp"
#include "support/events.hpp"
#include "support/http.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "x_session.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The icon's title carries the tooltip's words.
constexpr const char* kIconPattern = "^Pellucor Ostrabine .+ (Ready|Engine active|Stopping)$";
constexpr const char* kReadyTitle = "Pellucor Ostrabine \u00B7 Ready";
constexpr const char* kTokenWindowPattern = "^Ostrabine connection token$";
constexpr const char* kMessageBoxPattern = "^Pellucor Ostrabine$";
// The class of every window of the two executables, their popup menus included.
constexpr const char* kWindowClass = "pellucor-ostrabine";
// A start without a tray host waits for one for half a minute before it fails: the runs that
// see that failure are given far longer.
constexpr auto kNoHostRunLimit = std::chrono::minutes(3);

// Records each argument it is given, one per line, in the file named by the environment.
constexpr std::string_view kOpenerStub =
    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$PELLUCOR_TEST_OPENED\"\n";

// Opens the engine "sf" over the WebSocket, waits for the file `proceed`, closes the engine and
// writes the file `closed`.
constexpr std::string_view kEngineClient = R"py(
import asyncio, json, os, sys, time, websockets
port, ticket, folder = sys.argv[1], sys.argv[2], sys.argv[3]
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/api/v1/socket" % port,
                                  origin="http://localhost:8788") as ws:
        await ws.send(json.dumps({"type": "authenticate", "ticket": ticket}))
        await ws.recv()
        await ws.send(json.dumps({"type": "open_engine", "request_id": "o", "engine_id": "sf"}))
        opened = json.loads(await ws.recv())
        deadline = time.time() + 120
        while not os.path.exists(os.path.join(folder, "proceed")) and time.time() < deadline:
            await asyncio.sleep(0.05)
        await ws.send(json.dumps({"type": "close_engine", "session_id": opened["session_id"]}))
        await ws.recv()
        open(os.path.join(folder, "closed"), "w").close()
asyncio.run(main())
)py";

// The one docked icon on `session`; fails the test unless exactly one comes and is docked.
std::string docked_icon(XSession& session) {
  std::vector<std::string> ids;
  const bool docked = wait_until([&] {
    ids = session.visible_windows(kIconPattern);
    return ids.size() == 1 && session.is_embedded(ids.front());
  });
  EXPECT_TRUE(docked) << ids.size() << " icons, none docked alone";
  return docked ? ids.front() : std::string();
}

// The lines in which the toolkit or one of its libraries complains ("Gtk-WARNING **",
// "Gdk-CRITICAL **", "GLib-GObject-WARNING **", ...).
std::vector<std::string> toolkit_complaints(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find("-WARNING **") != std::string::npos ||
        line.find("-CRITICAL **") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Busy processes on every processor for as long as the object lives (each also ends by itself
// after `limit`, should the test never get to stop it).
class BusyProcessors {
 public:
  explicit BusyProcessors(std::chrono::seconds limit = std::chrono::seconds(240)) {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      auto busy = BackgroundProcess::start({"/usr/bin/timeout", std::to_string(limit.count()),
                                            "/bin/sh", "-c", "while :; do :; done"});
      EXPECT_NE(busy, nullptr);
      if (busy) loops_.push_back(std::move(busy));
    }
  }

 private:
  std::vector<std::unique_ptr<BackgroundProcess>> loops_;
};

class TrayGuiTest : public TraySessionTest {
 protected:
  void SetUp() override {
    TraySessionTest::SetUp();
    if (!session_ready()) return;
    fs::create_directories(dir_ / "bin");
    write_file(dir_ / "bin" / "xdg-open", kOpenerStub);
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  }

  std::vector<EnvChange> environment() const {
    auto env = session_->environment();
    env.emplace_back("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
    env.emplace_back("PELLUCOR_TEST_OPENED", (dir_ / "opened.txt").string());
    env.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
    return env;
  }

  // A server serving with the tray on; a data directory of its own is made first.
  std::unique_ptr<RunningServer> start(const fs::path& exe, std::vector<EnvChange> extra = {},
                                       const std::function<void(nlohmann::json&)>& edit = {}) {
    data_ = dir_ / ("data-" + std::to_string(++starts_));
    if (!prepare_data_directory(data_, edit)) return nullptr;
    ServerOptions options;
    options.exe = exe;
    options.args = {"serve", "--data-dir", data_.string()};
    if (exe == server_exe()) options.args.push_back("--tray");
    options.env = environment();
    // A start may wait for the toolkit and for a tray host on a loaded machine.
    options.startup_timeout = kNoHostRunLimit;
    for (auto& change : extra) options.env.push_back(std::move(change));
    std::string error;
    auto server = RunningServer::start(std::move(options), &error);
    EXPECT_NE(server, nullptr) << error;
    return server;
  }

  // The one docked icon; fails the test when there is not exactly one.
  std::string icon() { return docked_icon(*session_); }

  // Opens the icon's menu and presses `keys` (the menu takes the keyboard while open).
  void use_menu(const std::vector<std::string>& keys) {
    const auto id = icon();
    ASSERT_FALSE(id.empty());
    // The menu of the last use is gone first, so that the one waited for below is the new one.
    ASSERT_TRUE(session_->wait_for_popup_menu(kWindowClass, false));
    ASSERT_EQ(
        session_->run("xdotool", {"mousemove", "--window", id, "4", "4", "click", "3"}).exit_code,
        0);
    // The menu grabs the pointer and the keyboard as it maps; a key pressed before that would
    // only leave it open.
    ASSERT_TRUE(session_->wait_for_popup_menu(kWindowClass));
    if (keys.empty()) return;
    std::vector<std::string> args = {"key", "--delay", "50"};
    args.insert(args.end(), keys.begin(), keys.end());
    ASSERT_EQ(session_->run("xdotool", args).exit_code, 0);
  }

  // Down presses to reach a menu item from the top (greyed update items are skipped).
  static std::vector<std::string> down_to(int position) {
    std::vector<std::string> keys(static_cast<std::size_t>(position), "Down");
    keys.push_back("Return");
    return keys;
  }

  static void expect_stopped_cleanly(RunningServer& server) {
    const auto ended = server.wait_for_exit();
    ASSERT_TRUE(ended.has_value()) << "the service did not stop";
    EXPECT_EQ(ended->exit_code, 0) << ended->err;
    const auto names = event_names(ended->out);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "stopped") << ended->out;
  }

  TempDir dir_{"desktop"};
  fs::path data_;
  int starts_ = 0;
};

TEST_F(TrayGuiTest, ConsoleServerDocksOneIconThatRedocksWithANewTrayHost) {
  auto server = start(server_exe());
  ASSERT_NE(server, nullptr);
  const auto id = icon();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(session_->window_title(id), kReadyTitle);
  // The console build opens no window at start.
  EXPECT_TRUE(session_->visible_windows(kStatusWindowPattern).empty());

  // A new tray host takes the icon again: exactly one, with the current words.
  ASSERT_TRUE(session_->start_tray_host());
  const auto again = icon();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(session_->window_title(again), kReadyTitle);

  // The token is in no window's title.
  EXPECT_TRUE(session_->visible_windows(server->owner_token()).empty());
  EXPECT_EQ(server->output().find(server->owner_token()), std::string::npos);
  auto stopped = server->stop(SIGTERM);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(event_names(stopped.out).back(), "stopped");
  EXPECT_TRUE(session_->wait_for_windows(kIconPattern, 0).empty());
}

TEST_F(TrayGuiTest, NormalStartsAndStopsOfBothBuildsPrintNoToolkitComplaint) {
  for (const auto& exe : {server_exe(), ostrabine_exe()}) {
    auto server = start(exe);
    ASSERT_NE(server, nullptr) << exe;
    ASSERT_FALSE(icon().empty()) << exe;
    if (exe == ostrabine_exe()) {
      EXPECT_EQ(session_->wait_for_windows(kStatusWindowPattern, 1).size(), 1u);
    }
    auto stopped = server->stop(SIGTERM);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(event_names(stopped.out).back(), "stopped");
    EXPECT_EQ(toolkit_complaints(stopped.err), std::vector<std::string>{}) << exe;
  }
}

TEST_F(TrayGuiTest, TooltipWordsFollowAnEngineSessionOverTheWebSocket) {
  auto server = start(server_exe(), {}, [](nlohmann::json& config) {
    config["engines"] = nlohmann::json::array(
        {{{"id", "sf"}, {"label", "Stockfish"}, {"executable", "/usr/games/stockfish"}}});
  });
  ASSERT_NE(server, nullptr);
  const auto id = icon();
  ASSERT_FALSE(id.empty());
  HttpRequest request;
  request.method = "POST";
  request.target = "/api/v1/tickets";
  request.headers = guarded_headers(server->owner_token());
  const auto ticket = http_request(server->port(), request);
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  write_file(dir_ / "client.py", kEngineClient);
  auto client = BackgroundProcess::start(
      {"/usr/bin/python3", (dir_ / "client.py").string(), std::to_string(server->port()),
       nlohmann::json::parse(ticket.body).at("ticket").get<std::string>(), dir_.path().string()});
  ASSERT_NE(client, nullptr);

  auto title_becomes = [&](const std::string& expected) {
    return wait_until([&] { return session_->window_title(id) == expected; });
  };
  EXPECT_TRUE(title_becomes(desktop::tray_tooltip_text("Engine active")));
  write_file(dir_ / "proceed", "");
  EXPECT_TRUE(wait_until([&] { return fs::exists(dir_ / "closed"); }));
  EXPECT_TRUE(title_becomes(kReadyTitle));
}

TEST_F(TrayGuiTest, MenuCopiesTheTokenOpensFoldersAndTheTokenWindowAndQuits) {
  auto server = start(server_exe());
  ASSERT_NE(server, nullptr);
  const auto token = server->owner_token();

  // "Copy connection token": the eighth item.
  use_menu(down_to(8));
  std::optional<std::string> copied;
  (void)wait_until([&] { return (copied = session_->clipboard()) == token; });
  EXPECT_EQ(copied, token);
  // Clipboard managers are told not to keep it.
  EXPECT_EQ(session_->clipboard("x-kde-passwordManagerHint"), "secret");

  // "Open Ostrabine data folder": the seventh item; the opener gets the folder as one argument.
  // The stub's shell makes the file before it writes the line: the wait is for a whole line.
  use_menu(down_to(7));
  const auto opened = dir_ / "opened.txt";
  std::string line;
  ASSERT_TRUE(wait_until([&] {
    line = fs::exists(opened) ? read_file(opened) : std::string();
    return line.ends_with('\n');
  })) << line;
  EXPECT_EQ(line, fs::canonical(data_).string() + "\n");

  // "Show connection token…" twice gives one window; Esc closes it.
  use_menu(down_to(9));
  auto windows = session_->wait_for_windows(kTokenWindowPattern, 1);
  ASSERT_EQ(windows.size(), 1u);
  use_menu(down_to(9));
  // The menu closes before its item runs, on the same turn of the tray's loop.
  ASSERT_TRUE(session_->wait_for_popup_menu(kWindowClass, false));
  windows = session_->wait_for_windows(kTokenWindowPattern, 1);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(session_->run("xdotool", {"windowfocus", "--sync", windows.front()}).exit_code, 0);
  EXPECT_EQ(session_->run("xdotool", {"key", "Escape"}).exit_code, 0);
  EXPECT_TRUE(session_->wait_for_windows(kTokenWindowPattern, 0).empty());

  // "Quit Ostrabine": the last item.
  use_menu({"Up", "Return"});
  expect_stopped_cleanly(*server);
  EXPECT_EQ(server->output().find(token), std::string::npos);
}

TEST_F(TrayGuiTest, CopyingTheTokenLeavesTheTooltipOnTheStatusWord) {
  // Each road has a service of its own, so that its token on the clipboard shows that its copy
  // ran: the words read then are the ones the copy left, with no pause to guess at.
  for (const bool from_token_window : {false, true}) {
    SCOPED_TRACE(from_token_window ? "token window's \"Copy token\"" : "menu's copy");
    auto server = start(server_exe());
    ASSERT_NE(server, nullptr);
    const auto id = icon();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_until([&] { return session_->window_title(id) == kReadyTitle; }));
    std::string window;
    if (from_token_window) {
      use_menu(down_to(9));
      const auto windows = session_->wait_for_windows(kTokenWindowPattern, 1);
      ASSERT_EQ(windows.size(), 1u);
      window = windows.front();
      // "Copy token", at its centre.
      ASSERT_EQ(
          session_->run("xdotool", {"mousemove", "--window", window, "204", "155", "click", "1"})
              .exit_code,
          0);
    } else {
      // "Copy connection token": the eighth item.
      use_menu(down_to(8));
    }
    std::optional<std::string> copied;
    (void)wait_until([&] { return (copied = session_->clipboard()) == server->owner_token(); });
    ASSERT_EQ(copied, server->owner_token());
    EXPECT_EQ(session_->window_title(id), kReadyTitle);
    if (!window.empty()) {
      // Nothing is drawn between "Copy token" and "Close".
      const auto shot = take_screenshot(*session_, window, dir_ / "token-after-copy.ppm");
      ASSERT_TRUE(shot.has_value());
      EXPECT_EQ(shot->count({278, 138, 490, 172}, desktop::palette::kTrayAccent), 0u);
    }
    auto stopped = server->stop(SIGTERM);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  }
}

TEST_F(TrayGuiTest, ShutdownRouteStopsTheServiceWhileTheMenuIsOpen) {
  auto server = start(server_exe());
  ASSERT_NE(server, nullptr);
  use_menu({});
  HttpRequest request;
  request.method = "POST";
  request.target = "/api/v1/shutdown";
  request.headers = guarded_headers(server->owner_token());
  const auto response = http_request(server->port(), request);
  EXPECT_EQ(response.status / 100, 2) << response.body;
  expect_stopped_cleanly(*server);
}

TEST_F(TrayGuiTest, WindowedBuildOpensItsStatusWindowAndStopsWhileAMessageBoxIsOpen) {
  // An autostart folder that cannot be made: ticking the sign-in box fails with a message box.
  write_file(dir_ / "not-a-folder", "");
  auto server = start(ostrabine_exe(), {{"XDG_CONFIG_HOME", (dir_ / "not-a-folder").string()}});
  ASSERT_NE(server, nullptr);
  ASSERT_FALSE(icon().empty());
  const auto status = session_->wait_for_windows(kStatusWindowPattern, 1);
  ASSERT_EQ(status.size(), 1u);
  // A click on the sign-in checkbox where the status model places it.
  const auto check =
      desktop::control_box(
          desktop::layout_status_window(desktop::kStatusWindowWidth, desktop::kStatusWindowHeight),
          28)
          .value();
  EXPECT_EQ(
      session_
          ->run("xdotool", {"mousemove", "--window", status.front(), std::to_string(check.left + 8),
                            std::to_string((check.top + check.bottom) / 2), "click", "1"})
          .exit_code,
      0);
  const auto box = session_->wait_for_windows(kMessageBoxPattern, 1);
  ASSERT_EQ(box.size(), 1u);

  auto stopped = server->stop(SIGTERM);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(event_names(stopped.out).back(), "stopped");
  EXPECT_TRUE(session_->wait_for_windows(kMessageBoxPattern, 0).empty());
}

TEST_F(TrayGuiTest, StartFailsWithoutATrayHostOrADisplay) {
  std::string error;
  auto bare = XSession::start(&error);
  ASSERT_NE(bare, nullptr) << error;
  ASSERT_TRUE(prepare_data_directory(dir_ / "data"));
  ASSERT_TRUE(prepare_data_directory(dir_ / "windowed"));
  const auto data = (dir_ / "data").string();

  // Without a tray host both builds wait for one before they fail; they wait side by side.
  ProcessOptions no_host;
  no_host.env = bare->environment();
  no_host.timeout = kNoHostRunLimit;
  std::optional<ProcessResult> windowed;
  std::thread runner([&] {
    windowed = run_process(ostrabine_exe(), {"serve", "--data-dir", (dir_ / "windowed").string()},
                           no_host);
  });
  const auto console = run_process(server_exe(), {"serve", "--tray", "--data-dir", data}, no_host);
  EXPECT_EQ(console.exit_code, 1) << console.err;
  const auto failed = find_event(console.out, "startup_failed");
  ASSERT_TRUE(failed.has_value()) << console.out;
  EXPECT_EQ(failed->fields["message"], desktop::kTrayUnavailable);

  // Without a display both builds fail at once, and the toolkit's start, tried once, says
  // nothing of its own; the windowed build's message goes to standard error instead of a box.
  ProcessOptions no_display;
  no_display.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  for (const auto& exe : {server_exe(), ostrabine_exe()}) {
    const auto headless = run_process(exe, {"serve", "--tray", "--data-dir", data}, no_display);
    EXPECT_EQ(headless.exit_code, 1) << exe;
    const auto headless_failed = find_event(headless.out, "startup_failed");
    ASSERT_TRUE(headless_failed.has_value()) << headless.out;
    EXPECT_EQ(headless_failed->fields["message"], desktop::kTrayUnavailable);
    EXPECT_EQ(toolkit_complaints(headless.err), std::vector<std::string>{}) << exe;
    if (exe == ostrabine_exe()) {
      EXPECT_NE(headless.err.find(desktop::kTrayUnavailable), std::string::npos) << headless.err;
    }
  }

  // The windowed build shows the failure in a message box, which the user closes.
  const auto box = bare->wait_for_windows(kMessageBoxPattern, 1, kNoHostRunLimit);
  if (box.size() == 1) {
    EXPECT_EQ(bare->run("xdotool", {"windowfocus", "--sync", box.front()}).exit_code, 0);
    EXPECT_EQ(bare->run("xdotool", {"key", "Return"}).exit_code, 0);
  }
  runner.join();
  EXPECT_EQ(box.size(), 1u);
  ASSERT_TRUE(windowed.has_value());
  EXPECT_EQ(windowed->exit_code, 1);
  const auto windowed_failed = find_event(windowed->out, "startup_failed");
  ASSERT_TRUE(windowed_failed.has_value()) << windowed->out;
  EXPECT_EQ(windowed_failed->fields["message"], desktop::kTrayUnavailable);
}

TEST_F(TrayGuiTest, BothBuildsStartAndDockWhileEveryProcessorIsBusy) {
  const BusyProcessors load;
  for (int round = 0; round < 2; ++round) {
    for (const auto& exe : {server_exe(), ostrabine_exe()}) {
      auto server = start(exe);
      ASSERT_NE(server, nullptr) << exe << " round " << round;
      const auto id = icon();
      ASSERT_FALSE(id.empty()) << exe << " round " << round;
      EXPECT_EQ(session_->window_title(id), kReadyTitle);
      auto stopped = server->stop(SIGTERM);
      EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
      EXPECT_TRUE(session_->wait_for_windows(kIconPattern, 0).empty());
    }
  }
}

TEST_F(TrayGuiTest, StartWaitsForATrayHostThatComesAfterTheService) {
  std::string error;
  auto own = XSession::start(&error);
  ASSERT_NE(own, nullptr) << error;
  ASSERT_TRUE(prepare_data_directory(dir_ / "data"));
  ServerOptions options;
  options.args = {"serve", "--tray", "--data-dir", (dir_ / "data").string()};
  options.env = own->environment();
  options.startup_timeout = kNoHostRunLimit;
  std::unique_ptr<RunningServer> server;
  std::thread starting([&] { server = RunningServer::start(std::move(options), &error); });
  // The panel of a desktop session comes up in no order against an autostart entry: here it
  // comes seconds after the service.
  std::this_thread::sleep_for(2500ms);
  const bool host = own->start_tray_host();
  starting.join();
  ASSERT_TRUE(host);
  ASSERT_NE(server, nullptr) << error;
  const auto id = docked_icon(*own);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(own->window_title(id), kReadyTitle);
  auto stopped = server->stop(SIGTERM);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(event_names(stopped.out).back(), "stopped");
}

TEST_F(TrayGuiTest, TokenWindowIsFramedInTheAccentColour) {
  auto server = start(server_exe());
  ASSERT_NE(server, nullptr);
  // "Show connection token…": the ninth item.
  use_menu(down_to(9));
  const auto windows = session_->wait_for_windows(kTokenWindowPattern, 1);
  ASSERT_EQ(windows.size(), 1u);

  constexpr int kWidth = desktop::kTokenWindowWidth, kHeight = desktop::kTokenWindowHeight;
  constexpr int kFrame = desktop::kTokenFrameWidth;
  const desktop::Box edges[] = {{0, 0, kWidth, kFrame},
                                {0, kHeight - kFrame, kWidth, kHeight},
                                {0, 0, kFrame, kHeight},
                                {kWidth - kFrame, 0, kWidth, kHeight}};
  auto framed = [&](const Picture& picture) {
    for (const auto& edge : edges) {
      const auto pixels = static_cast<std::size_t>(edge.width() * edge.height());
      if (picture.count(edge, desktop::palette::kTrayAccent) != pixels) return false;
    }
    return true;
  };
  // The window is drawn some time after it maps: its pictures are taken until one is framed.
  std::optional<Picture> picture;
  (void)wait_until([&] {
    picture = take_screenshot(*session_, windows.front(), dir_ / "token-window.ppm");
    return picture && picture->width == kWidth && picture->height == kHeight && framed(*picture);
  });
  ASSERT_TRUE(picture.has_value());
  ASSERT_EQ(picture->width, kWidth);
  ASSERT_EQ(picture->height, kHeight);
  EXPECT_TRUE(framed(*picture)) << "edge pixels not all RGB(223,185,115); see "
                                << (dir_ / "token-window.ppm").string();
  // The frame is one pixel wide: the ground begins right inside it, in every corner.
  for (const auto& [x, y] : {std::pair{kFrame, kFrame}, std::pair{kWidth - kFrame - 1, kFrame},
                             std::pair{kFrame, kHeight - kFrame - 1},
                             std::pair{kWidth - kFrame - 1, kHeight - kFrame - 1}}) {
    EXPECT_EQ(picture->at(x, y), desktop::palette::kTrayGround) << x << "," << y;
  }
}

TEST_F(TrayGuiTest, LosingTheDisplayEndsAnOpenMessageBoxAndKeepsItsText) {
  std::string error;
  auto own = XSession::start(&error);
  ASSERT_NE(own, nullptr) << error;
  // A start that fails at once: the windowed build shows why in a message box.
  ProcessOptions options;
  options.env = own->environment();
  std::optional<ProcessResult> ended;
  std::thread runner([&] {
    ended =
        run_process(ostrabine_exe(),
                    {"serve", "--config", (dir_ / "missing" / "config.json").string()}, options);
  });
  const auto box = own->wait_for_windows(kMessageBoxPattern, 1);
  EXPECT_EQ(box.size(), 1u);
  // The desktop session ends while the box waits for the user.
  own.reset();
  runner.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->timed_out);
  EXPECT_EQ(ended->exit_code, 1);
  EXPECT_TRUE(find_event(ended->out, "startup_failed").has_value()) << ended->out;
  EXPECT_NE(ended->err.find("Ostrabine could not start: "), std::string::npos) << ended->err;
}

TEST_F(TrayGuiTest, LosingTheDisplayStopsTheServiceInOrder) {
  std::string error;
  auto own = XSession::start(&error);
  ASSERT_NE(own, nullptr) << error;
  ASSERT_TRUE(own->start_tray_host());
  ASSERT_TRUE(prepare_data_directory(dir_ / "data"));
  ServerOptions options;
  options.args = {"serve", "--tray", "--data-dir", (dir_ / "data").string()};
  options.env = own->environment();
  auto server = RunningServer::start(std::move(options), &error);
  ASSERT_NE(server, nullptr) << error;
  // The desktop session ends: the display goes away before any signal arrives.
  own.reset();
  expect_stopped_cleanly(*server);
}

}  // namespace
}  // namespace pellucor::test
