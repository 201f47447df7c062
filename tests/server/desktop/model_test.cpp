// The tray's decisions without a desktop: status words and tooltip, the menu, what each command
// does, the browser address, the folders, the opener's limits and the token window's states.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/model_commands.hpp"
#include "desktop/model_status.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::desktop {
namespace {

// A snapshot with four engine slots, `available` of them free.
StatusSnapshot snapshot_of(bool stopping, std::uint64_t available,
                           const char* import_label = nullptr) {
  // Only the stopping flag, the free slot count, a limit of four processes and, when one is given,
  // the import label are set; every other field keeps its default.
  StatusSnapshot snapshot;
  snapshot.stopping = stopping;
  snapshot.engine_slots_available = available;
  snapshot.max_processes = 4;
  if (import_label != nullptr) snapshot.import_label = import_label;
  return snapshot;
}

// Stopping outranks everything. Otherwise fewer free slots than max_processes means an engine
// runs, and only with every slot free does an import label replace "Ready". With 0 of 4 free and
// an import running the word is "Engine active", and 5 free of 4 still reads as idle.
TEST(DesktopModelTest, StatusWordFollowsStoppingThenEnginesThenImports) {
  struct Case {
    bool stopping;
    std::uint64_t available;
    const char* import_label;  // nullptr: no import runs
    const char* word;
  };
  const Case cases[] = {
      {false, 4, nullptr, "Ready"},
      {false, 3, nullptr, "Engine active"},
      {false, 4, "Importing games", "Importing games"},
      {false, 0, "Importing games", "Engine active"},
      {true, 0, "Importing games", "Stopping"},
      // More permits than the limit is no activity.
      {false, 5, nullptr, "Ready"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_status_text(snapshot_of(c.stopping, c.available, c.import_label)), c.word);
  }
}

// The tooltip is the fixed application name, a middle dot and the word, and its length is counted
// in UTF-16 units, not bytes.
TEST(DesktopModelTest, TooltipCarriesTheWordAndIsCutAt127Utf16Units) {
  EXPECT_EQ(tray_tooltip_text("Ready"), "Pellucor Ostrabine \u00B7 Ready");
  EXPECT_EQ(tray_tooltip_text("Engine active"), "Pellucor Ostrabine \u00B7 Engine active");
  EXPECT_EQ(tray_tooltip_text("Stopping"), "Pellucor Ostrabine \u00B7 Stopping");

  // The prefix is 21 units; a character above U+FFFF needs two units and is never split.
  const std::string prefix = "Pellucor Ostrabine \u00B7 ";
  // 200 x's are cut to the 106 that fit after the 21-unit prefix, which gives 127 units.
  const std::string long_word(200, 'x');
  EXPECT_EQ(tray_tooltip_text(long_word), prefix + std::string(106, 'x'));
  std::string clefs;
  for (int i = 0; i < 60; ++i) clefs += "\U0001D11E";
  const auto cut = tray_tooltip_text(std::string(5, 'y') + clefs);
  // 21 + 5 = 26 units, then 50 clefs (100 units) make 126; the next would need 128.
  std::string expected = prefix + std::string(5, 'y');
  for (int i = 0; i < 50; ++i) expected += "\U0001D11E";
  EXPECT_EQ(cut, expected);
}

// The numbers are CommandId values in menu order, and 0 marks a separator: four groups split by
// three separators, with quit alone at the end. Only the check item (23) and the install item (24)
// follow the two flags; every other item is always enabled.
TEST(DesktopModelTest, MenuHasTheItemsInOrderWithUpdatesFollowingTheirState) {
  const std::vector<int> order = {10, 11, 0, 12, 13, 25, 26, 14, 0, 15, 16, 23, 24, 0, 17};
  for (const bool can_check : {false, true}) {
    for (const bool can_install : {false, true}) {
      const auto entries = tray_menu_entries(can_check, can_install);
      ASSERT_EQ(entries.size(), order.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == 0) {
          EXPECT_TRUE(entries[i].separator) << i;
          continue;
        }
        EXPECT_FALSE(entries[i].separator);
        EXPECT_EQ(static_cast<int>(entries[i].id), order[i]);
        // Each entry's label comes from menu_label for its id, so the menu and the label table
        // agree.
        EXPECT_EQ(entries[i].label, menu_label(entries[i].id));
        bool enabled = true;
        if (order[i] == 23) enabled = can_check;
        if (order[i] == 24) enabled = can_install;
        EXPECT_EQ(entries[i].enabled, enabled) << order[i];
      }
    }
  }
  EXPECT_EQ(menu_label(CommandId::show_status), "Ostrabine status\u2026");
  EXPECT_EQ(menu_label(CommandId::show_token), "Show connection token\u2026");
  EXPECT_EQ(menu_label(CommandId::quit), "Quit Ostrabine");
  // The reveal toggle belongs to the token window, not to the menu, so it has no menu label.
  EXPECT_EQ(menu_label(CommandId::toggle_reveal), "");
}

