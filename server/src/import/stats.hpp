// `Stats`, the five counters of what became of an import job's source games, and their compact
// JSON form, which the checkpoint rows store and the progress answer shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellucor::import {

struct Stats {
  std::uint64_t imported = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t failed = 0;
  std::uint64_t discarded = 0;
  std::uint64_t deleted = 0;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// Field by field, each with wrapping 64-bit addition.
[[nodiscard]] Stats operator+(const Stats& a, const Stats& b);
Stats& operator+=(Stats& a, const Stats& b);
// The number of games processed (wrapping).
[[nodiscard]] std::uint64_t stats_sum(const Stats& stats);

// {"imported":1,"duplicates":2,"failed":3,"discarded":4,"deleted":5}
[[nodiscard]] std::string serialize_import_stats(const Stats& stats);
// An object with each of the five keys exactly once (other keys ignored) or an array of exactly
// five counters in field order; counters are non-negative integers of 64 bits. Else nothing.
[[nodiscard]] std::optional<Stats> read_import_stats(std::string_view text);

}  // namespace pellucor::import
