// The tray's status word and the icon's tooltip, computed from a snapshot of the service's state
// so that the words can be tested without a desktop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellucor::desktop {

inline constexpr std::string_view kStatusStopping = "Stopping";
inline constexpr std::string_view kStatusEngineActive = "Engine active";
inline constexpr std::string_view kStatusReady = "Ready";
// Separator between the title and the status word: one space, U+00B7 MIDDLE DOT, one space.
inline constexpr std::string_view kTooltipSeparator = " \u00B7 ";
// The tooltip is cut to this many UTF-16 code units, as the notification area allows no more.
inline constexpr std::size_t kTooltipMaxUnits = 127;

// What the status word is decided from; read once per tick.
struct StatusSnapshot {
  bool stopping = false;
  std::uint64_t engine_slots_available = 0;
  std::uint64_t max_processes = 0;
  // The import's short label while an automatic import runs.
  std::optional<std::string> import_label;
};

// "Stopping", "Engine active", the import label or "Ready", in that order of precedence.
[[nodiscard]] std::string tray_status_text(const StatusSnapshot& snapshot);

// "Pellucor Ostrabine · {word}", cut to at most 127 UTF-16 code units without splitting a
// character.
[[nodiscard]] std::string tray_tooltip_text(std::string_view status_word);

// `text` cut after at most `max_units` UTF-16 code units, never inside a character; `text` is
// taken as UTF-8 (an ill-formed byte counts as one unit).
[[nodiscard]] std::string cut_to_utf16_units(std::string_view text, std::size_t max_units);

}  // namespace pellucor::desktop
