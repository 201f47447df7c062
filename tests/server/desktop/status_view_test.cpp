// The status window's content on a real X display, driven through the service's API: the test
// build of the windowed program reports the texts its last drawing used (a JSON file), and the
// screenshots show that the pixels of those controls changed with them. Engine registrations,
// WebSocket sessions, an import, the update row, the backup folder set through the route, and
// selecting and copying the activity log with the mouse and the keyboard.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/model_commands.hpp"
#include "desktop/status_model.hpp"
#include "screen.hpp"
#include "support/http.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/websocket.hpp"
#include "x_session.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::Box;
using nlohmann::json;

constexpr const char* kStockfish = "/usr/games/stockfish";
const fs::path kTestData = fs::path(PELLUCOR_TEST_DATA);

std::string with_line_feeds(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

Box control(int id) {
  const auto layout =
      desktop::layout_status_window(desktop::kStatusWindowWidth, desktop::kStatusWindowHeight);
  return desktop::control_box(layout, id).value();
}

class StatusViewTest : public TraySessionTest {
 protected:
  void SetUp() override {
    TraySessionTest::SetUp();
    if (!session_ready()) return;
    engines_ = fs::canonical(dir_.path()) / "engines";
    fs::create_directories(engines_ / "sf");
    fs::copy_file(kStockfish, engines_ / "sf" / "stockfish");
    fs::permissions(engines_ / "sf" / "stockfish", fs::perms::owner_all);
  }

  // The test build of the windowed program, which opens its status window at start.
  void start(std::vector<EnvChange> extra = {}) {
    const auto data = dir_ / "data";
    ASSERT_TRUE(prepare_data_directory(data));
    ServerOptions options;
    options.exe = PELLUCOR_STATUSVIEW_EXE;
    options.args = {"serve", "--data-dir", data.string()};
    options.env = session_->environment();
    options.env.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
    options.env.emplace_back("PELLUCOR_ENGINE_DIRECTORY", engines_.string());
    options.env.emplace_back("PELLUCOR_TEST_STATUS_VIEW", view_file().string());
    for (auto& change : extra) options.env.push_back(std::move(change));
    // The start waits for the toolkit and the tray host, which a loaded machine makes slow.
    options.startup_timeout = kWaitDeadline;
    std::string error;
    server_ = RunningServer::start(std::move(options), &error);
    ASSERT_NE(server_, nullptr) << error;
    const auto ids = session_->wait_for_windows(kStatusWindowPattern, 1);
    ASSERT_EQ(ids.size(), 1u);
    window_ = ids.front();
    // The first drawing with the service's summary (the window starts with an empty one).
    ASSERT_TRUE(
        wait_view([](const json& v) { return !v["texts"]["103"].get<std::string>().empty(); }));
  }

  fs::path view_file() const { return dir_ / "view.json"; }

  // The last reported drawing, or null.
  json view() const {
    if (!fs::exists(view_file())) return nullptr;
    auto value = json::parse(read_file(view_file()), nullptr, false);
    return value.is_discarded() ? json(nullptr) : value;
  }

  // Polls the reported drawings until `done` holds (bounded; not a timing assertion).
  bool wait_view(const std::function<bool(const json&)>& done,
                 std::chrono::milliseconds limit = kWaitDeadline) {
    if (wait_until(
            [&] {
              const auto v = view();
              return v.is_object() && done(v);
            },
            limit, 20ms)) {
      return true;
    }
    ADD_FAILURE() << "last drawing: " << view().dump();
    return false;
  }

  std::string text(int id) const { return view()["texts"][std::to_string(id)].get<std::string>(); }

  // A drawing is reported while it is made and reaches the screen a little later: pictures are
  // taken until one shows `done`, and the last one is returned.
  Picture shot_when(const std::string& name, const std::function<bool(const Picture&)>& done) {
    Picture picture;
    const bool shown = wait_until(
        [&] {
          auto taken = take_screenshot(*session_, window_, dir_ / (name + ".ppm"));
          if (!taken) return false;
          picture = std::move(*taken);
          return done(picture);
        },
        kWaitDeadline, 100ms);
    EXPECT_TRUE(shown) << name << " never showed the expected drawing";
    return picture;
  }

  // A picture whose control `id` shows text in the text colour.
  Picture shot_with_text(const std::string& name, int id) {
    return shot_when(
        name, [id](const Picture& p) { return p.count(control(id), desktop::palette::kText) > 0; });
  }

  HttpResponse api(const std::string& method, const std::string& target,
                   const std::string& body = {}) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers = guarded_headers(server_->owner_token());
    if (method == "POST") {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body;
    }
    return http_request(server_->port(), request);
  }

  std::unique_ptr<WebSocketClient> open_session() {
    auto client = std::make_unique<WebSocketClient>();
    EXPECT_TRUE(client->connect(server_->port()));
    EXPECT_TRUE(client->authenticate(issue_socket_ticket(server_->port(), server_->owner_token())));
    return client;
  }

  void xdotool(const std::vector<std::string>& args) {
    const auto result = session_->run("xdotool", args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }

  void click(int x, int y) {
    xdotool({"mousemove", "--window", window_, std::to_string(x), std::to_string(y), "click", "1"});
  }

  TempDir dir_{"status-view"};
  fs::path engines_;
  std::unique_ptr<RunningServer> server_;
  std::string window_;
};

TEST_F(StatusViewTest, EngineCountFollowsARegistrationThroughTheApi) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_view([](const json& v) { return v["texts"]["104"] == "0"; }));
  const auto before = shot_with_text("engines-before", 104);

  const auto started = api("POST", "/api/v1/engine-registrations",
                           json{{"executable", (engines_ / "sf" / "stockfish").string()}}.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = json::parse(started.body).at("request");
  json outcome;
  (void)wait_until([&] {
    outcome = json::parse(api("GET", "/api/v1/engine-registrations/" + id).body, nullptr, false);
    return outcome.value("status", "") != "validating";
  });
  ASSERT_EQ(outcome.value("status", ""), "validated") << outcome.dump();
  const auto saved =
      api("POST", "/api/v1/engine-registrations/" + id + "/save", R"({"label":"Fish"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto saved_at = std::chrono::steady_clock::now();

  ASSERT_TRUE(wait_view([](const json& v) { return v["texts"]["104"] == "1"; }));
  const auto shown_after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - saved_at);
  RecordProperty("engine_count_shown_after_ms", std::to_string(shown_after.count()));
  // The API's own connections have closed again before the picture is taken.
  ASSERT_TRUE(wait_view([](const json& v) { return v["texts"]["102"] == "0"; }));
  const Box engines = control(104);
  const auto after = shot_when("engines-after", [&](const Picture& p) {
    return p.region(engines) != before.region(engines) &&
           p.count(engines, desktop::palette::kText) > 0;
  });
  EXPECT_NE(before.region(engines), after.region(engines));
  EXPECT_GT(after.count(engines, desktop::palette::kText), 0u);
  // Nothing else of the overview changed.
  EXPECT_EQ(before.region(control(102)), after.region(control(102)));
}

