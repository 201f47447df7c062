// The activity log's selection without a display: mouse presses, drags and double clicks, the
// caret keys with and without Shift, the copied text, and the selection kept across new texts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/status_model.hpp"

namespace pellucor::desktop {
namespace {

using Range = std::pair<std::size_t, std::size_t>;

// "ok  Ready on 127.0.0.1:8790" / "" / "--  Idle ● waiting" / "" / "!!  No update"
const std::string kSelectionText =
    "ok  Ready on 127.0.0.1:8790\r\n\r\n--  Idle \u25CF waiting\r\n\r\n!!  No update";

std::string selection_numbered_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? "\r\n" : "") + std::to_string(i);
  return text;
}

TEST(ActivitySelection, PressAndDragSelectAcrossLinesAndCopyWithLineFeeds) {
  ActivityLog log;
  log.set_text(kSelectionText);
  log.set_visible_lines(10);
  log.press(log.position(0, 4), false);
  EXPECT_TRUE(log.selecting());
  log.drag_to(log.position(2, 8));
  log.release();
  EXPECT_FALSE(log.selecting());
  EXPECT_EQ(log.selected_text(), "Ready on 127.0.0.1:8790\n\n--  Idle");
  // After the release the pointer no longer moves the caret.
  log.drag_to(log.position(4, 2));
  EXPECT_EQ(log.selected_text(), "Ready on 127.0.0.1:8790\n\n--  Idle");

  // Shift+press extends from the anchor; dragging backwards selects before it.
  log.press(log.position(4, 6), true);
  log.release();
  EXPECT_EQ(log.selection(), (Range{4, log.position(4, 6)}));
  log.press(log.position(2, 4), false);
  log.drag_to(log.position(0, 0));
  log.release();
  EXPECT_EQ(log.selected_text(), "ok  Ready on 127.0.0.1:8790\n\n--  ");

  // What the drawing highlights per line, as byte columns of that line.
  EXPECT_EQ(log.selected_columns(0), (Range{0, 27}));
  EXPECT_EQ(log.selected_columns(1), (Range{0, 0}));
  EXPECT_EQ(log.selected_columns(2), (Range{0, 4}));
  EXPECT_EQ(log.selected_columns(3), (Range{0, 0}));
  EXPECT_EQ(log.selected_columns(99), (Range{0, 0}));
}

TEST(ActivitySelection, PositionsNeverSplitACharacterOrALineBreak) {
  ActivityLog log;
  log.set_text(kSelectionText);
  const auto line2 = log.position(2, 0);
  const auto bullet = kSelectionText.find("\u25CF");
  struct Case {
    std::size_t start, end;
    Range expected;
  } cases[] = {
      {27, 28, {27, 27}},                          // between CR and LF: the line's end
      {bullet + 1, bullet + 2, {bullet, bullet}},  // inside the bullet's bytes
      {0, 100000, {0, kSelectionText.size()}},     // past the end
  };
  for (const auto& c : cases) {
    log.select(c.start, c.end);
    EXPECT_EQ(log.selection(), c.expected) << c.start << ".." << c.end;
  }
  EXPECT_EQ(log.position(2, 1000), line2 + 20);  // "--  Idle ● waiting" is 20 bytes
  EXPECT_EQ(log.position(-3, 0), 0u);
  EXPECT_EQ(log.position(99, 0), log.position(4, 0));
  EXPECT_EQ(log.line_of(line2), 2);
  EXPECT_EQ(log.line_of(kSelectionText.size()), 4);
}

TEST(ActivitySelection, DoubleClickSelectsTheWordOrTheSpacesUnderThePointer) {
  ActivityLog log;
  log.set_text(kSelectionText);
  struct Case {
    std::int32_t line;
    std::size_t column;
    const char* expected;
  } cases[] = {
      {0, 5, "Ready"},           {0, 0, "ok"}, {0, 2, "  "},
      {0, 27, "127.0.0.1:8790"},  // at the line's end: the word before it
      {2, 10, "\u25CF"},         {1, 0, ""},   {4, 12, "update"},
  };
  for (const auto& c : cases) {
    log.select_word(log.position(c.line, c.column));
    EXPECT_EQ(log.selected_text(), c.expected) << c.line << ":" << c.column;
  }
}

TEST(ActivitySelection, CaretKeysMoveAndShiftExtends) {
  ActivityLog log;
  log.set_text(kSelectionText);
  log.set_visible_lines(10);
  const auto at = [&](std::int32_t line, std::size_t column) { return log.position(line, column); };
  log.press(at(0, 4), false);
  log.release();
  const struct {
    CaretMove move;
    bool extend;
    std::size_t anchor, caret;
  } steps[] = {
      {CaretMove::right, true, at(0, 4), at(0, 5)},
      {CaretMove::word_right, true, at(0, 4), at(0, 10)},
      {CaretMove::line_end, true, at(0, 4), at(0, 27)},
      {CaretMove::right, true, at(0, 4), at(1, 0)},  // over the line break in one step
      {CaretMove::down, true, at(0, 4), at(2, 0)},
      {CaretMove::left, false, at(0, 4), at(0, 4)},  // collapses to the selection's start
      {CaretMove::down, false, at(1, 0), at(1, 0)},  // an empty line keeps no column
      {CaretMove::down, true, at(1, 0), at(2, 0)},
      {CaretMove::right, false, at(2, 0), at(2, 0)},  // collapses to the selection's end
      {CaretMove::word_right, false, at(2, 4), at(2, 4)},
      {CaretMove::word_right, false, at(2, 9), at(2, 9)},
      {CaretMove::right, true, at(2, 9), at(2, 12)},  // the bullet is one step of 3 bytes
      {CaretMove::word_left, false, at(2, 9), at(2, 9)},
      {CaretMove::word_left, false, at(2, 4), at(2, 4)},
      {CaretMove::line_start, false, at(2, 0), at(2, 0)},
      {CaretMove::left, false, at(1, 0), at(1, 0)},
      {CaretMove::text_end, true, at(1, 0), kSelectionText.size()},
      {CaretMove::text_start, false, 0, 0},
      {CaretMove::left, false, 0, 0},
      {CaretMove::up, false, 0, 0},
  };
  int index = 0;
  for (const auto& step : steps) {
    log.move_caret(step.move, step.extend);
    EXPECT_EQ(log.caret(), step.caret) << "step " << index;
    EXPECT_EQ(log.selection(),
              (Range{std::min(step.anchor, step.caret), std::max(step.anchor, step.caret)}))
        << "step " << index;
    ++index;
  }
  log.select_all();
  EXPECT_EQ(log.selected_text(),
            "ok  Ready on 127.0.0.1:8790\n\n--  Idle \u25CF waiting\n\n!!  No update");
}