// plan_command maps a raw integer id to an action and, for opening commands, a target: folders are
// joined under the data directory, and the browser target comes from the allowed origins. Ids that
// are no command, such as 0, 2, 18, 29 and 100, give Action::none with an empty target.
TEST(DesktopModelTest, EveryCommandIdHasItsAction) {
  CommandContext context;
  context.data_directory = "/data";
  context.allowed_origins = {"http://127.0.0.1:8788"};
  struct Case {
    int id;
    Action action;
    std::string target;
  };
  const std::vector<Case> cases = {
      {10, Action::refresh_status, ""},
      {11, Action::open_browser, "http://127.0.0.1:8788/play/"},
      {12, Action::open_folder, "/data/engines"},
      {13, Action::open_folder, "/data/archive"},
      {14, Action::open_folder, "/data"},
      {15, Action::copy_token, ""},
      {16, Action::open_token_window, ""},
      {17, Action::request_shutdown, ""},
      {20, Action::toggle_token_reveal, ""},
      {21, Action::close_token_window, ""},
      {22, Action::close_status_window, ""},
      {23, Action::start_update_check, ""},
      {24, Action::start_update_install, ""},
      {25, Action::open_folder, "/data/Import"},
      {26, Action::open_folder, "/data/Reports"},
      {27, Action::copy_address, ""},
      {28, Action::toggle_startup_entry, ""},
      {30, Action::save_backup_folder, ""},
      // Nothing chosen in the menu, Esc's id and ids that are no command.
      {0, Action::none, ""},
      {2, Action::none, ""},
      {18, Action::none, ""},
      {29, Action::none, ""},
      {100, Action::none, ""},
  };
  for (const auto& c : cases) {
    const auto plan = plan_command(c.id, context);
    EXPECT_EQ(plan.action, c.action) << c.id;
    EXPECT_EQ(plan.target, c.target) << c.id;
  }
}