TEST_F(StatusViewTest, ConnectedClientsFollowWebSocketSessions) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_view([](const json& v) { return v["texts"]["102"] == "0"; }));
  const auto none = shot_with_text("clients-0", 102);
  {
    auto first = open_session();
    auto second = open_session();
    ASSERT_TRUE(wait_view([](const json& v) { return v["texts"]["102"] == "2"; }));
    const auto two = shot_when("clients-2", [&](const Picture& p) {
      return p.region(control(102)) != none.region(control(102)) &&
             p.count(control(102), desktop::palette::kText) > 0;
    });
    EXPECT_NE(none.region(control(102)), two.region(control(102)));
    EXPECT_GT(two.count(control(102), desktop::palette::kText), 0u);
    second->close();
    ASSERT_TRUE(wait_view([](const json& v) { return v["texts"]["102"] == "1"; }));
    first->close();
  }
  ASSERT_TRUE(wait_view([](const json& v) { return v["texts"]["102"] == "0"; }));
  const auto again = shot_when("clients-0-again", [&](const Picture& p) {
    return p.region(control(102)) == none.region(control(102));
  });
  EXPECT_EQ(none.region(control(102)), again.region(control(102)));
}

TEST_F(StatusViewTest, AnImportShowsItsStatusLinesInTheCardAndTheLog) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_view(
      [](const json& v) { return v["texts"]["107"].get<std::string>().starts_with("Idle"); }));
  const auto idle = shot_with_text("import-idle", 107);

  // Five games, dropped the way a copy finishes: written beside, then moved in whole.
  const std::string games = read_file(kTestData / "7z/src/games/flohr.pgn");
  std::size_t end = 0;
  for (int i = 0; i < 5; ++i) end = games.find("[Event ", end + 1);
  ASSERT_NE(end, std::string::npos);
  const auto data = dir_ / "data";
  write_file(data / ".games.pgn.part", games.substr(0, end));
  fs::rename(data / ".games.pgn.part", data / "Import" / "games.pgn");

  ASSERT_TRUE(wait_view([](const json& v) {
    const std::string log = v["texts"]["109"];
    return log.find("\r\nFile: games.pgn\r\n") != std::string::npos &&
           log.find("Complete") != std::string::npos;
  }));
  const auto v = view();
  const std::string card = v["texts"]["107"];
  const std::string log = v["texts"]["109"];
  EXPECT_FALSE(card.empty());
  // The card shows the first of the import's lines; the log shows all of them.
  EXPECT_NE(log.find("\r\n\r\n--  " + card + "\r\nFile: games.pgn\r\nRead 5 of 5 \u00B7 Saved "),
            std::string::npos)
      << log;
  const Box log_box{control(109).left, control(109).top, control(111).right, control(111).bottom};
  const auto done = shot_when("import-done", [&](const Picture& p) {
    return p.region(control(107)) != idle.region(control(107)) &&
           p.region(log_box) != idle.region(log_box);
  });
  EXPECT_NE(idle.region(control(107)), done.region(control(107)));
  EXPECT_NE(idle.region(log_box), done.region(log_box));
}

