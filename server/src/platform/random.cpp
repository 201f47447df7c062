// getrandom and lower-case hex.
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace pellucor::platform {

// Loops because getrandom(2) may return fewer bytes than asked; each pass asks only for what is
// still missing.
std::expected<void, OsError> fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR ends the fill, leaving the bytes already written in `out`.
      return std::unexpected(last_os_error());
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, OsError> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // A count of 0 gives an empty vector, since the fill loop never runs.
  if (auto filled = fill_random(bytes); !filled) return std::unexpected(filled.error());
  return bytes;
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // For byte 0xa7, 0xa7 >> 4 is 10, giving 'a', and 0xa7 & 0x0f is 7, giving "a7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::string to_lower_hex(std::string_view bytes) {
  // Viewing chars as unsigned bytes keeps bytes above 127 from becoming negative table indices.
  return to_lower_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace pellucor::platform
