// The activity log's state without a toolkit: its lines, the first visible line, the wheel and
// strip scrolling, and the selection that the mouse and the keys make, kept the way a read-only
// edit control keeps them (an anchor and a caret in the text, surviving every new text).
#include <algorithm>
#include <limits>

#include "desktop/status_model.hpp"

namespace pellucor::desktop {
namespace {

// UTF-8 continuation bytes have top bits 10. Positions are never left resting on one.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
bool is_space(char byte) { return byte == ' ' || byte == '\t'; }

}  // namespace

// Anchor and caret keep their byte offsets and are only snapped into the new text, so a selection
// survives text appended after it.
void ActivityLog::set_text(std::string_view text) {
  text_ = std::string(text);
  split_rows();
  anchor_ = snap(anchor_);
  caret_ = snap(caret_);
  first_ = clamp_first_line(metrics(), first_);
}

void ActivityLog::set_wrap(LineWrap wrap) {
  // The start byte of the top row, so the same text stays on top after re-splitting. split_rows
  // always yields at least one row, so index 0 exists.
  const auto top = line_starts_[static_cast<std::size_t>(first_)];
  wrap_ = std::move(wrap);
  split_rows();
  first_ = clamp_first_line(metrics(), line_of(top));
}

// Each row records its start offset in text_ and its bytes. Wrap breaks are used only when they
// increase and lie strictly inside the line. For example, "abcdef" with breaks {3, 2, 6} gives
// "abc" and "def": 2 is not past 3, and 6 is the line's end.
void ActivityLog::split_rows() {
  lines_.clear();
  line_starts_.clear();
  auto add_row = [&](std::size_t start, std::string_view row) {
    line_starts_.push_back(start);
    lines_.emplace_back(row);
  };
  // Lines end at LF; a CR right before it belongs to the break.
  const std::string_view text = text_;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    auto line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A CR is dropped only before an LF. A lone CR at the end of the text stays in the row.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::size_t row = 0;
    if (wrap_ && !line.empty()) {
      for (const auto next : wrap_(line)) {
        if (next <= row || next >= line.size()) continue;
        add_row(start + row, line.substr(row, next - row));
        row = next;
      }
    }
    // The final row is always added, so an empty text or a text ending in LF still gets a row
    // there.
    add_row(start + row, line.substr(row));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void ActivityLog::set_visible_lines(std::int32_t visible) {
  visible_ = std::max(visible, 0);
  first_ = clamp_first_line(metrics(), first_);
}

// The row count is capped at the largest int32 so that the metrics cannot overflow.
LogMetrics ActivityLog::metrics() const {
  return {static_cast<std::int32_t>(
              std::min<std::size_t>(lines_.size(), std::numeric_limits<std::int32_t>::max())),
          visible_, first_};
}

void ActivityLog::scroll_to(std::int64_t target) { first_ = clamp_first_line(metrics(), target); }

// The remainder carries the part of a wheel delta too small to scroll a line into the next call.
void ActivityLog::wheel(std::int32_t delta, std::uint32_t lines_per_notch) {
  const auto result = wheel_scroll(metrics(), remainder_, delta, lines_per_notch);
  remainder_ = result.remainder;
  first_ = result.target;
}

// A press on the thumb starts a drag, storing the grab offset plus one so that 0 means no drag. A
// press above or below the thumb pages by one page.
void ActivityLog::strip_press(std::int32_t y, std::int32_t height) {
  const auto m = metrics();
  const auto g = strip_geometry(m, height);
  if (!g.scrollable) return;
  if (y >= g.thumb_top && y < g.thumb_top + g.thumb_length) {
    drag_ = y - g.thumb_top + 1;
    return;
  }
  const std::int64_t page = m.page();
  scroll_to(y >= g.thumb_top + g.thumb_length ? m.first + page : m.first - page);
}

void ActivityLog::strip_motion(std::int32_t y, std::int32_t height) {
  const auto m = metrics();
  const auto g = strip_geometry(m, height);
  if (drag_ < 1 || !g.scrollable) return;
  const std::int64_t top =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(y) - drag_ + 1, 0, g.track);
  scroll_to(static_cast<std::int64_t>(m.last_first()) * top / std::max(g.track, 1));
}

// ---- Positions ----

std::size_t ActivityLog::line_end(std::int32_t line) const {
  const auto i = static_cast<std::size_t>(line);
  return line_starts_[i] + lines_[i].size();
}

// The last row starting at or before the position. At a wrapped boundary the position belongs to
// the lower row.
std::int32_t ActivityLog::line_of(std::size_t position) const {
  const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), position);
  return static_cast<std::int32_t>(std::max<std::ptrdiff_t>(after - line_starts_.begin() - 1, 0));
}

