// The status window on a real X display: screenshots sampled at the status model's
// coordinates, the minimum size read from WM_NORMAL_HINTS, and clicks at the model's
// rectangles that reach the intended commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/status_model.hpp"
#include "screen.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "x_session.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::Box;
using desktop::Rgb;

constexpr const char* kStatusIconPattern = "^Pellucor Ostrabine .+ (Ready|Engine active|Stopping)$";

std::string describe(std::optional<Rgb> colour) {
  if (!colour) return "outside";
  std::ostringstream out;
  out << int(colour->r) << "," << int(colour->g) << "," << int(colour->b);
  return out.str();
}

class StatusGuiTest : public TraySessionTest {
 protected:
  // The windowed build, which opens its status window at start, on the suite's display or on
  // `display`.
  std::unique_ptr<RunningServer> start(XSession* display = nullptr) {
    const auto data = dir_ / "data";
    if (!prepare_data_directory(data)) return nullptr;
    ServerOptions options;
    options.exe = ostrabine_exe();
    options.args = {"serve", "--data-dir", data.string()};
    options.env = (display != nullptr ? display : session_)->environment();
    options.env.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
    // The start waits for the toolkit and the tray host, which a loaded machine makes slow.
    options.startup_timeout = kWaitDeadline;
    std::string error;
    auto server = RunningServer::start(std::move(options), &error);
    EXPECT_NE(server, nullptr) << error;
    return server;
  }

  std::string status_window() {
    const auto ids = session_->wait_for_windows(kStatusWindowPattern, 1);
    EXPECT_EQ(ids.size(), 1u);
    return ids.size() == 1 ? ids.front() : std::string();
  }

  std::optional<Picture> screenshot(const std::string& id, const std::string& name,
                                    XSession* display = nullptr) {
    return take_screenshot(display != nullptr ? *display : *session_, id, dir_ / (name + ".ppm"));
  }

  void click(const std::string& id, int x, int y, XSession* display = nullptr) {
    EXPECT_EQ((display != nullptr ? display : session_)
                  ->run("xdotool", {"mousemove", "--window", id, std::to_string(x),
                                    std::to_string(y), "click", "1"})
                  .exit_code,
              0);
  }

  // Samples the sidebar, the overview card, the "Open Pellucor" button and the activity card
  // where the model puts them, waiting for the window to be drawn at that size.
  void expect_colours(const std::string& id, int width, int height) {
    const auto layout = desktop::layout_status_window(width, height);
    const auto open = desktop::control_box(layout, 11).value();
    struct Sample {
      int x, y;
      Rgb expected;
      const char* what;
    } samples[] = {
        {100, 500, desktop::palette::kSidebar, "sidebar"},
        {211, 10, desktop::palette::kBorder, "sidebar edge"},
        {250, 135, desktop::palette::kCard, "overview card"},
        {open.left + 8, (open.top + open.bottom) / 2, desktop::palette::kAccent, "Open Pellucor"},
        {247, height - 84, desktop::palette::kActivity, "activity card"},
        {width - 10, 100, desktop::palette::kGround, "window ground"},
    };
    std::optional<Picture> picture;
    (void)wait_until(
        [&] {
          picture =
              screenshot(id, "status-" + std::to_string(width) + "x" + std::to_string(height));
          return picture && picture->width == width && picture->height == height &&
                 picture->at(open.left + 8, (open.top + open.bottom) / 2) ==
                     desktop::palette::kAccent;
        },
        kWaitDeadline, 100ms);
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->width, width);
    ASSERT_EQ(picture->height, height);
    for (const auto& sample : samples) {
      EXPECT_EQ(describe(picture->at(sample.x, sample.y)), describe(sample.expected))
          << sample.what << " at " << sample.x << "," << sample.y;
    }
  }

  TempDir dir_{"status"};
};

TEST_F(StatusGuiTest, DrawsThePaletteAtTheModelsRectanglesAtBothSizes) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  const auto id = status_window();
  ASSERT_FALSE(id.empty());
  const auto hints = session_->run("xprop", {"-id", id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.out.find("minimum size: 940 by 650"), std::string::npos) << hints.out;
  expect_colours(id, desktop::kStatusWindowWidth, desktop::kStatusWindowHeight);
  const auto smallest = session_->run(
      "xdotool", {"windowsize", "--sync", id, std::to_string(desktop::kStatusMinWidth),
                  std::to_string(desktop::kStatusMinHeight)});
  ASSERT_EQ(smallest.exit_code, 0);
  expect_colours(id, desktop::kStatusMinWidth, desktop::kStatusMinHeight);
}

// The geometry of a window as xdotool reports it: X, Y, WIDTH and HEIGHT.
std::optional<desktop::Box> window_box(XSession& session, const std::string& id) {
  const auto shell = session.run("xdotool", {"getwindowgeometry", "--shell", id});
  int values[4] = {-1, -1, -1, -1};
  std::istringstream lines(shell.out);
  for (std::string line; std::getline(lines, line);) {
    const char* keys[] = {"X=", "Y=", "WIDTH=", "HEIGHT="};
    for (int i = 0; i < 4; ++i) {
      if (line.starts_with(keys[i])) values[i] = std::stoi(line.substr(std::strlen(keys[i])));
    }
  }
  for (const int value : values) {
    if (value < 0) return std::nullopt;
  }
  return desktop::Box{values[0], values[1], values[0] + values[2], values[1] + values[3]};
}

