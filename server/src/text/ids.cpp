// Random hex ids (see ids.hpp).
#include "text/ids.hpp"

#include "platform/random.hpp"

namespace pellucor::text {

std::expected<std::string, platform::OsError> random_hex(std::size_t bytes) {
  auto random = platform::random_bytes(bytes);
  if (!random) return std::unexpected(std::move(random.error()));
  return platform::to_lower_hex(*random);
}

}  // namespace pellucor::text
