// Screenshots of the test display as pixels (see screen.hpp).
#include "screen.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace pellucor::test {

// Returns nothing for any point outside the picture; otherwise the pixel starts at byte (y * width
// + x) * 3, so in a picture 10 wide the point (2, 1) reads bytes 36 to 38, each cast to an
// unsigned byte.
std::optional<desktop::Rgb> Picture::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)) *
                 3;
  return desktop::Rgb{static_cast<std::uint8_t>(pixels[i]),
                      static_cast<std::uint8_t>(pixels[i + 1]),
                      static_cast<std::uint8_t>(pixels[i + 2])};
}

// Each edge is clamped to the picture before copying, and the rows are appended one after another,
// so two regions compare equal as strings only when they have the same size and the same pixels.
std::string Picture::region(desktop::Box box) const {
  std::string out;
  const int left = std::clamp(box.left, 0, width), right = std::clamp(box.right, 0, width);
  const int top = std::clamp(box.top, 0, height), bottom = std::clamp(box.bottom, 0, height);
  for (int y = top; y < bottom; ++y) {
    const auto row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
    out.append(pixels, row + static_cast<std::size_t>(left) * 3,
               static_cast<std::size_t>(right - left) * 3);
  }
  return out;
}

// The box is not clipped: points outside give nothing from at(), which never equals a colour and
// so adds zero.
std::size_t Picture::count(desktop::Box box, desktop::Rgb colour) const {
  std::size_t found = 0;
  for (int y = box.top; y < box.bottom; ++y) {
    for (int x = box.left; x < box.right; ++x) found += at(x, y) == colour ? 1 : 0;
  }
  return found;
}

std::optional<Picture> take_screenshot(XSession& session, const std::string& id,
                                       const std::filesystem::path& file) {
  // import writes the window as a PPM with 8 bits a channel, which read_picture then parses from
  // the same file.
  const auto shot = session.run("import", {"-window", id, "-depth", "8", "ppm:" + file.string()});
  if (shot.exit_code != 0) return std::nullopt;
  return read_picture(file);
}

std::optional<Picture> read_picture(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  Picture picture;
  int depth = 0;
  // The header is read as whitespace-separated tokens, and only a P6 file whose maximum value is
  // 255 is accepted.
  if (!(in >> magic >> picture.width >> picture.height >> depth) || magic != "P6" || depth != 255) {
    return std::nullopt;
  }
  // Skips the single whitespace byte between the header and the binary pixels.
  in.get();
  picture.pixels.assign(std::istreambuf_iterator<char>(in), {});
  // Fewer bytes than width * height * 3 means the file was cut short; extra bytes are kept.
  if (picture.pixels.size() < static_cast<std::size_t>(picture.width) * picture.height * 3) {
    return std::nullopt;
  }
  return picture;
}

}  // namespace pellucor::test
