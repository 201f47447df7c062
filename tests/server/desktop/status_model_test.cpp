// The status window's model: layout for several window sizes, palette and button looks, the
// status record and the texts shown for it, the file sources, and the activity log's scroll
// strip.
#include "desktop/status_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace pellucor::desktop {
namespace {

using test::write_file;

// One expected placement: the window size, the control id, and its box as left, top, right,
// bottom.
struct LayoutCase {
  int width, height;
  int id;
  Box expected;
};

TEST(StatusLayout, PlacesControlsForSeveralSizes) {
  // The pairs show the anchoring: control 11 moves 100 pixels left when the width drops from 1040
  // to 940, and the log's bottom edge follows the height at height - 24 (796, 696, 626).
  const LayoutCase cases[] = {
      {1040, 820, 11, {842, 16, 1012, 60}},
      {1040, 820, 30, {897, 449, 1002, 479}},
      {1040, 820, 109, {257, 526, 981, 796}},
      {1040, 820, 111, {986, 526, 998, 796}},
      {1040, 820, 22, {110, 770, 200, 808}},
      {1040, 820, 102, {254, 129, 427, 172}},
      {1040, 820, 104, {827, 122, 1000, 165}},
      {1040, 720, 10, {12, 670, 102, 708}},
      {1040, 720, 109, {257, 526, 981, 696}},
      {940, 650, 11, {742, 16, 912, 60}},
      {940, 650, 10, {12, 600, 102, 638}},
      {940, 650, 109, {257, 526, 881, 626}},
      {940, 650, 29, {402, 449, 783, 479}},
      // Below the minimum C stays 620: the right-hand controls keep inside the cards.
      {924, 760, 30, {781, 449, 886, 479}},
      {500, 600, 109, {257, 526, 831, 576}},
  };
  // Each case lays out the whole window and looks up one control; the ASSERT stops before the
  // dereference when the id is absent.
  for (const auto& c : cases) {
    const auto layout = layout_status_window(c.width, c.height);
    const auto box = control_box(layout, c.id);
    ASSERT_TRUE(box.has_value()) << c.id;
    EXPECT_EQ(*box, c.expected) << c.width << "x" << c.height << " id " << c.id;
  }
}

// Relies on the order of the paint items: index 4 is the service card with an accent pen, and
// index 3 ends 28 pixels in from the right edge at 924.
TEST(StatusLayout, ServiceCardAndCardEdgeAt924) {
  const auto items = paint_status_window(924, 760);
  ASSERT_GE(items.size(), 5u);
  EXPECT_EQ(items[4].box, (Box{429, 118, 709, 218}));
  EXPECT_EQ(items[4].pen, palette::kAccent);
  EXPECT_EQ(items[3].box.right, 896);
}

// Boxes are half-open, so boxes that only touch do not overlap: {0,0,10,10} and {10,0,20,10} give
// 10 < 10, which is false.
bool overlap(const Box& a, const Box& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// At each size, the layout has one entry per status control, and every entry must lie inside the
// window, apart from every other entry, and be found by hit-testing at its centre.
TEST(StatusLayout, FromTheSmallestSizeUpEveryControlIsInsideAndApart) {
  for (const auto& [w, h] :
       {std::pair{kStatusMinWidth, kStatusMinHeight}, std::pair{1040, 720},
        std::pair{kStatusWindowWidth, kStatusWindowHeight}, std::pair{1600, 1000}}) {
    const auto layout = layout_status_window(w, h);
    EXPECT_EQ(layout.size(), status_controls().size());
    for (const auto& placed : layout) {
      EXPECT_TRUE(placed.box.left >= 0 && placed.box.top >= 0 && placed.box.right <= w &&
                  placed.box.bottom <= h)
          << w << "x" << h << " id " << placed.id << " leaves the window";
      for (const auto& other : layout) {
        // Entries are skipped by address, not by id, so two entries sharing an id would still be
        // checked against each other.
        if (&other != &placed) {
          EXPECT_FALSE(overlap(placed.box, other.box))
              << w << "x" << h << ": " << placed.id << " and " << other.id;
        }
      }
      // Hit-testing finds each control at its centre.
      const int x = (placed.box.left + placed.box.right) / 2;
      // The centre uses integer division: a box from 842 to 1012 is hit at 927.
      const int y = (placed.box.top + placed.box.bottom) / 2;
      EXPECT_EQ(control_at(layout, x, y), placed.id) << w << "x" << h << " id " << placed.id;
    }
    // At the smallest size the log still shows several lines.
    EXPECT_GE(control_box(layout, 109)->height(), 100) << w << "x" << h;
    // The activity card ends inside the window, below the log.
    const auto items = paint_status_window(w, h);
    // Takes the last paint item to be the activity card.
    EXPECT_LE(items.back().box.bottom, h);
    EXPECT_GE(items.back().box.bottom, control_box(layout, 109)->bottom);
  }
}

// The cases agree with a width of at most 1040 and at least 940 that leaves 16 pixels of the work
// area, and a height of at most 820 and at least 650 that leaves 48 pixels: for example, 736 gives
// 688, and 600 gives 650.
TEST(StatusLayout, OpeningSizeFitsTheWorkAreaWithItsFrame) {
  struct Case {
    int work_width, work_height;
    WindowSize expected;
  } cases[] = {
      {1920, 1080, {1040, 820}},
      {1366, 768, {1040, 720}},
      // Below a 32-pixel panel, and a 1280 x 800 screen.
      {1366, 736, {1040, 688}},
      {1280, 800, {1040, 752}},
      // Never below the smallest size.
      {1024, 600, {1008, 650}},
      {800, 480, {940, 650}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_window_size(c.work_width, c.work_height), c.expected)
        << c.work_width << "x" << c.work_height;
  }
}

// The designated initialisers set the button's state flags, and status_control_colors covers the
// controls that are not owner-drawn buttons.
TEST(StatusPalette, ButtonLooksAndControlColours) {
  using namespace palette;
  EXPECT_EQ(owner_button_look(110, {}).face, kSelected);
  EXPECT_TRUE(owner_button_look(110, {}).accent_bar);
  EXPECT_EQ(owner_button_look(12, {}).face, kSidebar);
  // Pressing a sidebar item gives it the selected face that control 110 shows unpressed.
  EXPECT_EQ(owner_button_look(12, {.pressed = true}).face, kSelected);
  EXPECT_TRUE(owner_button_look(12, {}).folder_mark);
  EXPECT_EQ(owner_button_look(12, {}).text_indent, 14);
  EXPECT_EQ(owner_button_look(11, {}).face, kAccent);
  EXPECT_EQ(owner_button_look(11, {}).outline, kAccent);
  EXPECT_EQ(owner_button_look(11, {}).text, kGround);
  // Disabling changes only the text colour, to the secondary one, for both 11 and 24.
  EXPECT_EQ(owner_button_look(11, {.disabled = true}).text, kSecondary);
  EXPECT_EQ(owner_button_look(24, {.disabled = true}).text, kSecondary);
  EXPECT_EQ(owner_button_look(24, {}).text, kText);
  EXPECT_EQ(owner_button_look(27, {}).outline, kOutline);
  EXPECT_EQ(owner_button_look(27, {}).face, kGround);
  // "Refresh" and "Close" are rounded buttons on the sidebar's colour.
  EXPECT_EQ(owner_button_look(10, {}).outline, kOutline);
  EXPECT_EQ(owner_button_look(10, {}).ground, kSidebar);
  EXPECT_EQ(owner_button_look(22, {}).face, kSidebar);
  EXPECT_TRUE(owner_button_look(22, {}).centred);
  EXPECT_TRUE(owner_button_look(10, {.focused = true}).focus_rectangle);
  EXPECT_EQ(status_control_colors(103).text, kAccent);
  EXPECT_EQ(status_control_colors(104).background, kCard);
  EXPECT_EQ(status_control_colors(109).background, kActivity);
  EXPECT_EQ(status_control_colors(101).text, kStatusLine);
  EXPECT_EQ(status_control_colors(29).background, kGround);
}

// The figures fill the address, 2 clients, 1 session, 3 engines, the data folder, and a two-line
// import text, with no indexing wait; status_texts shows them back in that order.
StatusRecord summary(std::string update) {
  StatusRecord record;
  record.headline = "Ready";
  record.service = ServiceFigures{
      "127.0.0.1:8790", 2, 1, 3, "/home/a/data", "Idle\r\nLast run: 4 games", std::nullopt};
  record.update = std::move(update);
  record.version = "0.1.8";
  return record;
}

// The activity log is three entries separated by a blank line, each with a mark: "ok" for the
// headline and address, "--" for the import text, and "!!" for the update note, which falls back
// to kNoUpdateChannel when empty.
TEST(StatusTexts, CardsAndLogAreViewsOfTheRecord) {
  const auto texts = status_texts(summary({}));
  EXPECT_EQ(texts.status_line, "\u25CF  Ready  \u00B7  Version 0.1.8");
  EXPECT_EQ(texts.clients, "2");
  EXPECT_EQ(texts.address, "127.0.0.1:8790");
  EXPECT_EQ(texts.engines, "3");
  EXPECT_EQ(texts.sessions, "1 active sessions");
  EXPECT_EQ(texts.data_folder, "/home/a/data");
  // The card shows the import's first line, the log all of them.
  EXPECT_EQ(texts.imports, "Idle");
  EXPECT_EQ(texts.updates, std::string(kNoUpdateChannel));
  EXPECT_EQ(texts.activity,
            "ok  Ready on 127.0.0.1:8790\r\n\r\n--  Idle\r\nLast run: 4 games"
            "\r\n\r\n!!  " +
                std::string(kNoUpdateChannel));
  // Only the version changes, and only the status line shows it.
  auto running = summary({});
  running.version = "2.0.0";
  EXPECT_EQ(status_texts(running).status_line, "\u25CF  Ready  \u00B7  Version 2.0.0");
}

// Each entry of the log keeps its mark whatever it says: a build's normal update state, a report
// of an update and a refusal alike.
TEST(StatusTexts, TheUpdateEntryIsAlwaysMarkedWithTheSameSign) {
  // The checked note starts with the no-channel text, so it tests a note that extends the default
  // rather than replaces it.
  const std::string no_channel(kNoUpdateChannel);
  const std::string checked = no_channel + " Ostrabine has not been changed.";
  const std::string refused = "Update checking is unavailable or already running.";
  struct Case {
    std::string update;
    std::string row;  // the Updates row
  } cases[] = {
      {"", no_channel},
      {checked, checked},
      {"Updated to 0.1.8", "Updated to 0.1.8"},
      {refused, refused},
  };
  for (const auto& c : cases) {
    // Labels any failure with the row under test.
    SCOPED_TRACE(c.row);
    const auto texts = status_texts(summary(c.update));
    EXPECT_EQ(texts.updates, c.row);
    EXPECT_EQ(texts.activity,
              "ok  Ready on 127.0.0.1:8790\r\n\r\n--  Idle\r\nLast run: 4 games"
              "\r\n\r\n!!  " +
                  c.row);
  }
}

// While the explorer's indexing waits for disk space, the log says so below the imports, with what
// is free and what must be; the cards stay as they are.
TEST(StatusTexts, TheLogSaysWhileIndexingWaitsForDiskSpace) {
  // Each wait holds the free bytes and the bytes needed to resume, in decimal units: the free
  // figure is rounded down (140.6 MB gives 140) and the resume figure up (279.2 MB gives 280, and
  // 37.41 GB gives 37.5), with gigabytes from 1,000,000,000 bytes on.
  struct Case {
    IndexingWait wait;
    std::string entry;
  } cases[] = {
      {{140'600'000, 279'200'000},
       "Explorer indexing waits for disk space: 140 MB free, resumes at 280 MB (room kept for "
       "imports and backups)"},
      {{0, 1'000'000'000},
       "Explorer indexing waits for disk space: 0 MB free, resumes at 1.0 GB (room kept for "
       "imports and backups)"},
      {{12'345'000'000, 37'410'000'001},
       "Explorer indexing waits for disk space: 12.3 GB free, resumes at 37.5 GB (room kept for "
       "imports and backups)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto record = summary({});
    // summary always sets service, so the arrow reaches a value.
    record.service->indexing_wait = c.wait;
    const auto texts = status_texts(record);
    // The disk entry joins the import text with a single line break, so it stays inside the second
    // entry.
    EXPECT_EQ(texts.activity,
              "ok  Ready on 127.0.0.1:8790\r\n\r\n--  Idle\r\nLast run: 4 games\r\n" +
                  c.entry + "\r\n\r\n!!  " + std::string(kNoUpdateChannel));
    EXPECT_EQ(texts.imports, "Idle");
    // A new reading of the disk is a new record, which the window draws again.
    EXPECT_NE(record, summary({}));
  }
}

// A one-off record carries the message as both headline and update and has no service figures, so
// the cards are empty, while fixed suffixes such as " active sessions" and " on " remain.
TEST(StatusTexts, AOneOffFailureEmptiesTheCards) {
  const auto record = one_off_status("Could not copy address.", "0.1.8");
  const auto texts = status_texts(record);
  EXPECT_EQ(texts.status_line, "\u25CF  Could not copy address.  \u00B7  Version 0.1.8");
  EXPECT_EQ(texts.updates, "Could not copy address.");
  EXPECT_EQ(texts.clients, "");
  EXPECT_EQ(texts.address, "");
  EXPECT_EQ(texts.sessions, " active sessions");
  EXPECT_EQ(texts.activity,
            "ok  Could not copy address. on \r\n\r\n--  \r\n\r\n!!  Could not copy address.");
  // The window redraws only for a record that differs from the one it shows.
  EXPECT_EQ(record, one_off_status("Could not copy address.", "0.1.8"));
  EXPECT_NE(record, summary({}));
  // A default record with an empty headline still reads "Ready" in the status line.
  StatusRecord empty;
  empty.version = "0.1.8";
  EXPECT_EQ(status_texts(empty).status_line, "\u25CF  Ready  \u00B7  Version 0.1.8");
}

// The result is the first value minus the second when the second is smaller, and 0 otherwise, so
// (16, 20) gives 0 instead of a wrapped unsigned value.
TEST(StatusSummary, SlotsInUseNeverNegative) {
  EXPECT_EQ(slots_in_use(16, 16), 0u);
  EXPECT_EQ(slots_in_use(16, 20), 0u);
  EXPECT_EQ(slots_in_use(16, 13), 3u);
}

// Only a root object whose "engines" is an array gives a count; a non-array value, a non-object
// root, invalid JSON, a missing file, or a file padded past 70,000 bytes all give the fallback of
// 7.
TEST(StatusSources, EngineCountFromDiskWithFallback) {
  test::TempDir dir;
  const auto config = dir.path() / "config.json";
  struct Case {
    std::optional<std::string> bytes;
    std::uint64_t expected;
  } cases[] = {
      {R"({"engines":[{"id":"a"},{"id":"b"}]})", 2},
      {R"({"engines":{}})", 7},
      {R"([1,2])", 7},
      {"{not json", 7},
      {std::nullopt, 7},
      {R"({"engines":[1],"pad":")" + std::string(70000, 'x') + "\"}", 7},
  };
  for (const auto& c : cases) {
    // The file is removed before each case, so the missing-file case sees no bytes left from the
    // case before.
    std::filesystem::remove(config);
    if (c.bytes) write_file(config, *c.bytes);
    EXPECT_EQ(count_configured_engines(config, 7), c.expected);
  }
}

// A non-empty message wins; an empty one falls back to last-update.txt, which is ignored when it
// holds an invalid byte or exceeds 65,536 bytes, while exactly 65,536 bytes is accepted.
TEST(StatusSources, UpdateNoteIsTheMessageThenTheLastUpdateReport) {
  test::TempDir dir;
  const std::string none;
  EXPECT_EQ(choose_update_note(none, dir.path()), none);
  write_file(dir.path() / "last-update.txt", "Updated to 0.1.8");
  EXPECT_EQ(choose_update_note(none, dir.path()), "Updated to 0.1.8");
  const std::string refused = "Check for an available update first.";
  EXPECT_EQ(choose_update_note(refused, dir.path()), refused);
  write_file(dir.path() / "last-update.txt", "bad \xff");
  EXPECT_EQ(choose_update_note(none, dir.path()), none);
  write_file(dir.path() / "last-update.txt", std::string(65537, 'a'));
  EXPECT_EQ(choose_update_note(none, dir.path()), none);
  write_file(dir.path() / "last-update.txt", std::string(65536, 'a'));
  EXPECT_EQ(choose_update_note(none, dir.path()).size(), 65536u);
}

// Lines "0" to "count - 1" joined by CRLF with no trailing break; a count of 0 gives an empty
// text.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? "\r\n" : "") + std::to_string(i);
  return text;
}

TEST(ActivityStrip, ThumbNeverShorterThan24) {
  EXPECT_EQ(strip_geometry({10000, 20, 0}, 300).thumb_length, 24);
  EXPECT_EQ(strip_geometry({10000, 20, 9980}, 300).thumb_top, 276);
  EXPECT_EQ(strip_geometry({40, 20, 0}, 300).thumb_length, 150);
  EXPECT_EQ(strip_geometry({40, 20, 10}, 300).thumb_top, 75);
  // The thumb is never longer than the strip, so it gets 10 pixels here.
  EXPECT_EQ(strip_geometry({10000, 20, 0}, 10).thumb_length, 10);
  EXPECT_FALSE(strip_geometry({20, 20, 0}, 300).scrollable);
  EXPECT_FALSE(strip_geometry({30, 20, 0}, 0).scrollable);
}

// When the lines fit, the strip is hidden and the log takes its column up to 998; when they
// overflow, the log stops at 980.
TEST(ActivityStrip, LogSpansStripColumnWhenItFits) {
  const Box log{257, 604, 981, 732};
  const Box strip{986, 604, 998, 732};
  const auto fits = fit_activity_log(log, strip, {5, 9, 0});
  EXPECT_FALSE(fits.strip_shown);
  EXPECT_EQ(fits.log, (Box{257, 604, 998, 732}));
  const auto overflows = fit_activity_log(log, strip, {50, 9, 0});
  EXPECT_TRUE(overflows.strip_shown);
  EXPECT_EQ(overflows.log, (Box{257, 604, 980, 732}));
}

// A notch is 120 units: partial deltas add up (three times 40 makes one notch), and each notch
// moves three lines, up for positive deltas, so 50 becomes 47.
TEST(ActivityStrip, WheelKeepsRemainderAndHonoursPageSetting) {
  ActivityLog log;
  log.set_text(numbered_lines(100));
  log.set_visible_lines(10);
  log.scroll_to(50);
  log.wheel(40);
  log.wheel(40);
  EXPECT_EQ(log.metrics().first, 50);
  log.wheel(40);
  EXPECT_EQ(log.metrics().first, 47);
  log.wheel(-120);
  EXPECT_EQ(log.metrics().first, 50);
  // With the page setting, one notch moves a page of 10 visible lines.
  log.wheel(-120, kWheelPageScroll);
  EXPECT_EQ(log.metrics().first, 60);
  // Large deltas clamp to the first line and to the last page, 100 - 10 = 90.
  log.wheel(120 * 100);
  EXPECT_EQ(log.metrics().first, 0);
  log.wheel(-120 * 100);
  EXPECT_EQ(log.metrics().first, 90);
  // A huge delta with a huge per-notch setting must still clamp to 90.
  const auto huge = wheel_scroll({100, 10, 5}, 0, -120 * 1000, 0x7FFFFFF0u);
  EXPECT_EQ(huge.target, 90);
}

// Pressing the strip away from the thumb pages by the visible lines, pressing the thumb starts a
// drag, and motion after release does nothing.
TEST(ActivityStrip, PagingAndDragging) {
  ActivityLog log;
  log.set_text(numbered_lines(10000));
  log.set_visible_lines(20);
  const int h = 300;
  log.strip_press(200, h);  // below the thumb
  EXPECT_EQ(log.metrics().first, 20);
  EXPECT_FALSE(log.dragging());
  const auto g = strip_geometry(log.metrics(), h);
  // The press point is taken from the current geometry so that it lands 5 pixels into the thumb.
  log.strip_press(g.thumb_top + 5, h);
  ASSERT_TRUE(log.dragging());
  log.strip_motion(5000, h);
  EXPECT_EQ(log.metrics().first, 9980);  // the last line is visible
  log.strip_motion(-5000, h);
  EXPECT_EQ(log.metrics().first, 0);
  log.strip_release();
  log.strip_motion(200, h);
  EXPECT_EQ(log.metrics().first, 0);
  log.scroll_to(100);
  log.strip_press(0, h);  // above the thumb
  EXPECT_EQ(log.metrics().first, 80);

  // With 2 lines and 20 visible, the strip is not scrollable, so a press neither scrolls nor
  // starts a drag.
  ActivityLog small;
  small.set_text("one\r\ntwo");
  small.set_visible_lines(20);
  small.strip_press(100, h);
  EXPECT_EQ(small.metrics().first, 0);
  EXPECT_FALSE(small.dragging());
}

// Setting the same text again keeps the scroll position and selection; a shorter text clamps the
// first line to 30 - 20 = 10.
TEST(ActivityStrip, RefreshKeepsSelectionAndScroll) {
  ActivityLog log;
  log.set_text(numbered_lines(10000));
  log.set_visible_lines(20);
  log.scroll_to(4321);
  log.select(100, 180);
  for (int tick = 0; tick < 3; ++tick) log.set_text(numbered_lines(10000));
  EXPECT_EQ(log.metrics().first, 4321);
  EXPECT_EQ(log.selection(), (std::pair<std::size_t, std::size_t>{100, 180}));
  log.set_text(numbered_lines(30));
  EXPECT_EQ(log.metrics().first, 10);
}

// offer returns true only when it replaces the text: it fills an unfocused field, is refused while
// the field is focused so typing survives a refresh, and an absent value never replaces the text.
TEST(BackupField, TypingSurvivesRefresh) {
  BackupFolderField field;
  EXPECT_TRUE(field.offer(std::string("/srv/backups")));
  field.focused = true;
  field.text = "/home/me/typ";
  EXPECT_FALSE(field.offer(std::string("/srv/backups")));
  EXPECT_EQ(field.text, "/home/me/typ");
  field.focused = false;
  EXPECT_FALSE(field.offer(std::nullopt));
  EXPECT_EQ(field.text, "/home/me/typ");
  EXPECT_TRUE(field.offer(std::string("/srv/other")));
  EXPECT_EQ(field.text, "/srv/other");
}

}  // namespace
}  // namespace pellucor::desktop