TEST_F(StatusViewTest, UpdatesRowShowsTheUpdateTextAndTheInstallButtonIsDisabled) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto status = json::parse(api("GET", "/api/v1/updates").body, nullptr, false);
  ASSERT_TRUE(status.is_object());
  const std::string message = status.value("message", "");
  // Without a message and without last-update.txt the row falls back to the build's sentence;
  // a build without an update channel says that sentence itself.
  const std::string expected = message.empty() ? std::string(desktop::kNoUpdateChannel) : message;
  if (status.value("state", "") == "not_configured") {
    EXPECT_EQ(expected, desktop::kNoUpdateChannel);
  }
  ASSERT_TRUE(wait_view([&](const json& v) { return v["texts"]["108"] == expected; }));
  // The log's update entry carries its fixed mark.
  EXPECT_EQ(status.value("state", ""), "not_configured");
  EXPECT_EQ(text(109).substr(text(109).rfind("\r\n\r\n")), "\r\n\r\n!!  " + expected);
  EXPECT_FALSE(status.value("can_install", true));
  EXPECT_FALSE(view()["install_enabled"].get<bool>());

  const auto picture = shot_when("updates", [](const Picture& p) {
    return p.count(control(108), desktop::palette::kText) > 0 &&
           p.count(control(24), desktop::palette::kSecondary) > 0;
  });
  EXPECT_GT(picture.count(control(108), desktop::palette::kText), 0u);
  // "Update and restart" is drawn in the disabled colour, "Check for updates…" is not.
  EXPECT_EQ(picture.count(control(24), desktop::palette::kText), 0u);
  EXPECT_GT(picture.count(control(24), desktop::palette::kSecondary), 0u);
  EXPECT_GT(picture.count(control(23), desktop::palette::kText), 0u);

  // "Check for updates…" runs the check, which ends where it began.
  const Box check = control(23);
  click((check.left + check.right) / 2, (check.top + check.bottom) / 2);
  json checked;
  ASSERT_TRUE(wait_until([&] {
    checked = json::parse(api("GET", "/api/v1/updates").body, nullptr, false);
    return checked.is_object() && checked.value("state", "") == "not_configured" &&
           checked.value("message", "") != message;
  }));
  const std::string after = checked.value("message", "");
  ASSERT_TRUE(wait_view([&](const json& v) { return v["texts"]["108"] == after; }));
  EXPECT_EQ(text(109).substr(text(109).rfind("\r\n\r\n")), "\r\n\r\n!!  " + after);
}

