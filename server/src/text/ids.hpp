// Random ids and random parts of names, as lower-case hex from the operating system's generator,
// and the fair choices of event loops (`FairChoice`).
//
// One failure policy: a generator that fails gives an error value, and the caller refuses the
// work with the text it already has for a failure there. Nothing falls back to a predictable
// name (a process id, zeros) or to an empty one, which would collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <random>
#include <string>

#include "platform/error.hpp"

namespace pellucor::text {

// Archive game and collection ids, engine request ids, download and update work folders.
inline constexpr std::size_t kIdBytes = 16;

// 2 * `bytes` lower-case hex digits from getrandom(2).
[[nodiscard]] std::expected<std::string, platform::OsError> random_hex(std::size_t bytes);

// Which of several candidates goes first where the choice must be fair, not secret: the order in
// which an event loop looks at sources that are ready together. A small generator seeded once
// from getrandom(2) and kept by its owner, so that a choice costs no system call.
class FairChoice {
 public:
  [[nodiscard]] static std::expected<FairChoice, platform::OsError> seeded();

  // Uniform in [0, count); `count` is at least 1.
  [[nodiscard]] std::size_t below(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator_);
  }

 private:
  explicit FairChoice(std::uint32_t seed) : generator_(seed) {}

  std::minstd_rand generator_;
};

}  // namespace pellucor::text
