// The status window without a toolkit: its layout rectangles, palette, paint plan and button
// looks, the status record and the texts shown for it, and the activity log's scroll strip
// arithmetic. The GTK side only draws what this decides and forwards input here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/command_line.hpp"
#include "updates/channel.hpp"

namespace pellucor::desktop {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The ten colours of the status window, plus the status line's text colour and the strip's.
namespace palette {
inline constexpr Rgb kGround{11, 15, 20};
inline constexpr Rgb kSidebar{14, 19, 26};
inline constexpr Rgb kCard{18, 24, 33};
inline constexpr Rgb kActivity{7, 10, 14};
inline constexpr Rgb kBorder{35, 45, 59};
inline constexpr Rgb kOutline{58, 70, 88};
inline constexpr Rgb kSelected{26, 34, 48};
inline constexpr Rgb kAccent{240, 184, 74};
inline constexpr Rgb kText{230, 233, 238};
inline constexpr Rgb kSecondary{154, 164, 178};
inline constexpr Rgb kStatusLine{127, 224, 176};
inline constexpr Rgb kStripPanel{13, 16, 20};
inline constexpr Rgb kStripAccent{223, 185, 115};
inline constexpr Rgb kThumbLight{247, 223, 183};
inline constexpr Rgb kThumbDark{122, 84, 43};
// The selected text of the log: the system's default highlight, as an edit control shows it.
inline constexpr Rgb kSelectionGround{0, 120, 215};
inline constexpr Rgb kSelectionText{255, 255, 255};
// The tray's own windows (the connection-token window): the ground, and the accent of their
// frame and buttons.
inline constexpr Rgb kTrayGround{23, 25, 27};
inline constexpr Rgb kTrayAccent{223, 185, 115};
}  // namespace palette

// left, top, right, bottom (right and bottom excluded).
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  [[nodiscard]] int width() const { return right - left; }
  [[nodiscard]] int height() const { return bottom - top; }
  [[nodiscard]] bool contains(int x, int y) const {
    return x >= left && x < right && y >= top && y < bottom;
  }
  friend bool operator==(const Box&, const Box&) = default;
};

// The window's size where the screen has room for it, and the smallest it can be made. Even
// the smallest keeps every control and five lines of the activity log in view; with a title
// bar and a panel it still fits a screen 768 pixels high.
inline constexpr int kStatusWindowWidth = 1040;
inline constexpr int kStatusWindowHeight = 820;
inline constexpr int kStatusMinWidth = 940;
inline constexpr int kStatusMinHeight = 650;
// Room kept around the window inside the screen's work area for its frame: the window manager's
// title bar and borders, which are not known before the window is shown.
inline constexpr int kFrameAllowanceWidth = 16;
inline constexpr int kFrameAllowanceHeight = 48;