TEST_F(StatusViewTest, BackupFolderFromTheRouteEntersTheFieldOnlyWithoutFocus) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto save = [&](const fs::path& folder) {
    const auto answer =
        api("POST", "/api/v1/archive/backups/settings", json{{"folder", folder.string()}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body, nullptr, false).value("folder", "");
  };
  const auto base = fs::canonical(dir_.path());
  const std::string first = save(base / "first backups");
  ASSERT_FALSE(first.empty());
  // A new client count proves a refresh ran after the save.
  auto client = open_session();
  ASSERT_TRUE(wait_view([](const json& v) { return v["texts"]["102"] == "1"; }));
  EXPECT_EQ(view()["backup_field"], first);
  EXPECT_FALSE(view()["backup_field_focused"].get<bool>());

  // While the field has the focus, what the user typed stays through refreshes.
  const Box field = control(29);
  click((field.left + field.right) / 2, (field.top + field.bottom) / 2);
  xdotool({"key", "--delay", "30", "ctrl+a", "BackSpace"});
  xdotool({"type", "--delay", "10", "/typed/folder"});
  const std::string second = save(base / "second backups");
  client->close();
  ASSERT_TRUE(wait_view([](const json& v) { return v["texts"]["102"] == "0"; }));
  EXPECT_EQ(view()["backup_field"], "/typed/folder");
  EXPECT_TRUE(view()["backup_field_focused"].get<bool>());

  // Once the focus has gone, the next refresh shows the saved folder.
  click(250, 135);  // the overview card, outside every control
  client = open_session();
  ASSERT_TRUE(wait_view([](const json& v) { return v["texts"]["102"] == "1"; }));
  EXPECT_EQ(view()["backup_field"], second);
  EXPECT_FALSE(view()["backup_field_focused"].get<bool>());
  client->close();
}

// Two ways for the engines folder not to open: no opener on the PATH, or one that starts and
// then fails, as xdg-open does (status 3) on a desktop without a file manager.
struct FailingOpener {
  const char* name;
  std::optional<std::string_view> script;  // the `xdg-open` on the PATH, if any
};
void PrintTo(const FailingOpener& opener, std::ostream* out) { *out << opener.name; }

class OpenerFailureTest : public StatusViewTest,
                          public ::testing::WithParamInterface<FailingOpener> {};

