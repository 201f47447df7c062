// The explorer's position query: validation of an `ExplorerQuery`, the three statements over the
// matched set (totals, moves, one keyset page of games) in one read transaction, and the
// in-memory answer cache that makes repeated queries cheap.
//
// The cache is exact: an entry is keyed by the normalised query and stamped with the explorer
// `generation` (raised by every change an answer can depend on) and the database's schema
// cookie (`PRAGMA schema_version`, which SQLite's online backup raises when it replaces the
// database, as a restore does without touching the generation). Any other stamp empties the
// cache. The status members of an answer are read afresh on every query.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::explorer {

inline constexpr std::string_view kStandardOnly = "Archive explorer supports standard chess only";
inline constexpr std::string_view kInvalidFilter = "Invalid explorer filter";
inline constexpr std::string_view kInvalidDate = "Use a valid YYYY-MM-DD explorer date";
inline constexpr std::string_view kReversedDates = "Explorer date range is reversed";
inline constexpr std::string_view kIllegalUci =
    "Matching-game move must be legal in the queried position";

inline constexpr std::size_t kMaxPlayerBytes = 256;
inline constexpr std::size_t kMaxCollectionBytes = 128;
inline constexpr std::size_t kMaxGameAfterBytes = 128;
inline constexpr std::uint32_t kMaxGameLimit = 50;
inline constexpr std::uint32_t kDefaultGameLimit = 10;

// The query string of GET /api/v1/archive/explorer; absent keys keep these defaults.
struct ExplorerQuery {
  std::string fen;
  std::string variant;
  std::string collection;
  std::string player;
  std::string color;
  std::string date_from;
  std::string date_to;
  std::optional<std::uint32_t> white_elo_min;
  std::optional<std::uint32_t> white_elo_max;
  std::optional<std::uint32_t> black_elo_min;
  std::optional<std::uint32_t> black_elo_max;
  std::string game_after;
  std::uint32_t game_limit = 0;
  std::string uci;
};

// The fourteen keys of the query string, in declared order.
inline constexpr std::array<std::string_view, 14> kExplorerQueryKeys{
    "fen",           "variant",
    "collection",    "player",
    "color",         "date_from",
    "date_to",       "white_elo_min",
    "white_elo_max", "black_elo_min",
    "black_elo_max", "game_after",
    "game_limit",    "uci"};

// {black, complete, draws, percentages, total, unknown, white}.
[[nodiscard]] nlohmann::json explorer_result_stats(std::uint64_t total, std::uint64_t white,
                                                   std::uint64_t draws, std::uint64_t black);

// Bounded, least recently used first out. Safe to share between threads.
class ExplorerAnswerCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  explicit ExplorerAnswerCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  struct Stamp {
    std::int64_t schema_version = 0;
    std::int64_t generation = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  // The cached part of an answer for `key` under `stamp`; a new stamp empties the cache first.
  [[nodiscard]] std::optional<nlohmann::json> find(const Stamp& stamp, const std::string& key);
  void store(const Stamp& stamp, const std::string& key, const nlohmann::json& answer);
  void clear();
  [[nodiscard]] std::size_t size() const;

 private:
  void restamp_locked(const Stamp& stamp);

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::optional<Stamp> stamp_;
  std::list<std::pair<std::string, nlohmann::json>> entries_;  // most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, nlohmann::json>>::iterator>
      index_;
};

// Makes the first query after a start cost what later ones do: its three statements compiled
// and kept on the connection with the planner's statistics, the top of the position index in
// the page cache, and the chess tables and case-mapping locale that reading a query builds on
// first use. Reads only; run once the archive is open.
[[nodiscard]] std::expected<void, archive::ArchiveError> prepare_explorer_queries(
    archive::Connection& connection);

// Validates and answers one query (`ExplorerResult`). With a cache, an answer for the same
// normalised query under the same stamp is reused.
[[nodiscard]] std::expected<nlohmann::json, archive::ArchiveError> query_explorer(
    archive::Connection& connection, const ExplorerQuery& query,
    ExplorerAnswerCache* cache = nullptr);

}  // namespace pellucor::explorer