TEST_F(StatusGuiTest, FitsA1366By768ScreenWithEveryButtonAndTheWholeUpdateTextInView) {
  std::string error;
  auto laptop = XSession::start(&error, "1366x768x24");
  ASSERT_NE(laptop, nullptr) << error;
  ASSERT_TRUE(laptop->start_tray_host());
  auto server = start(laptop.get());
  ASSERT_NE(server, nullptr);
  const auto ids = laptop->wait_for_windows(kStatusWindowPattern, 1);
  ASSERT_EQ(ids.size(), 1u);
  const auto& id = ids.front();

  // The window opens inside the screen, with room left for a title bar, and may not be made
  // taller than a screen of 768 pixels with a panel can hold.
  const auto expected = desktop::status_window_size(1366, 768);
  std::optional<desktop::Box> placed;
  ASSERT_TRUE(wait_until([&] {
    placed = window_box(*laptop, id);
    return placed && placed->width() == expected.width && placed->height() == expected.height;
  })) << (placed ? std::to_string(placed->width()) + "x" + std::to_string(placed->height()) : "");
  EXPECT_GE(placed->left, 0);
  EXPECT_GE(placed->top, 0);
  EXPECT_LE(placed->right, 1366);
  EXPECT_LE(placed->bottom + desktop::kFrameAllowanceHeight, 768);
  const auto hints = laptop->run("xprop", {"-id", id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.out.find("minimum size: " + std::to_string(desktop::kStatusMinWidth) + " by " +
                           std::to_string(desktop::kStatusMinHeight)),
            std::string::npos)
      << hints.out;

  // Every button is drawn where the model places it at this size: its text, and the outline of
  // the rounded ones.
  const auto layout = desktop::layout_status_window(expected.width, expected.height);
  const auto box = [&](int control) { return desktop::control_box(layout, control).value(); };
  auto buttons_drawn = [&](const Picture& p) {
    for (const int control : {10, 22, 27, 30}) {
      if (p.count(box(control), desktop::palette::kOutline) == 0) return false;
    }
    for (const int control : {12, 13, 25, 26, 16, 23, 10, 22, 27, 30}) {
      if (p.count(box(control), desktop::palette::kText) == 0) return false;
    }
    return p.count(box(11), desktop::palette::kAccent) > 0;  // "Open Pellucor"
  };
  std::optional<Picture> picture;
  EXPECT_TRUE(wait_until([&] {
    picture = screenshot(id, "laptop", laptop.get());
    return picture && buttons_drawn(*picture);
  })) << "see " + (dir_ / "laptop.ppm").string();

  // After "Check for updates…" the row's longer text goes on over a second line instead of
  // ending in an ellipsis.
  const auto check = box(23);
  click(id, (check.left + check.right) / 2, (check.top + check.bottom) / 2, laptop.get());
  const auto row = box(108);
  const desktop::Box second_line{row.left, row.top + 17, row.right, row.top + 32};
  EXPECT_TRUE(wait_until([&] {
    picture = screenshot(id, "laptop-checked", laptop.get());
    return picture && picture->count(second_line, desktop::palette::kText) > 0;
  })) << "see " + (dir_ / "laptop-checked.ppm").string();
}

TEST_F(StatusGuiTest, ClicksAtTheModelsRectanglesCopyTheAddressAndToggleSignIn) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  const auto id = status_window();
  ASSERT_FALSE(id.empty());
  const auto layout =
      desktop::layout_status_window(desktop::kStatusWindowWidth, desktop::kStatusWindowHeight);
  const auto copy = desktop::control_box(layout, 27).value();
  click(id, (copy.left + copy.right) / 2, (copy.top + copy.bottom) / 2);
  std::optional<std::string> copied;
  (void)wait_until(
      [&] { return (copied = session_->clipboard()) == "http://" + server->address(); },
      kWaitDeadline, 100ms);
  EXPECT_EQ(copied, "http://" + server->address());

  const auto entry = dir_ / "config" / "autostart" / "pellucor-ostrabine.desktop";
  const auto check = desktop::control_box(layout, 28).value();
  click(id, check.left + 8, (check.top + check.bottom) / 2);
  EXPECT_TRUE(wait_until([&] { return fs::exists(entry); }));
  std::this_thread::sleep_for(300ms);  // a second click is not a double click
  click(id, check.left + 8, (check.top + check.bottom) / 2);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(entry); }));
}

TEST_F(StatusGuiTest, SaveFolderWritesTheBackupFolderIntoTheConfiguration) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  const auto id = status_window();
  ASSERT_FALSE(id.empty());
  const auto folder = fs::canonical(dir_.path()) / "my backups";
  const auto layout =
      desktop::layout_status_window(desktop::kStatusWindowWidth, desktop::kStatusWindowHeight);
  const auto field = desktop::control_box(layout, 29).value();
  click(id, (field.left + field.right) / 2, (field.top + field.bottom) / 2);
  ASSERT_EQ(session_->run("xdotool", {"key", "--delay", "30", "ctrl+a", "BackSpace"}).exit_code, 0);
  ASSERT_EQ(session_->run("xdotool", {"type", "--delay", "10", folder.string()}).exit_code, 0);
  const auto save = desktop::control_box(layout, 30).value();
  click(id, (save.left + save.right) / 2, (save.top + save.bottom) / 2);

  const auto config = dir_ / "data" / "config.json";
  std::string saved;
  (void)wait_until([&] {
    const auto value = nlohmann::json::parse(read_file(config), nullptr, false);
    // The configuration written at init holds the key as null until the save replaces it.
    if (!value.is_object() || !value.contains("backup_directory") ||
        !value["backup_directory"].is_string()) {
      return false;
    }
    saved = value["backup_directory"].get<std::string>();
    return true;
  });
  EXPECT_EQ(saved, folder.string());
  EXPECT_TRUE(fs::is_directory(folder));
  // The confirmation is a message box; closing it leaves the service running.
  EXPECT_FALSE(session_->wait_for_windows("^Pellucor Ostrabine$", 1).empty());
}

}  // namespace
}  // namespace pellucor::test