struct WindowSize {
  int width = 0, height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
// The size a new window opens with on a work area (the screen without its panels) of this size:
// the preferred size, made smaller to fit with its frame, never below the smallest.
[[nodiscard]] WindowSize status_window_size(int work_width, int work_height);
inline constexpr std::string_view kNoUpdateChannel = updates::kChannelNotConfigured;

// The controls of the window; ids double as command ids.
enum class ControlKind { label, checkbox, edit, flat_button, rounded_button, log, strip };
struct Control {
  int id = 0;
  ControlKind kind = ControlKind::label;
  std::string_view text;
  int font_size = 14;
  bool semibold = false;
  bool monospace = false;
  bool centred = false;
  bool folder_mark = false;  // "↗" on the folder buttons
  // A label of more than one line wraps its text, from the top of its box, and cuts it with an
  // ellipsis only past the last line; a one-line label is centred vertically.
  int lines = 1;
};
// In creation (and tab) order.
[[nodiscard]] const std::vector<Control>& status_controls();
[[nodiscard]] const Control* find_control(int id);

struct PlacedControl {
  int id = 0;
  Box box;
};
// Every control's rectangle for a client area of `width` × `height`; the log is already fitted
// beside its strip by `fit_activity_log` only when the caller does so.
[[nodiscard]] std::vector<PlacedControl> layout_status_window(int width, int height);
[[nodiscard]] std::optional<Box> control_box(const std::vector<PlacedControl>& layout, int id);
// The control under a point, if any (later controls win, as they lie on top).
[[nodiscard]] std::optional<int> control_at(const std::vector<PlacedControl>& layout, int x, int y);

// The background painting, in order.
enum class PaintKind { fill, card, text };
struct PaintItem {
  PaintKind kind = PaintKind::fill;
  Box box;
  Rgb fill;  // fill colour (fill, card) or text colour (text)
  Rgb pen;   // card outline
  std::string_view text;
  int size = 13;
  bool centred = false;
};
[[nodiscard]] std::vector<PaintItem> paint_status_window(int width, int height);

struct ButtonState {
  bool pressed = false;
  bool disabled = false;
  bool focused = false;
};
struct ButtonLook {
  Rgb ground;
  Rgb face;
  std::optional<Rgb> outline;  // rounded buttons only
  bool accent_bar = false;     // (0, 0, 3, bottom) in the accent colour
  Rgb text;
  int font_size = 14;
  bool semibold = false;
  bool centred = false;
  int text_indent = 0;
  bool folder_mark = false;
  bool focus_rectangle = false;  // 4 pixels inside
};
[[nodiscard]] ButtonLook owner_button_look(int id, ButtonState state);

struct ControlColors {
  Rgb background;
  Rgb text;
};
[[nodiscard]] ControlColors status_control_colors(int id);

// ---- Content ----

// The explorer's indexing while it waits for free disk space: what is free on the archive's
// disk at the last look, and the free space at which it starts again.
struct IndexingWait {
  std::uint64_t free_bytes = 0;
  std::uint64_t resume_bytes = 0;
  friend bool operator==(const IndexingWait&, const IndexingWait&) = default;
};

// The running service's figures, read for one refresh.
struct ServiceFigures {
  std::string address;  // "127.0.0.1:8790", IPv6 in brackets
  std::uint64_t clients = 0;
  std::uint64_t sessions = 0;
  std::uint64_t engines = 0;
  std::string data_folder;
  std::string import_lines;  // CR LF separated, never a blank line
  // Only while the explorer's indexing waits for disk space: the log then says so below the
  // imports, since it is space the user must free.
  std::optional<IndexingWait> indexing_wait;
  friend bool operator==(const ServiceFigures&, const ServiceFigures&) = default;
};

// Everything the status window shows, as one record: the window keeps the last one and redraws
// only when a new one differs. The texts of its controls are views of it (`status_texts`).
struct StatusRecord {
  std::string headline;  // the status word, or a one-off message
  // Absent for a one-off message, which empties the cards until the next refresh.
  std::optional<ServiceFigures> service;
  // The Updates row, also the activity log's last entry: the update state's message, the refusal
  // of an update command, the last update's report or a one-off failure. Empty: the row says
  // that no update channel is configured.
  std::string update;
  std::string version{host::SERVER_VERSION};  // the running one
  friend bool operator==(const StatusRecord&, const StatusRecord&) = default;
};

// A failure shown in place of the summary: in the status line, the Updates row and the log.
[[nodiscard]] StatusRecord one_off_status(std::string message, std::string version);
// `limit` minus `available`, 0 when negative.
[[nodiscard]] std::uint64_t slots_in_use(std::uint64_t limit, std::uint64_t available);

// The largest file the window reads; a larger one counts as unreadable.
inline constexpr std::uintmax_t kStatusFileCap = 65536;
// The file's bytes, or nothing when missing, unreadable or larger than the cap.
[[nodiscard]] std::optional<std::string> read_capped_file(const std::filesystem::path& path);
// The length of the `engines` array in the configuration file on disk, else `fallback`.
[[nodiscard]] std::uint64_t count_configured_engines(const std::filesystem::path& config_path,
                                                     std::uint64_t fallback);
// The tray's message when set, else `last-update.txt` of the data folder when valid UTF-8 (a
// report of an update run), else the empty text.
[[nodiscard]] std::string choose_update_note(const std::string& message,
                                             const std::filesystem::path& data_directory);

struct StatusTexts {
  std::string status_line;  // 101
  std::string clients;      // 102
  std::string address;      // 103
  std::string engines;      // 104
  std::string sessions;     // 105
  std::string data_folder;  // 106
  std::string imports;      // 107
  std::string updates;      // 108
  std::string activity;     // 109
};
// The texts of the controls and of the activity log for a record.
[[nodiscard]] StatusTexts status_texts(const StatusRecord& record);
// The log's entry while the explorer's indexing waits for disk space.
[[nodiscard]] std::string indexing_wait_text(const IndexingWait& wait);
// A size of the disk as the log shows it: whole MB below 1 GB, GB with one decimal from there
// (decimal units, as disks are sold), rounded up or down.
[[nodiscard]] std::string disk_size_text(std::uint64_t bytes, bool round_up);
[[nodiscard]] std::string card_text(const StatusTexts& texts, int id);

// ---- Activity log and its strip ----

struct LogMetrics {
  std::int32_t lines = 0;
  std::int32_t visible = 0;
  std::int32_t first = 0;
  [[nodiscard]] std::int32_t page() const;
  [[nodiscard]] std::int32_t last_first() const;
};
struct StripGeometry {
  bool scrollable = false;
  std::int32_t thumb_top = 0;
  std::int32_t thumb_length = 0;
  std::int32_t track = 0;
};
inline constexpr int kStripWidth = 12;
inline constexpr int kMinThumb = 24;
[[nodiscard]] StripGeometry strip_geometry(const LogMetrics& metrics, std::int32_t height);
// The log spans the strip's column when nothing overflows, else stops 6 pixels before it.
struct LogFit {
  Box log;
  bool strip_shown = false;
};
[[nodiscard]] LogFit fit_activity_log(Box log, Box strip, const LogMetrics& metrics);

// A "lines per notch" of this value scrolls a page per notch.
inline constexpr std::uint32_t kWheelPageScroll = 0xFFFFFFFFu;
inline constexpr std::uint32_t kDefaultWheelLines = 3;
struct WheelResult {
  std::int32_t remainder = 0;
  std::int32_t target = 0;  // the new first visible line
};
[[nodiscard]] WheelResult wheel_scroll(const LogMetrics& metrics, std::int32_t remainder,
                                       std::int32_t delta, std::uint32_t lines_per_notch);
[[nodiscard]] std::int32_t clamp_first_line(const LogMetrics& metrics, std::int64_t target);

// Where the caret goes for a key of the log (arrows, Home/End, Page Up/Down, with Ctrl for
// words and the whole text).
enum class CaretMove {
  left,
  right,
  word_left,
  word_right,
  up,
  down,
  line_start,
  line_end,
  page_up,
  page_down,
  text_start,
  text_end
};

// Where a line of the log breaks into rows to fit the log's width: the byte offsets inside the
// line (ascending, each above 0 and below the line's length) at which its later rows begin.
using LineWrap = std::function<std::vector<std::size_t>(std::string_view line)>;

// The log's text, its first visible line, its selection and the strip's drag state, as the
// window keeps them; a new text keeps the selection and the scroll position. Text positions are
// byte offsets into `text()` that never fall inside a character or between CR and LF. A line
// too long for the log wraps into rows, as in an edit control without a horizontal scroll bar:
// "lines" below are those rows, which is what the log shows and scrolls by.
class ActivityLog {
 public:
  void set_text(std::string_view text);
  // Wraps the text again (the log's width changed); the row at the top keeps its first
  // character in view. Without a wrap every line is one row.
  void set_wrap(LineWrap wrap);
  void set_visible_lines(std::int32_t visible);
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  [[nodiscard]] LogMetrics metrics() const;
  void scroll_to(std::int64_t target);
  void wheel(std::int32_t delta, std::uint32_t lines_per_notch = kDefaultWheelLines);
  // A button press in a strip of `height` pixels at `y`: starts a drag on the thumb, else pages.
  void strip_press(std::int32_t y, std::int32_t height);
  void strip_motion(std::int32_t y, std::int32_t height);
  void strip_release() { drag_ = 0; }
  [[nodiscard]] bool dragging() const { return drag_ > 0; }