// Into the text, onto a character's first byte, and out of a line break onto the line's end.
std::size_t ActivityLog::snap(std::size_t position) const {
  position = std::min(position, text_.size());
  const auto line = line_of(position);
  // A position inside the CR or LF after a row falls back to that row's end.
  position = std::min(position, line_end(line));
  while (position > line_starts_[static_cast<std::size_t>(line)] && position < line_end(line) &&
         is_continuation(text_[position])) {
    --position;
  }
  return position;
}

// At a row's end this jumps past the break to the next row's start. On the last row it stays put.
std::size_t ActivityLog::next_position(std::size_t position) const {
  const auto line = line_of(position);
  if (position >= line_end(line)) {
    return line + 1 < metrics().lines ? line_starts_[static_cast<std::size_t>(line) + 1] : position;
  }
  ++position;
  while (position < line_end(line) && is_continuation(text_[position])) ++position;
  return position;
}

std::size_t ActivityLog::previous_position(std::size_t position) const {
  auto line = line_of(position);
  if (position <= line_starts_[static_cast<std::size_t>(line)]) {
    if (line == 0) return position;
    // Over a line break to the end of the line before; at the start of a wrapped row, the
    // character before it ends the row above.
    if (line_end(line - 1) < position) return line_end(line - 1);
    --line;
  }
  --position;
  while (position > line_starts_[static_cast<std::size_t>(line)] &&
         is_continuation(text_[position])) {
    --position;
  }
  return position;
}

// Counts characters, not bytes, so Up and Down keep the column across multi-byte text.
std::size_t ActivityLog::column_chars(std::size_t position) const {
  const auto start = line_starts_[static_cast<std::size_t>(line_of(position))];
  std::size_t chars = 0;
  for (auto i = start; i < position; ++i) chars += is_continuation(text_[i]) ? 0 : 1;
  return chars;
}

// Stops at the row's end when the target row is shorter.
std::size_t ActivityLog::position_at_chars(std::int32_t line, std::size_t chars) const {
  auto position = line_starts_[static_cast<std::size_t>(line)];
  for (std::size_t i = 0; i < chars && position < line_end(line); ++i) {
    position = next_position(position);
  }
  return position;
}

// Rows outside the text clamp to the first or last row.
std::int32_t ActivityLog::line_at_row(std::int32_t row) const {
  const std::int64_t line = static_cast<std::int64_t>(first_) + row;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(line, 0, metrics().lines - 1));
}

std::size_t ActivityLog::position(std::int32_t line, std::size_t column) const {
  line = std::clamp(line, 0, metrics().lines - 1);
  const auto start = line_starts_[static_cast<std::size_t>(line)];
  return snap(start + std::min(column, lines_[static_cast<std::size_t>(line)].size()));
}

// ---- Selection ----

void ActivityLog::select(std::size_t start, std::size_t end) {
  anchor_ = snap(start);
  caret_ = snap(end);
}

std::pair<std::size_t, std::size_t> ActivityLog::selection() const {
  return {std::min(anchor_, caret_), std::max(anchor_, caret_)};
}

// Byte columns within the row, or {0, 0} when none is selected. The break bytes between rows never
// fall inside any row's range.
std::pair<std::size_t, std::size_t> ActivityLog::selected_columns(std::int32_t line) const {
  if (line < 0 || line >= metrics().lines) return {0, 0};
  const auto [start, end] = selection();
  const auto line_start = line_starts_[static_cast<std::size_t>(line)];
  const auto from = std::max(start, line_start);
  const auto to = std::min(end, line_end(line));
  if (from >= to) return {0, 0};
  return {from - line_start, to - line_start};
}

// Scrolls only as far as needed to bring the caret's row into view.
void ActivityLog::scroll_to_caret() {
  const auto line = line_of(caret_);
  const auto page = metrics().page();
  if (line < first_) {
    scroll_to(line);
  } else if (line >= first_ + page) {
    scroll_to(static_cast<std::int64_t>(line) - page + 1);
  }
}

// With extend (Shift) the anchor stays where it was, so the selection grows from it.
void ActivityLog::press(std::size_t position, bool extend) {
  caret_ = snap(position);
  if (!extend) anchor_ = caret_;
  selecting_ = true;
  scroll_to_caret();
}