TEST_P(OpenerFailureTest, AOneOffFailureReplacesTheSummaryUntilTheNextRefresh) {
  const auto bin = dir_ / "opener";
  fs::create_directories(bin);
  if (const auto script = GetParam().script) {
    write_file(bin / "xdg-open", *script);
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  ASSERT_NO_FATAL_FAILURE(start({{"PATH", bin.string()}}));
  ASSERT_TRUE(wait_view([](const json& v) { return v["texts"]["102"] == "0"; }));
  // A click is taken only by a button that the screen shows already.
  (void)shot_with_text("engines-button", 12);
  const Box engines = control(12);
  click((engines.left + engines.right) / 2, (engines.top + engines.bottom) / 2);

  // Every set of texts drawn, in order: the failure, then the summary again.
  const std::string failure(desktop::kOpenFailed);
  std::vector<json> drawn;
  std::size_t failed_at = 0, back_at = 0;
  (void)wait_until([&] {
    drawn.clear();
    std::istringstream lines(read_file(fs::path(view_file().string() + ".history")));
    for (std::string line; std::getline(lines, line);) drawn.push_back(json::parse(line));
    failed_at = back_at = 0;
    for (std::size_t j = 0; j < drawn.size(); ++j) {
      if (failed_at == 0 && drawn[j]["108"] == failure) failed_at = j;
      if (failed_at != 0 && j > failed_at && drawn[j]["102"] == "0") back_at = j;
    }
    return back_at != 0;
  });
  ASSERT_NE(failed_at, 0u) << drawn.size() << " drawings, the last: " << drawn.back().dump();
  ASSERT_NE(back_at, 0u) << drawn.back().dump();
  const auto& one_off = drawn[failed_at];
  EXPECT_TRUE(one_off["101"].get<std::string>().starts_with("\u25CF  " + failure + "  \u00B7  "))
      << one_off.dump();
  for (const char* id : {"102", "103", "104", "106", "107"}) EXPECT_EQ(one_off[id], "") << id;
  EXPECT_EQ(one_off["105"], " active sessions");
  EXPECT_EQ(one_off["109"], "ok  " + failure + " on \r\n\r\n--  \r\n\r\n!!  " + failure);
  EXPECT_EQ(drawn[back_at]["103"], server_->address());
}

INSTANTIATE_TEST_SUITE_P(Openers, OpenerFailureTest,
                         ::testing::Values(FailingOpener{"missing", std::nullopt},
                                           FailingOpener{"failing", "#!/bin/sh\nexit 3\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusViewTest, MouseSelectsTheLogAndTheKeysCopyIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto before = shot_with_text("log-unselected", 109);
  const auto activity = text(109);
  const Box log = control(109);
  EXPECT_EQ(before.count(log, desktop::palette::kSelectionGround), 0u);

  // From left of the first line's first character to below the last line: everything.
  xdotool({"mousemove",
           "--window",
           window_,
           std::to_string(log.left + 1),
           std::to_string(log.top + 6),
           "mousedown",
           "1",
           "sleep",
           "0.1",
           "mousemove",
           "--window",
           window_,
           std::to_string(log.left + 300),
           std::to_string(log.top + 40),
           "sleep",
           "0.1",
           "mousemove",
           "--window",
           window_,
           std::to_string(log.right - 20),
           std::to_string(log.bottom - 2),
           "sleep",
           "0.1",
           "mouseup",
           "1"});
  ASSERT_TRUE(wait_view([&](const json& v) {
    return v["log"]["focused"] == true &&
           v["log"]["selection"] == json::array({0, activity.size()});
  }));
  xdotool({"key", "ctrl+c"});
  std::optional<std::string> copied;
  (void)wait_until([&] { return (copied = session_->clipboard()) == with_line_feeds(activity); });
  EXPECT_EQ(copied, with_line_feeds(activity));
  EXPECT_GT(shot_when("log-all-selected",
                      [&](const Picture& p) {
                        return p.count(log, desktop::palette::kSelectionGround) > 0;
                      })
                .count(log, desktop::palette::kSelectionGround),
            0u);

  // The keyboard alone: to the start, then Shift+End selects the first line; Ctrl+Insert copies.
  const auto first_line = activity.substr(0, activity.find("\r\n"));
  xdotool({"key", "--delay", "30", "ctrl+Home", "shift+End", "ctrl+Insert"});
  (void)wait_until([&] { return (copied = session_->clipboard()) == first_line; });
  EXPECT_EQ(copied, first_line);
  EXPECT_EQ(view()["log"]["selection"], json::array({0, first_line.size()}));

  // A refresh with a new summary keeps the selection.
  auto client = open_session();
  ASSERT_TRUE(wait_view([](const json& v) { return v["texts"]["102"] == "1"; }));
  EXPECT_EQ(view()["log"]["selection"], json::array({0, first_line.size()}));
  client->close();
}

}  // namespace
}  // namespace pellucor::test