  // ---- Selection: an anchor where it began and a caret that moves ----
  // Sets the anchor to `start` and the caret to `end` (both clamped into the text).
  void select(std::size_t start, std::size_t end);
  // The selected range, start before end.
  [[nodiscard]] std::pair<std::size_t, std::size_t> selection() const;
  [[nodiscard]] std::size_t caret() const { return caret_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  // The line under a pixel row `row` of the log (row 0 is the first visible line; rows above
  // and below reach past the visible lines), clamped to the text's lines.
  [[nodiscard]] std::int32_t line_at_row(std::int32_t row) const;
  // The text position `column` bytes into line `line` (clamped to the line's end).
  [[nodiscard]] std::size_t position(std::int32_t line, std::size_t column) const;
  [[nodiscard]] std::int32_t line_of(std::size_t position) const;
  // The part of a line that is selected, as byte columns of that line; empty when none is.
  [[nodiscard]] std::pair<std::size_t, std::size_t> selected_columns(std::int32_t line) const;
  // A button press at a position: moves the caret there and starts a mouse selection; with
  // `extend` (Shift held) the anchor stays.
  void press(std::size_t position, bool extend);
  // The pointer moved with the button held: the caret follows it, the log scrolls to show it.
  void drag_to(std::size_t position);
  void release() { selecting_ = false; }
  [[nodiscard]] bool selecting() const { return selecting_; }
  // A double click: the word (or the run of spaces) at the position.
  void select_word(std::size_t position);
  void select_all();
  // A key: moves the caret (and with `extend` keeps the anchor), scrolling to show it.
  void move_caret(CaretMove move, bool extend);
  // The selected text for the clipboard, with line breaks as LF.
  [[nodiscard]] std::string selected_text() const;

 private:
  [[nodiscard]] std::size_t line_end(std::int32_t line) const;
  [[nodiscard]] std::size_t snap(std::size_t position) const;
  [[nodiscard]] std::size_t next_position(std::size_t position) const;
  [[nodiscard]] std::size_t previous_position(std::size_t position) const;
  [[nodiscard]] std::size_t column_chars(std::size_t position) const;
  [[nodiscard]] std::size_t position_at_chars(std::int32_t line, std::size_t chars) const;
  void scroll_to_caret();

  void split_rows();

  LineWrap wrap_;
  std::string text_;
  std::vector<std::string> lines_{std::string()};
  std::vector<std::size_t> line_starts_{0};
  std::int32_t visible_ = 0;
  std::int32_t first_ = 0;
  std::int32_t remainder_ = 0;
  std::int32_t drag_ = 0;
  std::size_t anchor_ = 0;
  std::size_t caret_ = 0;
  bool selecting_ = false;
};

// The backup-folder field: the service's folder enters it only while it has no focus, so the
// user's typing is never overwritten.
struct BackupFolderField {
  std::string text;
  bool focused = false;
  // True when the text changed.
  bool offer(const std::optional<std::string>& folder);
};

// What the status window showed when it was last drawn: the state its drawing used. Handed to
// the tray's `status_view_observer` (test builds only), so that tests outside the process can
// read what the pixels show.
struct StatusWindowView {
  int width = 0;
  int height = 0;
  StatusTexts texts;
  bool install_enabled = false;
  std::optional<bool> startup_checked;  // nothing: the checkbox is disabled
  std::string backup_field;
  bool backup_field_focused = false;
  LogMetrics log;
  std::pair<std::size_t, std::size_t> log_selection;
  bool log_focused = false;
  bool strip_shown = false;
};

}  // namespace pellucor::desktop
