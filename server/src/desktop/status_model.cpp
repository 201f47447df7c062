// The status window's decisions, kept apart from GTK so that every rectangle, colour, text and
// scroll step can be checked without a display.
#include "desktop/status_model.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "desktop/model_status.hpp"
#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "json/json.hpp"

namespace pellucor::desktop {
namespace {

// CRLF breaks. A paragraph break separates the activity log's three entries. status_texts cuts the
// imports card at the first single break.
constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kParagraphBreak = "\r\n\r\n";
// Leads the status line: a bullet and two spaces before the headline.
constexpr std::string_view kBullet = "\u25CF  ";
constexpr std::string_view kVersionSeparator = "  \u00B7  Version ";
constexpr std::string_view kSessionsSuffix = " active sessions";
// The activity log's marks, one per entry and fixed by entry, whatever the entry says: the
// service's state, the background work (the imports, and the explorer's indexing while it waits
// for disk space, on a line of its own), the updates.
constexpr std::string_view kServiceMark = "ok  ";
constexpr std::string_view kImportMark = "--  ";
constexpr std::string_view kUpdateMark = "!!  ";
// The three pieces join around two sizes from disk_size_text, e.g. "Explorer indexing waits for
// disk space: 1.5 GB free, resumes at 2.1 GB (room kept for imports and backups)".
constexpr std::string_view kIndexingWaitLead = "Explorer indexing waits for disk space: ";
constexpr std::string_view kIndexingWaitFree = " free, resumes at ";
constexpr std::string_view kIndexingWaitTail = " (room kept for imports and backups)";

// Wheel deltas count one notch per 120 units. Smaller deltas build up in WheelResult::remainder
// until they make a notch.
constexpr std::int32_t kWheelUnit = 120;
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Clamps a 64-bit product or difference into the int32 range instead of letting the narrowing cast
// wrap.
std::int32_t saturate(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, kI32Min, kI32Max));
}

// The window's controls, in creation order. Ids below 100 share their number with the CommandId a
// click sends, e.g. 12 is open_engines and 30 is save_backup_folder. Ids from 100 up are
// window-only. find_control returns the first entry with a matching id.
const std::vector<Control> kControls = {
    {100, ControlKind::label, "Overview", 32, true},
    {101, ControlKind::label, "Ready", 15, true, false, false, false, 2},
    {102, ControlKind::label, "0", 32, true, false, true},
    {103, ControlKind::label, host::kDefaultListen, 16, true, false, true},
    {104, ControlKind::label, "0", 32, true, false, true},
    {105, ControlKind::label, "0 active sessions", 13, false, false, true},
    {106, ControlKind::label, "", 13, false, false, false, false, 2},
    {107, ControlKind::label, "", 13, false, false, false, false, 2},
    {108, ControlKind::label, "", 13, false, false, false, false, 3},
    {28, ControlKind::checkbox, "Start Ostrabine when I sign in", 14},
    {29, ControlKind::edit, "", 14},
    {30, ControlKind::rounded_button, "Save folder", 14},
    {110, ControlKind::flat_button, "\u25A6  Overview", 14, true},
    {12, ControlKind::flat_button, "Engines", 14, false, false, false, true},
    {13, ControlKind::flat_button, "Archive", 14, false, false, false, true},
    {25, ControlKind::flat_button, "Import", 14, false, false, false, true},
    {26, ControlKind::flat_button, "Reports", 14, false, false, false, true},
    {16, ControlKind::flat_button, "Show token\u2026", 14},
    {23, ControlKind::flat_button, "Check for updates\u2026", 14},
    {24, ControlKind::flat_button, "Update and restart", 14},
    {11, ControlKind::rounded_button, "Open Pellucor", 16, true},
    {27, ControlKind::rounded_button, "Copy address", 14},
    {10, ControlKind::rounded_button, "Refresh", 14},
    {22, ControlKind::rounded_button, "Close", 14},
    {109, ControlKind::log, "", 13, false, true},
    {111, ControlKind::strip, "Scroll activity", 0},
};

// An unknown id is not flat, so it gets an outline and centred text in owner_button_look.
bool is_flat(int id) {
  const auto* control = find_control(id);
  return control != nullptr && control->kind == ControlKind::flat_button;
}

// "Refresh" and "Close" sit at the foot of the sidebar, on its colour.
bool in_sidebar(int id) { return is_flat(id) || id == 10 || id == 22; }

}  // namespace

// Returns the static table, so references and pointers into it stay valid for the program's life.
const std::vector<Control>& status_controls() { return kControls; }

