// The status window in GTK 3: one drawing area painted with cairo from the status model's
// rectangles and colours, with the backup-folder field as the only native control laid over
// it. Presses, wheel turns and drags go to the model; clicks become the tray's commands.
#include "desktop/gtk/status_window.hpp"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "desktop/gtk/toolkit.hpp"
#include "desktop/status_model.hpp"
#include "host/command_line.hpp"

namespace pellucor::desktop::gtk {
namespace {

// Both faces are set by family name; Pango falls back to another font if a face is not installed.
constexpr const char* kSansFace = "DejaVu Sans";
constexpr const char* kMonoFace = "DejaVu Sans Mono";
constexpr std::string_view kFolderMark = "\u2197";
constexpr int kCornerRadius = 6;  // 12 × 12 corner ellipses
constexpr int kLogPadding = 4;
constexpr int kCheckSize = 14;
// Ids of layout controls that this file treats specially. Other ids are drawn only through
// find_control and the status model.
constexpr int kCheckboxId = 28;
constexpr int kLogId = 109;
constexpr int kStripId = 111;
constexpr int kInstallId = 24;
constexpr int kFieldId = 29;

// The one live window's state, reached through g_status. ensure_status_window creates it and
// on_destroyed deletes it when its GTK window is destroyed.
struct StatusWindow {
  StatusWindowHooks hooks;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* field = nullptr;
  std::vector<PlacedControl> layout;
  int width = 0;
  int height = 0;
  // The record last passed to render_status. An equal record is skipped so that no redraw is
  // queued.
  std::optional<StatusRecord> shown;
  bool shown_drawn = false;  // whether `shown` has been drawn since it was rendered
  StatusTexts texts = status_texts({});
  ActivityLog log;
  int line_height = 16;
  bool install_enabled = false;
  std::optional<bool> startup;  // nothing: disabled
  // This keeps its last value while startup is nothing, because set_startup_check updates it only
  // when a value is given.
  bool startup_checked = false;
  // The clickable control under the last primary press. It is cleared on release, and a command
  // fires only if the release lands on the same control.
  std::optional<int> pressed;
  // The control that last took a press. kLogId here turns on log keys and selection drawing,
  // provided the drawing area also has GTK focus.
  std::optional<int> focused;
  // Mirrors the entry's text on each change and decides whether an offered folder may replace it.
  BackupFolderField backup;
  bool iconified = false;
};

// Null before the window exists and again after its destruction. Every handler and public function
// checks it first.
StatusWindow* g_status = nullptr;

void set_source(cairo_t* cr, Rgb colour) {
  // Rgb channels run 0–255 and cairo takes 0–1; for example, 128 becomes about 0.502.
  cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
}

void fill_box(cairo_t* cr, Box box, Rgb colour) {
  set_source(cr, colour);
  cairo_rectangle(cr, box.left, box.top, box.width(), box.height());
  cairo_fill(cr);
}

void round_box(cairo_t* cr, Box box, Rgb pen, Rgb fill) {
  // The half-pixel insets put the 1-pixel stroke on pixel centres, so the outline covers whole
  // pixels inside the box.
  const double l = box.left + 0.5, t = box.top + 0.5;
  const double r = box.right - 0.5, b = box.bottom - 0.5;
  const double k = kCornerRadius;
  cairo_new_sub_path(cr);
  // Four quarter arcs of radius kCornerRadius go clockwise from the top-right corner. close_path
  // then joins the last arc back to the first.
  cairo_arc(cr, r - k, t + k, k, -G_PI / 2, 0);
  cairo_arc(cr, r - k, b - k, k, 0, G_PI / 2);
  cairo_arc(cr, l + k, b - k, k, G_PI / 2, G_PI);
  cairo_arc(cr, l + k, t + k, k, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  set_source(cr, fill);
  // fill_preserve keeps the path so that the same outline can be stroked with the pen colour.
  cairo_fill_preserve(cr);
  set_source(cr, pen);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

// Text in a box: one line centred vertically, or up to `lines` lines wrapped from the top of the
// box; cut with an ellipsis past what fits.
void draw_text(cairo_t* cr, std::string_view text, Box box, int size, bool semibold, Rgb colour,
               bool centred, int lines = 1) {
  if (text.empty() || box.width() <= 0) return;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, kSansFace);
  // The size is in pixels, scaled by PANGO_SCALE, so text keeps its pixel size whatever the screen
  // resolution.
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_font_description_set_weight(font, semibold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  pango_layout_set_width(layout, box.width() * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  if (lines > 1) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // A negative height tells Pango to allow at most that many lines, with the ellipsis on the
    // last one.
    pango_layout_set_height(layout, -lines);
  } else {
    // Single-paragraph mode keeps newlines from starting new lines, so the text stays on one line
    // and is ellipsized at the box width.
    pango_layout_set_single_paragraph_mode(layout, TRUE);
  }
  pango_layout_set_alignment(layout, centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  int text_width = 0, text_height = 0;
  pango_layout_get_pixel_size(layout, &text_width, &text_height);
  cairo_save(cr);
  cairo_rectangle(cr, box.left, box.top, box.width(), box.height());
  cairo_clip(cr);
  set_source(cr, colour);
  // One line is centred vertically: a box 30 high with text 18 high starts at top + 6. Wrapped
  // text starts at the top. The clip cuts anything taller than the box.
  cairo_move_to(cr, box.left, lines > 1 ? box.top : box.top + (box.height() - text_height) / 2);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// One line of the log in its font. Drawing and hit-testing use the same layout, so a click
// lands on the character drawn under it. The caller unrefs it.
PangoLayout* log_line_layout(GtkWidget* widget, std::string_view text) {
  // The font is a fixed 13 px, independent of the widget's style. measure_line_height, drawing and
  // hit-testing therefore all see the same row height.
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, nullptr);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, kMonoFace);
  pango_font_description_set_absolute_size(font, 13 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

// The log's lines broken into rows at its text width (the width beside a shown strip, so that
// the rows stay the same whether the strip shows or not).
LineWrap log_wrap(GtkWidget* area, const std::vector<PlacedControl>& layout) {
  const auto log = control_box(layout, kLogId).value_or(Box{});
  const auto strip = control_box(layout, kStripId).value_or(Box{});
  // The width runs up to 6 px before the strip's left edge, less the log's padding on both sides.
  // For example, log.left 20 and strip.left 400 give 400 − 6 − 20 − 8 = 366. It is at least 1, so
  // Pango always gets a positive width.
  const int width = std::max(strip.left - 6 - log.left - 2 * kLogPadding, 1);
  // The returned function captures the area pointer and the width by value. on_size_allocate
  // replaces it whenever the layout changes.
  return [area, width](std::string_view line) {
    PangoLayout* rows = log_line_layout(area, line);
    pango_layout_set_width(rows, width * PANGO_SCALE);
    pango_layout_set_wrap(rows, PANGO_WRAP_WORD_CHAR);
    std::vector<std::size_t> starts;
    const GSList* row = pango_layout_get_lines_readonly(rows);
    // The first row always starts at 0 and is skipped; the byte offset of each later row is
    // recorded. For example, rows at bytes 0, 40 and 80 give {40, 80}, and an unwrapped line gives
    // an empty list.
    for (row = row != nullptr ? row->next : nullptr; row != nullptr; row = row->next) {
      starts.push_back(
          static_cast<std::size_t>(static_cast<PangoLayoutLine*>(row->data)->start_index));
    }
    g_object_unref(rows);
    return starts;
  };
}

int measure_line_height(GtkWidget* widget) {
  // "Ag" covers both ascender and descender height. The result is at least 1, which keeps
  // place_log's division by the line height safe.
  PangoLayout* layout = log_line_layout(widget, "Ag");
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  return std::max(height, 1);
}

// The install button is disabled while installing is off and the checkbox while startup is
// nothing. No other control is ever disabled.
bool is_disabled(int id) {
  if (id == kInstallId) return !g_status->install_enabled;
  if (id == kCheckboxId) return !g_status->startup.has_value();
  return false;
}

// The log fitted beside its strip for the current text and size.
struct LogPlace {
  Box log;
  Box strip;
  bool strip_shown = false;
};

// Updates the model's visible line count from the strip's height before fitting. For example, a
// strip 200 high with 16-px lines gives (200 − 8) / 16 = 12 lines. Every caller therefore sees
// metrics for the current size, and render_status calls it only for this side effect.
LogPlace place_log() {
  const auto log = control_box(g_status->layout, kLogId).value_or(Box{});
  const auto strip = control_box(g_status->layout, kStripId).value_or(Box{});
  g_status->log.set_visible_lines((strip.height() - 2 * kLogPadding) / g_status->line_height);
  const auto fit = fit_activity_log(log, strip, g_status->log.metrics());
  return {fit.log, strip, fit.strip_shown};
}

void draw_button(cairo_t* cr, const Control& control, Box box) {
  // The button's look comes from the model. This function only maps it to cairo calls.
  const ButtonLook look =
      owner_button_look(control.id, {.pressed = g_status->pressed == control.id,
                                     .disabled = is_disabled(control.id),
                                     .focused = g_status->focused == control.id});
  fill_box(cr, box, look.ground);
  if (look.outline) {
    round_box(cr, box, *look.outline, look.face);
  } else {
    fill_box(cr, box, look.face);
  }
  // The accent bar is 3 px wide at the window's left edge, from the window's top to the button's
  // bottom, not inside the button's box.
  if (look.accent_bar) fill_box(cr, {0, 0, 3, box.bottom}, palette::kAccent);
  Box text_box = box;
  // Both edges shift by the indent, so the text box keeps the button's width and only moves right.
  text_box.left += look.text_indent;
  text_box.right += look.text_indent;
  draw_text(cr, control.text, text_box, look.font_size, look.semibold, look.text, look.centred);
  if (look.folder_mark) {
    draw_text(cr, kFolderMark, {box.right - 26, box.top, box.right, box.bottom}, 15, false,
              palette::kSecondary, true);
  }
  if (look.focus_rectangle) {
    cairo_save(cr);
    // A one-element dash pattern gives 1-px dots and 1-px gaps. The 4.5 inset and the minus 9 put
    // the dotted rectangle 4 px inside the box on every side.
    const double dash[] = {1.0};
    cairo_set_dash(cr, dash, 1, 0);
    set_source(cr, look.text);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, box.left + 4.5, box.top + 4.5, box.width() - 9, box.height() - 9);
    cairo_stroke(cr);
    cairo_restore(cr);
  }
}

void draw_checkbox(cairo_t* cr, const Control& control, Box box) {
  const auto colours = status_control_colors(control.id);
  fill_box(cr, box, colours.background);
  // A disabled checkbox draws its square, tick and label in the secondary colour.
  const Rgb text = is_disabled(control.id) ? palette::kSecondary : colours.text;
  // The 14-px square is centred vertically and sits 1 px from the box's left edge. The tick is a
  // filled square inset 3 px, and the label starts 8 px right of the square.
  const int top = box.top + (box.height() - kCheckSize) / 2;
  const Box mark{box.left + 1, top, box.left + 1 + kCheckSize, top + kCheckSize};
  fill_box(cr, mark, palette::kGround);
  set_source(cr, text);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, mark.left + 0.5, mark.top + 0.5, kCheckSize - 1, kCheckSize - 1);
  cairo_stroke(cr);
  if (g_status->startup_checked)
    fill_box(cr, {mark.left + 3, mark.top + 3, mark.right - 3, mark.bottom - 3}, text);
  draw_text(cr, control.text, {mark.right + 8, box.top, box.right, box.bottom}, 14, false, text,
            false);
}

// The log shows its selection only while it has the keyboard focus, as an edit control does.
bool log_has_focus() {
  return g_status->focused == kLogId && gtk_widget_has_focus(g_status->area) == TRUE;
}

// selected_columns gives byte offsets within the line, the same unit as Pango's attribute indices,
// so the range can be used directly.
void draw_log_line(cairo_t* cr, std::int32_t index, Box box, Rgb colour) {
  const auto& text = g_status->log.lines()[static_cast<std::size_t>(index)];
  // An empty line draws nothing, including no selection highlight.
  if (text.empty()) return;
  PangoLayout* layout = log_line_layout(g_status->area, text);
  const auto [from, to] = g_status->log.selected_columns(index);
  if (from < to && log_has_focus()) {
    PangoAttrList* attributes = pango_attr_list_new();
    const auto ground = palette::kSelectionGround;
    const auto ink = palette::kSelectionText;
    // Multiplying by 257 maps 0–255 onto Pango's 0–65535 range; for example, 255 × 257 = 65535.
    PangoAttribute* back =
        pango_attr_background_new(ground.r * 257, ground.g * 257, ground.b * 257);
    PangoAttribute* fore = pango_attr_foreground_new(ink.r * 257, ink.g * 257, ink.b * 257);
    for (PangoAttribute* attribute : {back, fore}) {
      attribute->start_index = static_cast<guint>(from);
      attribute->end_index = static_cast<guint>(to);
      pango_attr_list_insert(attributes, attribute);
    }
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
  }
  cairo_save(cr);
  cairo_rectangle(cr, box.left, box.top, box.width(), box.height());
  cairo_clip(cr);
  set_source(cr, colour);
  cairo_move_to(cr, box.left, box.top);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

void draw_log(cairo_t* cr) {
  // The background spans the log and its strip together, so the space between them is filled even
  // when the strip is hidden.
  const auto place = place_log();
  const auto colours = status_control_colors(kLogId);
  fill_box(cr, {place.log.left, place.log.top, place.strip.right, place.strip.bottom},
           colours.background);
  const auto metrics = g_status->log.metrics();
  int y = place.log.top + kLogPadding;
  Box inner = place.log;
  inner.left += kLogPadding;
  // Only whole lines are drawn, starting at the model's first visible line. For example, with top
  // 100, bottom 300 and 16-px lines, y runs 104, 120, … 280, which draws 12 lines.
  for (auto i = metrics.first; i < metrics.lines && y + g_status->line_height <= place.log.bottom;
       ++i, y += g_status->line_height) {
    draw_log_line(cr, i, {inner.left, y, inner.right, y + g_status->line_height}, colours.text);
  }
  if (!place.strip_shown) return;
  const Box strip = place.strip;
  fill_box(cr, strip, palette::kStripPanel);
  const auto g = strip_geometry(metrics, strip.height());
  // A strip that cannot scroll shows only its panel, with no outline or thumb.
  if (!g.scrollable) return;
  set_source(cr, palette::kStripAccent);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, strip.left + 0.5, strip.top + 0.5, strip.width() - 1, strip.height() - 1);
  cairo_stroke(cr);
  const int top = strip.top + g.thumb_top;
  fill_box(cr, {strip.left + 2, top, strip.right - 2, top + g.thumb_length}, palette::kStripAccent);
  // A 2-px light band at the thumb's top and a 2-px dark band at its bottom are painted over the
  // accent fill.
  fill_box(cr, {strip.left + 2, top, strip.right - 2, top + 2}, palette::kThumbLight);
  fill_box(cr, {strip.left + 2, top + g.thumb_length - 2, strip.right - 2, top + g.thumb_length},
           palette::kThumbDark);
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer) {
  // The window is painted in three layers: the model's background items, then each laid-out
  // control in layout order, then a report of the drawn state to the observer.
  if (g_status == nullptr) return FALSE;
  for (const auto& item : paint_status_window(g_status->width, g_status->height)) {
    switch (item.kind) {
      case PaintKind::fill:
        fill_box(cr, item.box, item.fill);
        break;
      case PaintKind::card:
        round_box(cr, item.box, item.pen, item.fill);
        break;
      case PaintKind::text:
        draw_text(cr, item.text, item.box, item.size, false, item.fill, item.centred);
        break;
    }
  }
  for (const auto& placed : g_status->layout) {
    const auto* control = find_control(placed.id);
    if (control == nullptr) continue;
    switch (control->kind) {
      case ControlKind::label: {
        const auto colours = status_control_colors(placed.id);
        const auto text =
            placed.id == 100 ? std::string(control->text) : card_text(g_status->texts, placed.id);
        draw_text(cr, text, placed.box, control->font_size, control->semibold, colours.text,
                  control->centred, control->lines);
        break;
      }
      case ControlKind::flat_button:
      case ControlKind::rounded_button:
        draw_button(cr, *control, placed.box);
        break;
      case ControlKind::checkbox:
        draw_checkbox(cr, *control, placed.box);
        break;
      case ControlKind::log:
        draw_log(cr);
        break;
      // The edit control is the native GtkEntry laid over the area, and the strip is drawn by
      // draw_log, so neither is painted here.
      case ControlKind::edit:
      case ControlKind::strip:
        break;
    }
  }
  if (g_status->hooks.view_observer) {
    StatusWindowView view;
    view.width = g_status->width;
    view.height = g_status->height;
    view.texts = g_status->texts;
    view.install_enabled = g_status->install_enabled;
    // The checkbox's state is reported only while it is enabled and left unset otherwise.
    if (g_status->startup) view.startup_checked = g_status->startup_checked;
    view.backup_field = gtk_entry_get_text(GTK_ENTRY(g_status->field));
    view.backup_field_focused = gtk_widget_is_focus(g_status->field) == TRUE;
    view.log = g_status->log.metrics();
    view.log_selection = g_status->log.selection();
    view.log_focused = log_has_focus();
    view.strip_shown = place_log().strip_shown;
    g_status->hooks.view_observer(view);
  }
  // Set only after a complete draw, so status_window_drawn reports whether the latest rendered
  // record has reached the screen.
  g_status->shown_drawn = true;
  return TRUE;
}

void place_field() {
  // The entry is aligned to the overlay's start, so its margins place its top-left corner at the
  // field box's corner.
  const auto box = control_box(g_status->layout, kFieldId).value_or(Box{});
  gtk_widget_set_margin_start(g_status->field, box.left);
  gtk_widget_set_margin_top(g_status->field, box.top);
  gtk_widget_set_size_request(g_status->field, box.width(), box.height());
}

void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer) {
  if (g_status == nullptr) return;
  // Allocations of the same size change nothing and are ignored. A new size rebuilds the layout,
  // the log's wrap width and the field's place, in that order, then redraws.
  if (allocation->width == g_status->width && allocation->height == g_status->height) return;
  g_status->width = allocation->width;
  g_status->height = allocation->height;
  g_status->layout = layout_status_window(g_status->width, g_status->height);
  g_status->log.set_wrap(log_wrap(g_status->area, g_status->layout));
  place_field();
  gtk_widget_queue_draw(g_status->area);
}

// The window's first size, from the work area of the primary screen (the first one when none is
// marked primary).
WindowSize initial_window_size() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  // With no monitor at all, the work area is taken as the standard window plus its frame
  // allowance.
  GdkRectangle area{0, 0, kStatusWindowWidth + kFrameAllowanceWidth,
                    kStatusWindowHeight + kFrameAllowanceHeight};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return status_window_size(area.width, area.height);
}

// Only buttons and checkboxes count, and only while enabled. A press elsewhere sets no pressed
// control.
std::optional<int> clickable_at(double x, double y) {
  const auto id = control_at(g_status->layout, static_cast<int>(x), static_cast<int>(y));
  if (!id) return std::nullopt;
  const auto* control = find_control(*id);
  if (control == nullptr) return std::nullopt;
  const bool clickable = control->kind == ControlKind::flat_button ||
                         control->kind == ControlKind::rounded_button ||
                         control->kind == ControlKind::checkbox;
  if (!clickable || is_disabled(*id)) return std::nullopt;
  return id;
}

// The text position under a point of the log; points above or below it reach the lines
// scrolled out of view.
std::size_t log_position_at(const LogPlace& place, double x, double y) {
  // Rows above the log give negative numbers. The row is clamped to ±1e6 before the cast to int32,
  // so points far outside cannot overflow it, and line_at_row maps such rows to lines scrolled out
  // of view.
  const double row = std::floor((y - place.log.top - kLogPadding) / g_status->line_height);
  const auto line =
      g_status->log.line_at_row(static_cast<std::int32_t>(std::clamp(row, -1e6, 1e6)));
  const auto& text = g_status->log.lines()[static_cast<std::size_t>(line)];
  PangoLayout* layout = log_line_layout(g_status->area, text);
  int index = 0, trailing = 0;
  // A point left of the text is clamped to its start. y is passed as 0 because the layout holds
  // one line.
  const double dx = std::max(x - place.log.left - kLogPadding, 0.0);
  pango_layout_xy_to_index(layout, static_cast<int>(dx * PANGO_SCALE), 0, &index, &trailing);
  g_object_unref(layout);
  // `trailing` counts characters past the index when the point lies in a glyph's right half.
  std::size_t column = static_cast<std::size_t>(std::max(index, 0));
  // For example, index 3 with trailing 1 steps over one UTF-8 character from byte 3; for a
  // two-byte character the column becomes 5.
  if (trailing > 0 && column < text.size()) {
    column = static_cast<std::size_t>(g_utf8_offset_to_pointer(text.c_str() + column, trailing) -
                                      text.c_str());
  }
  return g_status->log.position(line, column);
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer) {
  if (g_status == nullptr || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  const auto place = place_log();
  const int x = static_cast<int>(event->x), y = static_cast<int>(event->y);
  // GTK sends each press of a double click as a single press first, so this event adds only the
  // word selection. A double press outside the log is consumed and does nothing.
  if (event->type == GDK_2BUTTON_PRESS) {
    if (place.log.contains(x, y)) {
      g_status->log.select_word(log_position_at(place, event->x, event->y));
      gtk_widget_queue_draw(g_status->area);
    }
    return TRUE;
  }
  // Triple presses are not handled and are passed on.
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  // Any press gives the drawing area keyboard focus, so the log's keys and selection drawing work
  // after a click.
  gtk_widget_grab_focus(g_status->area);
  // The strip is tested before the log, and only while it is shown.
  if (place.strip_shown && place.strip.contains(x, y)) {
    g_status->focused = kLogId;
    g_status->log.strip_press(y - place.strip.top, place.strip.height());
  } else if (place.log.contains(x, y)) {
    g_status->focused = kLogId;
    const bool extend = (event->state & GDK_SHIFT_MASK) != 0;
    g_status->log.press(log_position_at(place, event->x, event->y), extend);
  } else if (auto id = clickable_at(event->x, event->y)) {
    g_status->pressed = id;
    g_status->focused = id;
  }
  gtk_widget_queue_draw(g_status->area);
  return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer) {
  // Motion is handled only during a text selection or a thumb drag. Otherwise it is passed on, so
  // plain pointer moves cost no redraw.
  if (g_status == nullptr) return FALSE;
  const auto place = place_log();
  if (g_status->log.selecting()) {
    g_status->log.drag_to(log_position_at(place, event->x, event->y));
  } else if (g_status->log.dragging()) {
    g_status->log.strip_motion(static_cast<int>(event->y) - place.strip.top, place.strip.height());
  } else {
    return FALSE;
  }
  gtk_widget_queue_draw(g_status->area);
  return TRUE;
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer) {
  if (g_status == nullptr || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // Both drags end on any primary release, wherever the pointer is.
  g_status->log.strip_release();
  g_status->log.release();
  const auto pressed = g_status->pressed;
  g_status->pressed.reset();
  gtk_widget_queue_draw(g_status->area);
  // A command fires only when the release lands on the same clickable control as the press. Moving
  // off the control before releasing cancels it.
  if (pressed && clickable_at(event->x, event->y) == pressed && g_status->hooks.command) {
    // The command may destroy the window: nothing of it is touched afterwards.
    const auto command = g_status->hooks.command;
    command(*pressed);
  }
  return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  if (g_status == nullptr) return FALSE;
  const auto place = place_log();
  // The wheel works over the log and its strip together, not over the rest of the window.
  const Box column{place.log.left, place.log.top, place.strip.right, place.strip.bottom};
  if (!column.contains(static_cast<int>(event->x), static_cast<int>(event->y))) return FALSE;
  // One wheel notch is 120 units, up positive, as the model counts them.
  int delta = 0;
  if (event->direction == GDK_SCROLL_UP) delta = 120;
  if (event->direction == GDK_SCROLL_DOWN) delta = -120;
  // Smooth delta_y is positive downwards, so it is negated; for example, 0.5 becomes −60. Left and
  // right scrolls leave 0 and are passed on.
  if (event->direction == GDK_SCROLL_SMOOTH) delta = static_cast<int>(-event->delta_y * 120);
  if (delta == 0) return FALSE;
  g_status->log.wheel(delta);
  gtk_widget_queue_draw(g_status->area);
  return TRUE;
}

// The keys of the focused log: caret moves (Shift extends the selection), Ctrl+A selects
// everything, Ctrl+C and Ctrl+Insert copy the selection.
bool log_key(const GdkEventKey* event) {
  const bool control = (event->state & GDK_CONTROL_MASK) != 0;
  const bool shift = (event->state & GDK_SHIFT_MASK) != 0;
  // The key is lowercased, so Ctrl+Shift+C and Ctrl+Shift+A act like their plain forms.
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (control && (key == GDK_KEY_c || key == GDK_KEY_Insert || key == GDK_KEY_KP_Insert)) {
    const auto text = g_status->log.selected_text();
    if (!text.empty()) {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                             static_cast<gint>(text.size()));
    }
    // The copy keys are consumed even when nothing is selected and the clipboard is left
    // unchanged.
    return true;
  }
  if (control && key == GDK_KEY_a) {
    g_status->log.select_all();
    return true;
  }
  std::optional<CaretMove> move;
  switch (key) {
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      move = control ? CaretMove::word_left : CaretMove::left;
      break;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      move = control ? CaretMove::word_right : CaretMove::right;
      break;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      move = CaretMove::up;
      break;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      move = CaretMove::down;
      break;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      move = control ? CaretMove::text_start : CaretMove::line_start;
      break;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      move = control ? CaretMove::text_end : CaretMove::line_end;
      break;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      move = CaretMove::page_up;
      break;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      move = CaretMove::page_down;
      break;
    // Keys the log does not use return false, so on_key passes them on to GTK.
    default:
      return false;
  }
  g_status->log.move_caret(*move, shift);
  return true;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (g_status == nullptr) return FALSE;
  // on_key is connected to the window, so Escape sends kCloseId whatever has focus, including the
  // backup field.
  if (event->keyval == GDK_KEY_Escape && g_status->hooks.command) {
    constexpr int kCloseId = 22;
    const auto command = g_status->hooks.command;
    command(kCloseId);
    return TRUE;
  }
  // Log keys apply only while the log is focused in both the model and GTK.
  if (log_has_focus() && log_key(event)) {
    gtk_widget_queue_draw(g_status->area);
    return TRUE;
  }
  return FALSE;
}

gboolean on_focus_change(GtkWidget* widget, GdkEventFocus*, gpointer) {
  // Returns FALSE so that GTK's own focus handling still runs after the redraw.
  gtk_widget_queue_draw(widget);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  if (g_status != nullptr) {
    // Tracked so that status_window_visible treats a minimized window as not visible.
    g_status->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return FALSE;
}

void on_destroyed(GtkWidget* widget, gpointer) {
  // The state is freed only for its own window. Afterwards g_status is null, and every public
  // function does nothing.
  if (g_status == nullptr || g_status->window != widget) return;
  delete g_status;
  g_status = nullptr;
}

void on_field_changed(GtkEditable*, gpointer) {
  if (g_status == nullptr) return;
  // This also runs when gtk_entry_set_text changes the entry, so backup.text follows both user
  // edits and programmatic ones.
  g_status->backup.text = gtk_entry_get_text(GTK_ENTRY(g_status->field));
}

}  // namespace

bool ensure_status_window(const StatusWindowHooks& hooks) {
  // Calling this again while a window exists keeps the existing window and its first hooks.
  if (g_status != nullptr) return true;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return false;
  g_status = new StatusWindow{};
  g_status->hooks = hooks;
  g_status->window = window;
  gtk_widget_set_name(window, "pellucor-status");
  gtk_window_set_title(GTK_WINDOW(window), (std::string(host::kProductName) + " status").c_str());
  gtk_window_set_wmclass(GTK_WINDOW(window), kApplicationName, kApplicationName);
  const auto size = initial_window_size();
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
  GdkGeometry hints{};
  hints.min_width = kStatusMinWidth;
  hints.min_height = kStatusMinHeight;
  // Only the minimum size is hinted; no maximum is set.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* area = gtk_drawing_area_new();
  // The area must be able to take focus, because log keys and selection drawing depend on it
  // having focus.
  gtk_widget_set_can_focus(area, TRUE);
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                  GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK);
  gtk_container_add(GTK_CONTAINER(overlay), area);
  GtkWidget* field = gtk_entry_new();
  gtk_widget_set_name(field, "pellucor-backup-folder");
  gtk_widget_set_halign(field, GTK_ALIGN_START);
  gtk_widget_set_valign(field, GTK_ALIGN_START);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), field);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  g_status->area = area;
  g_status->field = field;
  // The line height is measured before the first layout, because log_wrap and place_log's line
  // count both depend on it.
  g_status->line_height = measure_line_height(area);
  g_status->width = size.width;
  g_status->height = size.height;
  g_status->layout = layout_status_window(g_status->width, g_status->height);
  g_status->log.set_wrap(log_wrap(area, g_status->layout));
  place_field();
  // Signals are connected only after g_status is fully filled in, since each handler reads it.
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), nullptr);
  g_signal_connect(area, "size-allocate", G_CALLBACK(on_size_allocate), nullptr);
  g_signal_connect(area, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(area, "button-release-event", G_CALLBACK(on_release), nullptr);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(area, "scroll-event", G_CALLBACK(on_scroll), nullptr);
  // The log's selection shows only while the drawing area has the focus.
  g_signal_connect(area, "focus-in-event", G_CALLBACK(on_focus_change), nullptr);
  g_signal_connect(area, "focus-out-event", G_CALLBACK(on_focus_change), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroyed), nullptr);
  g_signal_connect(field, "changed", G_CALLBACK(on_field_changed), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(area);
  return true;
}