TEST(DesktopModelTest, BrowserAddressPrefersLoopbackThenLocalhostThenHttps) {
  struct Case {
    std::vector<std::string> origins;
    std::string address;
  };
  const std::vector<Case> cases = {
      {{"https://app.pellucor.com", "http://localhost:8788", "http://127.0.0.1:8788"},
       "http://127.0.0.1:8788/play/"},
      {{"http://localhost:8788", "http://127.0.0.1:8788"}, "http://127.0.0.1:8788/play/"},
      {{"https://example.org", "http://localhost:9000/"}, "http://localhost:9000/play/"},
      {{"https://chess.example.org//"}, "https://chess.example.org/play/"},
      // No port after the loopback prefix, or nothing usable: the maker's application.
      {{"http://127.0.0.1"}, "https://app.pellucor.com/play/"},
      {{"http://example.org:80"}, "https://app.pellucor.com/play/"},
      {{}, "https://app.pellucor.com/play/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_address(c.origins), c.address);
  }
}

// The archive folder is the parent of an absolute archive path; a relative path, or none at all,
// falls back to the data directory's archive folder. A set engine_directory_variable replaces
// data/engines, and a command that opens no folder yields nullopt.
TEST(DesktopModelTest, FolderCommandsOpenTheirFolders) {
  CommandContext context;
  context.data_directory = "/home/u/data";
  context.archive = std::filesystem::path("/srv/games/archive.sqlite3");
  EXPECT_EQ(command_folder(CommandId::open_archive, context), "/srv/games");
  EXPECT_EQ(command_folder(CommandId::open_engines, context), "/home/u/data/engines");
  context.engine_directory_variable = "/opt/engines";
  EXPECT_EQ(command_folder(CommandId::open_engines, context), "/opt/engines");
  context.archive = std::nullopt;
  EXPECT_EQ(command_folder(CommandId::open_archive, context), "/home/u/data/archive");
  context.archive = std::filesystem::path("archive.sqlite3");
  EXPECT_EQ(command_folder(CommandId::open_archive, context), "/home/u/data/archive");
  EXPECT_EQ(command_folder(CommandId::open_data, context), "/home/u/data");
  EXPECT_EQ(command_folder(CommandId::open_import, context), "/home/u/data/Import");
  EXPECT_EQ(command_folder(CommandId::open_reports, context), "/home/u/data/Reports");
  EXPECT_EQ(command_folder(CommandId::copy_token, context), std::nullopt);
}

// may_open_folder accepts existing folders, also through a symlink, and refuses files, missing
// paths and an empty path.
TEST(DesktopModelTest, TheOpenerGetsOnlyFoldersAndLocalOrSecureAddresses) {
  test::TempDir dir("desktop");
  std::filesystem::create_directories(dir / "folder");
  test::write_file(dir / "file.sh", "#!/bin/sh\n");
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link");
  EXPECT_TRUE(may_open_folder(dir / "folder"));
  EXPECT_TRUE(may_open_folder(dir / "link"));
  EXPECT_FALSE(may_open_folder(dir / "file.sh"));
  EXPECT_FALSE(may_open_folder(dir / "missing"));
  EXPECT_FALSE(may_open_folder(""));

  for (const auto* address : {"http://127.0.0.1:8788/play/", "http://localhost:8788/play/",
                              "https://app.pellucor.com/play/"}) {
    EXPECT_TRUE(may_open_address(address)) << address;
  }
  for (const auto* address : {"http://example.org/", "file:///etc/passwd", "/usr/bin/xterm",
                              "http://127.0.0.1:", "https://", "javascript:alert(1)", ""}) {
    EXPECT_FALSE(may_open_address(address)) << address;
  }
  EXPECT_EQ(copied_address_text("[::1]:8790"), "http://[::1]:8790");
}

// While the window is closed the field is empty. When it opens, the field shows a 96-byte
// placeholder with a Reveal button, and a toggle shows the token itself with Hide.
TEST(DesktopModelTest, TokenWindowOpensHiddenRevealsAndForgetsOnClose) {
  const std::string token(64, 'a');
  TokenWindowModel window;
  EXPECT_FALSE(window.is_open());
  EXPECT_EQ(window.field(token).text, "");

  // open returns true only when it actually opens the window; a second call returns false and
  // keeps the current reveal state.
  EXPECT_TRUE(window.open());
  const auto hidden = window.field(token);
  EXPECT_EQ(hidden.text, masked_placeholder());
  EXPECT_TRUE(hidden.masked);
  EXPECT_EQ(hidden.button_label, "Reveal");
  EXPECT_EQ(masked_placeholder().size(), 32u * 3);

  window.toggle_reveal();
  const auto shown = window.field(token);
  EXPECT_EQ(shown.text, token);
  EXPECT_FALSE(shown.masked);
  EXPECT_EQ(shown.button_label, "Hide");

  // Opening again only raises the window, which stays as it was.
  EXPECT_FALSE(window.open());
  EXPECT_TRUE(window.revealed());

  window.toggle_reveal();
  EXPECT_EQ(window.field(token).text, masked_placeholder());

  // Closed while revealed, the next window starts hidden.
  window.toggle_reveal();
  // Closing drops the reveal, so the next window opens masked.
  window.close();
  EXPECT_FALSE(window.is_open());
  EXPECT_EQ(window.field(token).text, "");
  EXPECT_TRUE(window.open());
  EXPECT_FALSE(window.revealed());
  EXPECT_EQ(window.field(token).text, masked_placeholder());

  // Toggling with no window changes nothing.
  window.close();
  // A toggle while the window is closed leaves revealed false.
  window.toggle_reveal();
  EXPECT_FALSE(window.revealed());
}

}  // namespace
}  // namespace pellucor::desktop
