// Random hex ids (see ids.hpp).
#include "text/ids.hpp"

#include <array>
#include <bit>

#include "platform/random.hpp"

namespace pellucor::text {

// Draws `bytes` random bytes and hex-encodes them, so 16 bytes give 32 digits; a generator error
// is passed on unchanged rather than producing a short or empty id.
std::expected<std::string, platform::OsError> random_hex(std::size_t bytes) {
  auto random = platform::random_bytes(bytes);
  if (!random) return std::unexpected(std::move(random.error()));
  return platform::to_lower_hex(*random);
}

std::expected<FairChoice, platform::OsError> FairChoice::seeded() {
  std::array<std::uint8_t, sizeof(std::uint32_t)> seed;
  if (auto filled = platform::fill_random(seed); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  // The four random bytes become the seed through bit_cast, so their order follows the machine's
  // byte order; this is the only system call the chooser makes.
  return FairChoice(std::bit_cast<std::uint32_t>(seed));
}

}  // namespace pellucor::text
