// The library's answer cache and the facet choices it stores: the per-filter count and the six
// filter menus are costly scans of the whole card table, so both are kept in
// `library_query_cache` (at most 128 rows, oldest evicted first) until the next change of the
// archive empties it.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::library {

inline constexpr std::string_view kFacetKeyKind = "facets-openings-v3";
// The category of the games marked as favourites.
inline constexpr std::string_view kFavorites = "favorites";
inline constexpr std::string_view kCountKeyKind = "total-source-date-v2";
inline constexpr std::string_view kChoicesTooLarge =
    "Library filter choices exceed response limits";
// The largest cached value text; exactly this many bytes is still stored.
inline constexpr std::size_t kMaxCachedValueBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxCacheRows = 128;

// The parsed values of the last few large answers read from the answer cache, by their exact
// stored text: a hit on a facet answer is then a text comparison and a copy instead of a JSON
// parse. The stored text is still read on every hit, so an answer can never differ from what the
// table holds. One per archive, kept by whoever serves that archive's library queries (the
// library route) and handed to each of them; safe to share between threads.
class ParsedAnswers {
 public:
  ParsedAnswers();
  ~ParsedAnswers();
  ParsedAnswers(const ParsedAnswers&) = delete;
  ParsedAnswers& operator=(const ParsedAnswers&) = delete;

  [[nodiscard]] std::optional<nlohmann::json> find(std::string_view key, const std::string& text);
  void remember(std::string_view key, std::string text, const nlohmann::json& value);

 private:
  struct Entries;
  std::unique_ptr<Entries> entries_;
};

// The WHERE condition that limits the category-dependent facets, and whether it binds the
// category as ?1.
struct CategoryScope {
  std::string condition;
  bool binds_category = false;
};
[[nodiscard]] CategoryScope category_scope(std::string_view category);

// Joins SQL pieces; built by appending, as g++ 12 at -O3 misreads chains of string temporaries.
[[nodiscard]] std::string sql_text(std::initializer_list<std::string_view> pieces);

// The compact JSON text of an array of strings (cache keys).
[[nodiscard]] std::string cache_key_text(const std::vector<std::string>& parts);

// The six facet members for `category` ("" for every card), through the cache under `key`.
// `computed`, when given, is what `compute_library_filter_choices` gave for the same category in
// the same transaction, stored instead of computing again. `parsed`, when given, spares the parse
// of a large stored answer.
[[nodiscard]] std::expected<nlohmann::json, archive::ArchiveError> library_filter_choices(
    archive::Connection& connection, std::string_view key, std::string_view category,
    const nlohmann::json* computed = nullptr, ParsedAnswers* parsed = nullptr);

// The facet choices for `category` computed now, neither looked up nor stored, and in
// `matching` the number of cards matching `condition`, counted with them: the facets count every
// card, and where they pass over the cards they count the condition in the same pass, which
// spares a query whose count needs such a pass anyway. When the category scope binds the category
// as ?1, the first of `parameters` must be the category.
[[nodiscard]] std::expected<nlohmann::json, archive::ArchiveError> compute_library_filter_choices(
    archive::Connection& connection, std::string_view category, std::string_view condition,
    const std::vector<std::string>& parameters, std::int64_t& matching);

// The number of cards matching `condition` (numbered placeholders bound from `parameters` as
// texts), through the cache under `key`. `known`, when given, is that number counted otherwise
// in the same transaction, stored instead of counting again.
[[nodiscard]] std::expected<nlohmann::json, archive::ArchiveError> cached_library_count(
    archive::Connection& connection, std::string_view key, std::string_view condition,
    const std::vector<std::string>& parameters, std::optional<std::int64_t> known = std::nullopt,
    ParsedAnswers* parsed = nullptr);

// Whether the cache holds an answer under `key`.
[[nodiscard]] std::expected<bool, archive::ArchiveError> library_cache_holds(
    archive::Connection& connection, std::string_view key);

// The distinct non-empty values of a card expression within a category scope.
[[nodiscard]] std::expected<std::vector<std::string>, archive::ArchiveError>
library_distinct_values(archive::Connection& connection, std::string_view scope,
                        std::string_view category, std::string_view expression, bool descending);

}  // namespace pellucor::library