bool status_window_exists() { return g_status != nullptr; }

bool status_window_visible() {
  // A minimized window counts as not visible even while GTK reports it visible.
  return g_status != nullptr && gtk_widget_get_visible(g_status->window) && !g_status->iconified;
}

bool status_window_shows(const StatusRecord& record) {
  return g_status != nullptr && g_status->shown == record;
}

// Reports true when no window exists, as well as once the latest render has been drawn.
bool status_window_drawn() { return g_status == nullptr || g_status->shown_drawn; }

bool render_status(const StatusRecord& record) {
  // An equal record returns false and queues no redraw.
  if (g_status == nullptr || g_status->shown == record) return false;
  g_status->texts = status_texts(record);
  // The log keeps its selection and first visible line across the new text.
  g_status->log.set_text(g_status->texts.activity);
  (void)place_log();
  g_status->shown = record;
  g_status->shown_drawn = false;
  gtk_widget_queue_draw(g_status->area);
  return true;
}

void present_status_window() {
  if (g_status == nullptr) return;
  // The window is shown, restored from minimized, then raised, so that a hidden or minimized
  // window both come forward.
  gtk_widget_show(g_status->window);
  gtk_window_deiconify(GTK_WINDOW(g_status->window));
  gtk_window_present(GTK_WINDOW(g_status->window));
}

