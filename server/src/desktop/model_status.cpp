// The tray's status word and tooltip.
#include "desktop/model_status.hpp"

#include "host/command_line.hpp"

namespace pellucor::desktop {
namespace {

// Length of the UTF-8 sequence that starts with `lead` and the UTF-16 units it needs; an
// ill-formed start counts as one byte and one unit.
struct Sequence {
  std::size_t bytes;
  std::size_t units;
};

Sequence sequence_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    length = 2;
  }
  if (length > 1) {
    if (at + length > text.size()) return {1, 1};
    for (std::size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return {1, 1};
    }
  }
  return {length, length == 4 ? 2u : 1u};
}

}  // namespace

std::string tray_status_text(const StatusSnapshot& snapshot) {
  if (snapshot.stopping) return std::string(kStatusStopping);
  if (snapshot.engine_slots_available < snapshot.max_processes) {
    return std::string(kStatusEngineActive);
  }
  if (snapshot.import_label) return *snapshot.import_label;
  return std::string(kStatusReady);
}

std::string cut_to_utf16_units(std::string_view text, std::size_t max_units) {
  std::size_t at = 0;
  std::size_t units = 0;
  while (at < text.size()) {
    const auto next = sequence_at(text, at);
    if (units + next.units > max_units) break;
    units += next.units;
    at += next.bytes;
  }
  return std::string(text.substr(0, at));
}

std::string tray_tooltip_text(std::string_view status_word) {
  std::string text(host::kProductName);
  text.append(kTooltipSeparator);
  text.append(status_word);
  return cut_to_utf16_units(text, kTooltipMaxUnits);
}

}  // namespace pellucor::desktop
