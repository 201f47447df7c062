// The import counters and their JSON form (see stats.hpp).
#include "import/stats.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace pellucor::import {

namespace {
// The order must match fields() below, since read_import_stats pairs a key or an array slot with a
// counter by index.
constexpr std::array<std::string_view, 5> kKeys = {"imported", "duplicates", "failed", "discarded",
                                                   "deleted"};

// Pointers into the caller's Stats, so writing through them fills that object; they stay valid
// only while it lives.
std::array<std::uint64_t*, 5> fields(Stats& s) {
  return {&s.imported, &s.duplicates, &s.failed, &s.discarded, &s.deleted};
}

// Accepts an unsigned number or a signed one that is not negative; -1, 2.5 and "3" all give
// nothing, which fails the whole read.
std::optional<std::uint64_t> counter(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}
}  // namespace

// Built on +=, so both operators add the same way.
Stats operator+(const Stats& a, const Stats& b) {
  Stats sum = a;
  sum += b;
  return sum;
}

Stats& operator+=(Stats& a, const Stats& b) {
  a.imported += b.imported;
  a.duplicates += b.duplicates;
  a.failed += b.failed;
  a.discarded += b.discarded;
  a.deleted += b.deleted;
  return a;
}

std::uint64_t stats_sum(const Stats& s) {
  return s.imported + s.duplicates + s.failed + s.discarded + s.deleted;
}

// Keys are written in field order, the same order the array form is read in.
std::string serialize_import_stats(const Stats& stats) {
  json::JsonWriter out;
  out.begin_object();
  out.key("imported").unsigned_integer(stats.imported);
  out.key("duplicates").unsigned_integer(stats.duplicates);
  out.key("failed").unsigned_integer(stats.failed);
  out.key("discarded").unsigned_integer(stats.discarded);
  out.key("deleted").unsigned_integer(stats.deleted);
  out.end_object();
  return out.take();
}

std::optional<Stats> read_import_stats(std::string_view text) {
  // Duplicate keys are refused by the strict reader itself.
  auto value = json::read_json(text);
  if (!value) return std::nullopt;
  Stats stats;
  auto targets = fields(stats);
  // The array form maps slot i to field i, so [1,2,3,4,5] gives imported 1 and deleted 5.
  if (value->is_array()) {
    if (value->size() != kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const auto number = counter((*value)[i]);
      if (!number) return std::nullopt;
      *targets[i] = *number;
    }
    return stats;
  }
  if (!value->is_object()) return std::nullopt;
  // Only the five keys are looked up, and a missing one fails the read.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const auto found = value->find(std::string(kKeys[i]));
    if (found == value->end()) return std::nullopt;
    const auto number = counter(*found);
    if (!number) return std::nullopt;
    *targets[i] = *number;
  }
  return stats;
}

}  // namespace pellucor::import
