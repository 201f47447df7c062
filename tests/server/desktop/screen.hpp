// Screenshots of a window on the test display, read back as pixels: a window's picture as the
// X server holds it, sampled at points and compared region by region.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/status_model.hpp"
#include "x_session.hpp"

namespace pellucor::test {

// The status window's title, as the tests find the window by it.
inline constexpr const char* kStatusWindowPattern = "^Pellucor Ostrabine status$";

struct Picture {
  int width = 0, height = 0;
  std::string pixels;  // RGB, 3 bytes a pixel, rows top to bottom

  [[nodiscard]] std::optional<desktop::Rgb> at(int x, int y) const;
  // The pixels inside a box (clipped to the picture), row by row: equal regions draw the same.
  [[nodiscard]] std::string region(desktop::Box box) const;
  // How many pixels inside a box have exactly this colour.
  [[nodiscard]] std::size_t count(desktop::Box box, desktop::Rgb colour) const;
};

// Takes a picture of window `id` with ImageMagick's `import`, kept as `file` (a PPM) so that it
// can be looked at afterwards; nothing when it fails.
[[nodiscard]] std::optional<Picture> take_screenshot(XSession& session, const std::string& id,
                                                     const std::filesystem::path& file);
// Reads a binary PPM of depth 255; nothing when it is not one or is cut short.
[[nodiscard]] std::optional<Picture> read_picture(const std::filesystem::path& file);

}  // namespace pellucor::test