// Ignored until a press has started selecting. Nothing in this code clears that flag.
void ActivityLog::drag_to(std::size_t position) {
  if (!selecting_) return;
  caret_ = snap(position);
  scroll_to_caret();
}

// Selects the run of spaces, or of non-spaces, around the position within its row. An empty row
// collapses the selection there.
void ActivityLog::select_word(std::size_t position) {
  position = snap(position);
  const auto line = line_of(position);
  const auto start = line_starts_[static_cast<std::size_t>(line)];
  const auto end = line_end(line);
  if (start == end) {
    select(position, position);
    return;
  }
  // At a line's end the word before it is meant.
  const auto probe = position < end ? position : previous_position(position);
  const bool spaces = is_space(text_[probe]);
  auto from = probe;
  while (from > start) {
    const auto before = previous_position(from);
    if (is_space(text_[before]) != spaces) break;
    from = before;
  }
  auto to = probe;
  while (to < end && is_space(text_[to]) == spaces) to = next_position(to);
  anchor_ = from;
  caret_ = to;
}

void ActivityLog::select_all() {
  anchor_ = 0;
  caret_ = snap(text_.size());
}

// The selection is taken before the move, so Left and Right can collapse onto its ends.
void ActivityLog::move_caret(CaretMove move, bool extend) {
  const auto [start, end] = selection();
  const auto line = line_of(caret_);
  const auto lines = metrics().lines;
  const auto page = metrics().page();
  auto to_line = [&](std::int64_t target) {
    const auto clamped = static_cast<std::int32_t>(std::clamp<std::int64_t>(target, 0, lines - 1));
    return position_at_chars(clamped, column_chars(caret_));
  };
  std::size_t caret = caret_;
  switch (move) {
    case CaretMove::left:
      // Without Shift a selection collapses to its start, as in an edit control.
      caret = !extend && start != end ? start : previous_position(caret_);
      break;
    case CaretMove::right:
      caret = !extend && start != end ? end : next_position(caret_);
      break;
    // At a row's start this crosses the break to the previous row's end. Otherwise it skips spaces
    // backwards, then non-spaces, stopping at the row start.
    case CaretMove::word_left: {
      if (caret == line_starts_[static_cast<std::size_t>(line)]) {
        caret = previous_position(caret);
        break;
      }
      const auto line_start = line_starts_[static_cast<std::size_t>(line)];
      while (caret > line_start && is_space(text_[previous_position(caret)])) {
        caret = previous_position(caret);
      }
      while (caret > line_start && !is_space(text_[previous_position(caret)])) {
        caret = previous_position(caret);
      }
      break;
    }
    // Skips the rest of the current word, then the spaces after it. At a row's end it steps onto
    // the next row.
    case CaretMove::word_right: {
      const auto end_of_line = line_end(line);
      if (caret >= end_of_line) {
        caret = next_position(caret);
        break;
      }
      while (caret < end_of_line && !is_space(text_[caret])) caret = next_position(caret);
      while (caret < end_of_line && is_space(text_[caret])) caret = next_position(caret);
      break;
    }
    case CaretMove::up:
      caret = to_line(static_cast<std::int64_t>(line) - 1);
      break;
    case CaretMove::down:
      caret = to_line(static_cast<std::int64_t>(line) + 1);
      break;
    case CaretMove::line_start:
      caret = line_starts_[static_cast<std::size_t>(line)];
      break;
    case CaretMove::line_end:
      caret = line_end(line);
      break;
    // The caret and the view each move one page, so the caret stays at about the same place on
    // screen.
    case CaretMove::page_up:
      caret = to_line(static_cast<std::int64_t>(line) - page);
      scroll_to(static_cast<std::int64_t>(first_) - page);
      break;
    case CaretMove::page_down:
      caret = to_line(static_cast<std::int64_t>(line) + page);
      scroll_to(static_cast<std::int64_t>(first_) + page);
      break;
    case CaretMove::text_start:
      caret = 0;
      break;
    case CaretMove::text_end:
      caret = snap(text_.size());
      break;
  }
  caret_ = caret;
  if (!extend) anchor_ = caret_;
  scroll_to_caret();
}

// Copies the selected bytes but drops the CR of each CRLF pair, so copied lines end in LF alone.
std::string ActivityLog::selected_text() const {
  const auto [start, end] = selection();
  std::string out;
  out.reserve(end - start);
  for (auto i = start; i < end; ++i) {
    if (text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') continue;
    out.push_back(text_[i]);
  }
  return out;
}

}  // namespace pellucor::desktop