TEST(ActivitySelection, KeysAndDragsScrollToKeepTheCaretVisible) {
  ActivityLog log;
  log.set_text(selection_numbered_lines(10000));
  log.set_visible_lines(20);
  log.move_caret(CaretMove::page_down, false);
  EXPECT_EQ(log.line_of(log.caret()), 20);
  EXPECT_EQ(log.metrics().first, 20);
  log.move_caret(CaretMove::text_end, true);
  EXPECT_EQ(log.metrics().first, 9980);
  EXPECT_EQ(log.line_of(log.caret()), 9999);
  log.move_caret(CaretMove::up, true);
  EXPECT_EQ(log.metrics().first, 9980);
  log.move_caret(CaretMove::text_start, false);
  EXPECT_EQ(log.metrics().first, 0);

  // A drag above the visible lines reaches the line above and scrolls to it.
  log.scroll_to(500);
  log.press(log.position(log.line_at_row(5), 0), false);
  log.drag_to(log.position(log.line_at_row(-1), 0));
  EXPECT_EQ(log.metrics().first, 499);
  log.drag_to(log.position(log.line_at_row(20), 0));  // one row below the last visible one
  EXPECT_EQ(log.line_of(log.caret()), 519);
  EXPECT_EQ(log.metrics().first, 500);
  log.release();
  std::string expected;
  for (int line = 505; line < 519; ++line) expected += std::to_string(line) + "\n";
  EXPECT_EQ(log.selected_text(), expected);
}

TEST(ActivitySelection, NewTextsKeepTheSelectionClampedToTheText) {
  ActivityLog log;
  log.set_text(kSelectionText);
  log.select(4, 9);
  for (int tick = 0; tick < 3; ++tick) log.set_text(kSelectionText);
  EXPECT_EQ(log.selected_text(), "Ready");
  // A shorter text clamps it; a text whose byte at the caret is inside a character snaps it.
  log.select(4, kSelectionText.size());
  log.set_text("ok  Ready");
  EXPECT_EQ(log.selection(), (Range{4, 9}));
  log.select(0, 2);
  log.set_text("o\u25CF");
  EXPECT_EQ(log.selection(), (Range{0, 1}));
}

// Breaks every line into rows of at most `columns` bytes.
LineWrap rows_of(std::size_t columns) {
  return [columns](std::string_view line) {
    std::vector<std::size_t> starts;
    for (std::size_t at = columns; at < line.size(); at += columns) starts.push_back(at);
    return starts;
  };
}

TEST(ActivityWrap, LongLinesWrapIntoRowsThatTheCaretAndTheSelectionCross) {
  ActivityLog log;
  log.set_text("ok  Ready\r\n\r\n--  0123456789abcdefghij");
  log.set_visible_lines(3);
  EXPECT_EQ(log.metrics().lines, 3);
  log.set_wrap(rows_of(10));
  // "--  012345" / "6789abcdef" / "ghij": the text is unchanged, only its rows.
  EXPECT_EQ(log.metrics().lines, 5);
  EXPECT_EQ(log.lines()[2], "--  012345");
  EXPECT_EQ(log.lines()[3], "6789abcdef");
  EXPECT_EQ(log.lines()[4], "ghij");
  const auto row3 = log.position(3, 0);
  EXPECT_EQ(log.text().substr(row3, 4), "6789");

  // Left from a row's start reaches the last character of the row above, not its end.
  log.select(row3, row3);
  log.move_caret(CaretMove::left, false);
  EXPECT_EQ(log.caret(), row3 - 1);
  log.move_caret(CaretMove::right, false);
  EXPECT_EQ(log.caret(), row3);
  // Down keeps the column, on the next row.
  log.select(log.position(2, 2), log.position(2, 2));
  log.move_caret(CaretMove::down, true);
  EXPECT_EQ(log.caret(), log.position(3, 2));
  // A selection over the wrap copies the line without a break in it.
  log.select(log.position(2, 4), log.position(4, 2));
  EXPECT_EQ(log.selected_text(), "0123456789abcdefgh");
  EXPECT_EQ(log.selected_columns(3), (Range{0, 10}));

  // Wider rows again: the row at the top keeps its first character in view.
  log.scroll_to(3);
  ASSERT_EQ(log.metrics().first, 2);  // the last first row with 3 visible
  log.set_wrap(rows_of(14));
  EXPECT_EQ(log.metrics().lines, 4);
  EXPECT_EQ(log.lines()[2], "--  0123456789");
  EXPECT_EQ(log.metrics().first, 1);
  log.set_wrap({});
  EXPECT_EQ(log.metrics().lines, 3);
}

}  // namespace
}  // namespace pellucor::desktop