// Linear search; nullptr when the id has no control.
const Control* find_control(int id) {
  for (const auto& control : kControls) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

// The work area less the frame allowance, held between the minimum and the default size.
// std::clamp needs each minimum to be no greater than its default.
WindowSize status_window_size(int work_width, int work_height) {
  return {std::clamp(work_width - kFrameAllowanceWidth, kStatusMinWidth, kStatusWindowWidth),
          std::clamp(work_height - kFrameAllowanceHeight, kStatusMinHeight, kStatusWindowHeight)};
}

// Everything but the activity log has a fixed place from the top; the log takes the height that
// is left, and "Refresh" and "Close" keep to the sidebar's foot, below its other buttons.
std::vector<PlacedControl> layout_status_window(int width, int height) {
  const int w = width;
  const int h = height;
  // c is the content width: w - 270, but never below 620, so a narrow window is laid out as if 890
  // wide. For w = 1000, c = 730 and side = (730 - 280) / 2 - 72 = 153.
  const int c = std::max(w - 270, 620);
  const int side = (c - 280) / 2 - 72;
  // The activity log takes what is left below y = 550, at least one pixel. h = 700 gives 150.
  const int log_height = std::max(h - 550, 1);
  // Turns x, y, width, height into a Box of left, top, right, bottom.
  auto at = [](int x, int y, int cx, int cy) { return Box{x, y, x + cx, y + cy}; };
  // Entry order matters: control_at searches from the end, so a later box wins where boxes
  // overlap.
  std::vector<PlacedControl> placed = {
      {100, at(242, 16, c - 200, 42)},
      {101, at(242, 62, c - 190, 40)},
      {11, at(c + 72, 16, 170, 44)},
      {110, at(12, 20, 188, 44)},
      {12, at(12, 108, 188, 44)},
      {13, at(12, 156, 188, 44)},
      {25, at(12, 204, 188, 44)},
      {26, at(12, 252, 188, 44)},
      {16, at(12, 340, 188, 44)},
      {23, at(12, 388, 188, 44)},
      {24, at(12, 436, 188, 44)},
      {102, at(254, 129, side, 43)},
      {103, at(c / 2 + 116, 139, 252, 28)},
      {27, at(c / 2 + 181, 176, 122, 32)},
      {104, at(c / 2 + 442, 122, side, 43)},
      {105, at(c / 2 + 430, 191, side + 24, 22)},
      {106, at(402, 250, c - 179, 32)},
      {107, at(402, 301, c - 179, 32)},
      {108, at(402, 352, c - 179, 48)},
      {28, at(402, 415, c - 179, 28)},
      {29, at(402, 449, c - 289, 30)},
      {30, at(c + 127, 449, 105, 30)},
      {109, at(257, 526, c - 46, log_height)},
      {111, at(c + 216, 526, kStripWidth, log_height)},
      {10, at(12, h - 50, 90, 38)},
      {22, at(110, h - 50, 90, 38)},
  };
  return placed;
}

// The first box placed for id, or nullopt when the layout has none.
std::optional<Box> control_box(const std::vector<PlacedControl>& layout, int id) {
  for (const auto& placed : layout) {
    if (placed.id == id) return placed.box;
  }
  return std::nullopt;
}

// Searches from the last entry, matching the order in which later boxes sit over earlier ones.
std::optional<int> control_at(const std::vector<PlacedControl>& layout, int x, int y) {
  for (auto it = layout.rbegin(); it != layout.rend(); ++it) {
    if (it->box.contains(x, y)) return it->id;
  }
  return std::nullopt;
}

std::vector<PaintItem> paint_status_window(int width, int height) {
  const int w = width;
  const int h = height;
  // m is the midpoint between x = 214 and the right edge, the centre of the area right of the
  // sidebar. w = 1000 gives m = 607, so the centre card spans 467 to 747.
  const int m = (w + 214) / 2;
  using namespace palette;
  auto fill = [](Box box, Rgb colour) {
    PaintItem item;
    item.kind = PaintKind::fill;
    item.box = box;
    item.fill = colour;
    return item;
  };
  auto card = [](Box box, Rgb pen, Rgb colour) {
    PaintItem item;
    item.kind = PaintKind::card;
    item.box = box;
    item.fill = colour;
    item.pen = pen;
    return item;
  };
  auto text = [](std::string_view words, Box box, int size, Rgb colour, bool centred) {
    PaintItem item;
    item.kind = PaintKind::text;
    item.box = box;
    item.text = words;
    item.size = size;
    item.fill = colour;
    item.centred = centred;
    return item;
  };
  // Items are painted in order, so each one covers those before it: ground, sidebar, then the
  // 1-pixel border at x = 211.
  std::vector<PaintItem> items = {
      fill({0, 0, w, h}, kGround),
      fill({0, 0, 212, h}, kSidebar),
      fill({211, 0, 212, h}, kBorder),
      card({242, 108, w - 28, 228}, kBorder, kCard),
      card({m - 140, 118, m + 140, 218}, kAccent, kCard),
      fill({(w - 550) / 2 + 194, 167, m - 140, 169}, kOutline),
      fill({m + 140, 167, m + 188, 169}, kOutline),
      text("Connected clients", {254, 177, m - 200, 205}, 13, kSecondary, true),
      text("Ostrabine", {m - 140, 122, m + 140, 141}, 13, kText, true),
      // As wide as the card allows around the engine count's centre, so that the words fit the
      // narrowest window.
      text("Registered engines", {m + 188, 165, w - 28, 190}, 13, kSecondary, true),
      card({242, 240, w - 28, 491}, kBorder, kCard),
      // Each caption is centred on the first line of its value.
      text("Data folder", {258, 248, 397, 268}, 13, kSecondary, false),
      text("Automatic imports", {258, 299, 397, 319}, 13, kSecondary, false),
      text("Updates", {258, 350, 397, 370}, 13, kSecondary, false),
      text("Settings", {258, 419, 397, 439}, 13, kSecondary, false),
      text("Backup folder", {258, 454, 397, 474}, 13, kSecondary, false),
  };
  // Three 1-pixel dividers inside the second card, inset one pixel from its border on each side.
  for (const int y : {290, 341, 408}) items.push_back(fill({243, y, w - 29, y + 1}, kBorder));
  items.push_back(text("FOLDERS", {24, 80, 200, 104}, 12, kSecondary, false));
  items.push_back(text("TOOLS", {24, 308, 200, 336}, 12, kSecondary, false));
  items.push_back(text("ACTIVITY", {242, 499, w - 28, 519}, 12, kSecondary, false));
  // The activity card runs from y = 521 to 16 pixels above the bottom; the log and strip boxes sit
  // inside it.
  items.push_back(card({242, 521, w - 28, h - 16}, kBorder, kActivity));
  return items;
}

// Overview (110) always looks selected and has the accent bar. Open Pellucor (11) always has the
// accent face. Other buttons show the selected face only while pressed.
ButtonLook owner_button_look(int id, ButtonState state) {
  using namespace palette;
  ButtonLook look;
  const bool flat = is_flat(id);
  look.ground = in_sidebar(id) ? kSidebar : kGround;
  if (id == 110) {
    look.face = kSelected;
  } else if (id == 11) {
    look.face = kAccent;
  } else if (state.pressed) {
    look.face = kSelected;
  } else {
    look.face = look.ground;
  }
  // Flat buttons have no outline. They are left-aligned with a 14-pixel indent, while every other
  // button is centred.
  if (!flat) look.outline = id == 11 ? kAccent : kOutline;
  look.accent_bar = id == 110;
  if (id == 11) {
    look.text = state.disabled ? kSecondary : kGround;
    look.font_size = 16;
    look.semibold = true;
  } else {
    look.text = state.disabled ? kSecondary : kText;
    look.font_size = 14;
    look.semibold = id == 110;
  }
  look.centred = !flat;
  look.text_indent = flat ? 14 : 0;
  const auto* control = find_control(id);
  look.folder_mark = control != nullptr && control->folder_mark;
  look.focus_rectangle = state.focused;
  return look;
}

ControlColors status_control_colors(int id) {
  using namespace palette;
  // The toggle-startup checkbox and the figures 102 to 108 sit on the card colour; only the
  // address (103) is drawn in the accent colour.
  if (id == 28 || (id >= 102 && id <= 108)) return {kCard, id == 103 ? kAccent : kText};
  if (id == 109) return {kActivity, kText};
  if (id == 101) return {kGround, kStatusLine};
  return {kGround, kText};
}

// ---- Content ----

std::uint64_t slots_in_use(std::uint64_t limit, std::uint64_t available) {
  // An available count at or above the limit gives 0 instead of wrapping the unsigned subtraction;
  // limit 4 with 1 available gives 3.
  return available >= limit ? 0 : limit - available;
}

StatusRecord one_off_status(std::string message, std::string version) {
  StatusRecord record;
  // The message is copied into update before it is moved into headline; the reverse order would
  // leave update with a moved-from string.
  record.update = message;
  record.headline = std::move(message);
  record.version = std::move(version);
  return record;
}

std::optional<std::string> read_capped_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads one byte past the cap, so a file longer than the cap is told apart from one of exactly
  // the cap, which is accepted.
  std::string bytes(static_cast<std::size_t>(kStatusFileCap) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read sets eofbit and failbit but not badbit, so a small file passes. A failed open or
  // a read error gives nullopt.
  if (in.bad()) return std::nullopt;
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > kStatusFileCap) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

// Returns fallback when the file is missing, too large, not JSON, not an object, or its engines
// key is absent or not an array. Otherwise it returns the array's length, whatever the entries
// hold.
std::uint64_t count_configured_engines(const std::filesystem::path& config_path,
                                       std::uint64_t fallback) {
  const auto bytes = read_capped_file(config_path);
  if (!bytes) return fallback;
  const auto value = json::read_json(*bytes);
  if (!value || !value->is_object()) return fallback;
  const auto found = value->find(host::kEnginesKey);
  if (found == value->end() || !found->is_array()) return fallback;
  return found->size();
}

std::string choose_update_note(const std::string& message,
                               const std::filesystem::path& data_directory) {
  // A non-empty message wins. Otherwise the saved note is used if it is valid UTF-8. An empty
  // result makes status_texts show kNoUpdateChannel.
  if (!message.empty()) return message;
  auto bytes = read_capped_file(data_directory / host::kLastUpdateFileName);
  if (!bytes || !json::is_valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

StatusTexts status_texts(const StatusRecord& record) {
  StatusTexts out;
  const std::string_view headline =
      record.headline.empty() ? kStatusReady : std::string_view(record.headline);
  // For example, "● Ready  ·  Version " followed by record.version, with Ready used when the
  // headline is empty.
  out.status_line.append(kBullet).append(headline).append(kVersionSeparator).append(record.version);
  std::string_view import_lines;
  // Without service figures, the card texts stay empty apart from the suffixes and defaults below,
  // and the log's import entry is just its mark.
  if (const auto& figures = record.service) {
    out.clients = std::to_string(figures->clients);
    out.address = figures->address;
    out.engines = std::to_string(figures->engines);
    out.sessions = std::to_string(figures->sessions);
    out.data_folder = figures->data_folder;
    import_lines = figures->import_lines;
    // The imports card shows only the first line. With no break, find gives npos and the whole
    // text is kept.
    out.imports = std::string(import_lines.substr(0, import_lines.find(kLineBreak)));
  }
  out.sessions += kSessionsSuffix;
  out.updates = record.update.empty() ? std::string(kNoUpdateChannel) : record.update;
  out.activity.append(kServiceMark).append(headline).append(" on ").append(out.address);
  out.activity.append(kParagraphBreak).append(kImportMark).append(import_lines);
  // A wait of the explorer's indexing for disk space is one more line of the same entry: the log
  // keeps its three entries, and the cards show only the imports' first line.
  if (record.service && record.service->indexing_wait) {
    // The wait joins the import entry after a single break, so the log still has three paragraphs.
    out.activity.append(kLineBreak).append(indexing_wait_text(*record.service->indexing_wait));
  }
  out.activity.append(kParagraphBreak).append(kUpdateMark).append(out.updates);
  return out;
}

std::string indexing_wait_text(const IndexingWait& wait) {
  std::string text(kIndexingWaitLead);
  // The free space is rounded down and the resume level up, so the message never overstates free
  // space or understates the level to wait for.
  text.append(disk_size_text(wait.free_bytes, false))
      .append(kIndexingWaitFree)
      .append(disk_size_text(wait.resume_bytes, true))
      .append(kIndexingWaitTail);
  return text;
}

// Decimal units. For example, 1,500,000,000 bytes rounded down is 1500 MB, so it shows as 15
// tenths, "1.5 GB". With round_up, 2,050,000,001 bytes gives 21 tenths, "2.1 GB".
std::string disk_size_text(std::uint64_t bytes, bool round_up) {
  constexpr std::uint64_t kMegabyte = 1000 * 1000;
  constexpr std::uint64_t kTenthGigabyte = 100 * kMegabyte;
  const auto in_units = [round_up](std::uint64_t value, std::uint64_t unit) {
    return value / unit + (round_up && value % unit != 0 ? 1 : 0);
  };
  const std::uint64_t megabytes = in_units(bytes, kMegabyte);
  // The MB/GB choice follows rounding: 999,999,999 bytes rounded up is 1000 MB, so it shows as
  // "1.0 GB".
  if (megabytes < 1000) return std::to_string(megabytes) + " MB";
  const std::uint64_t tenths = in_units(bytes, kTenthGigabyte);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

// Ids without card text, including all buttons, get an empty string.
std::string card_text(const StatusTexts& texts, int id) {
  switch (id) {
    case 101:
      return texts.status_line;
    case 102:
      return texts.clients;
    case 103:
      return texts.address;
    case 104:
      return texts.engines;
    case 105:
      return texts.sessions;
    case 106:
      return texts.data_folder;
    case 107:
      return texts.imports;
    case 108:
      return texts.updates;
    default:
      return {};
  }
}

// ---- Activity log ----

std::int32_t LogMetrics::page() const { return std::max(visible, 1); }
// The highest first line that still fills the page. 50 lines with 20 visible gives 30; fewer lines
// than a page gives 0.
std::int32_t LogMetrics::last_first() const { return std::max(lines - page(), 0); }

// The thumb's length is page/lines of the strip height, kept between min(height, kMinThumb) and
// height. The products use 64 bits so large counts cannot overflow.
StripGeometry strip_geometry(const LogMetrics& metrics, std::int32_t height) {
  StripGeometry g;
  const auto page = metrics.page();
  // With everything visible, or no height, the default geometry is returned and no thumb is drawn.
  g.scrollable = metrics.lines > page && height > 0;
  if (!g.scrollable) return g;
  const auto raw = static_cast<std::uint64_t>(page) * static_cast<std::uint64_t>(height) /
                   static_cast<std::uint64_t>(metrics.lines);
  g.thumb_length = static_cast<std::int32_t>(
      std::clamp<std::uint64_t>(raw, static_cast<std::uint64_t>(std::min(height, kMinThumb)),
                                static_cast<std::uint64_t>(height)));
  g.track = height - g.thumb_length;
  const auto last = metrics.last_first();
  // The thumb's top moves in proportion to first over last_first. With track 160, first 40 and
  // last 80, it sits at 80. A first outside 0..last is clamped first.
  g.thumb_top = last <= 0 ? 0
                          : static_cast<std::int32_t>(static_cast<std::int64_t>(g.track) *
                                                      std::clamp(metrics.first, 0, last) / last);
  return g;
}

LogFit fit_activity_log(Box log, Box strip, const LogMetrics& metrics) {
  LogFit fit;
  // The log is first stretched over the strip's column and given the strip's height. Width and
  // height are at least one pixel.
  fit.log = {log.left, log.top, log.left + std::max(strip.right - log.left, 1),
             log.top + std::max(strip.bottom - strip.top, 1)};
  if (metrics.lines > metrics.page()) {
    // When the lines overflow the page, the log stops 6 pixels before the strip, which is then
    // shown.
    fit.log.right = log.left + std::max(strip.left - log.left - 6, 1);
    fit.strip_shown = true;
  }
  return fit;
}

// Any requested first line, even a negative or huge one, ends in 0..last_first.
std::int32_t clamp_first_line(const LogMetrics& metrics, std::int64_t target) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(target, 0, metrics.last_first()));
}

WheelResult wheel_scroll(const LogMetrics& metrics, std::int32_t remainder, std::int32_t delta,
                         std::uint32_t lines_per_notch) {
  const std::int64_t sum = static_cast<std::int64_t>(remainder) + delta;
  WheelResult result;
  // C++ division truncates toward zero, so the remainder keeps the delta's sign. Remainder 0 plus
  // delta 200 gives 1 notch and 80 left over.
  result.remainder = static_cast<std::int32_t>(sum % kWheelUnit);
  const std::int64_t notches = sum / kWheelUnit;
  // kWheelPageScroll scrolls a page per notch. Other values are capped at the int32 maximum so the
  // product stays within 64 bits.
  const std::int64_t per_notch = lines_per_notch == kWheelPageScroll
                                     ? metrics.page()
                                     : std::min<std::int64_t>(lines_per_notch, kI32Max);
  const std::int32_t lines = saturate(notches * per_notch);
  if (metrics.first < lines) {
    result.target = 0;
  } else {
    result.target =
        std::min(saturate(static_cast<std::int64_t>(metrics.first) - lines), metrics.last_first());
  }
  return result;
}

bool BackupFolderField::offer(const std::optional<std::string>& folder) {
  // No change while the user has focus in the field, when there is no folder, or when the text
  // already matches. true tells the caller to redraw the field.
  if (focused || !folder || *folder == text) return false;
  text = *folder;
  return true;
}

}  // namespace pellucor::desktop