void destroy_status_window() {
  // on_destroyed then frees the state and clears g_status.
  if (g_status != nullptr) gtk_widget_destroy(g_status->window);
}

void set_update_install_enabled(bool enabled) {
  // A redraw is queued only when the value actually changes.
  if (g_status == nullptr || g_status->install_enabled == enabled) return;
  g_status->install_enabled = enabled;
  gtk_widget_queue_draw(g_status->area);
}

void set_startup_check(std::optional<bool> checked) {
  if (g_status == nullptr) return;
  g_status->startup = checked;
  if (checked) g_status->startup_checked = *checked;
  gtk_widget_queue_draw(g_status->area);
}

void offer_backup_folder(const std::optional<std::string>& folder) {
  if (g_status == nullptr) return;
  g_status->backup.focused = gtk_widget_is_focus(g_status->field) == TRUE;
  // The field's current focus is stored in the model before the offer. Only when offer returns
  // true is the entry replaced, using backup.text.
  if (g_status->backup.offer(folder)) {
    gtk_entry_set_text(GTK_ENTRY(g_status->field), g_status->backup.text.c_str());
  }
}

std::string backup_folder_text() {
  if (g_status == nullptr) return {};
  // Reads the live entry, so the result includes edits the user has not otherwise submitted.
  return gtk_entry_get_text(GTK_ENTRY(g_status->field));
}

void set_backup_folder_text(const std::string& text) {
  if (g_status == nullptr) return;
  g_status->backup.text = text;
  // Sets the model first. The changed signal from the entry then writes the same text again.
  gtk_entry_set_text(GTK_ENTRY(g_status->field), text.c_str());
}

}  // namespace pellucor::desktop::gtk
