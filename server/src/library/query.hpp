// The library listing: one page of cards matching the filters of a `LibraryQuery`, in one of
// three orders, with the number of matching cards, the cache revision and, when the browser needs
// them, the facet choices.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"
#include "library/facets.hpp"

namespace pellucor::library {

inline constexpr std::string_view kInvalidLibraryFilter = "Invalid library filter";
inline constexpr std::string_view kInvalidLibrarySort = "Invalid library sort";
inline constexpr std::string_view kInvalidOpeningChoice = "Invalid opening choice";
inline constexpr std::string_view kInvalidCachedCount = "Invalid cached archive count";

inline constexpr std::string_view kLibraryPath = "/api/v1/archive/library";

// The query string of the library route; every key optional.
struct LibraryQuery {
  std::string category;
  std::string collection;
  std::string player;
  std::string profile;
  std::string search;
  std::string source;
  std::string date;
  std::string analysis;
  std::string special;
  std::string eco;
  std::string opening;
  std::string opening_choice;
  std::string sort;
  std::uint32_t page = 0;
  std::uint32_t limit = 0;
  bool selection = false;
  std::optional<std::uint64_t> facets_revision;
};

// The query string keys, in the order of the record's fields.
inline constexpr std::array<std::string_view, 17> kLibraryQueryKeys{
    "category", "collection", "player",  "profile",   "search",         "source",
    "date",     "analysis",   "special", "eco",       "opening",        "opening_choice",
    "sort",     "page",       "limit",   "selection", "facets_revision"};

// The answer object, or invalid_request with the refusal's text, or archive_failed. Runs the
// dirty-card rebuild first (its own transaction), then everything else in one transaction of
// its own; the connection must have none open. `parsed`, when given, is the archive's memo of
// parsed cached answers (facets.hpp).
[[nodiscard]] std::expected<nlohmann::json, archive::ArchiveError> query_library(
    archive::Connection& connection, const LibraryQuery& query, ParsedAnswers* parsed = nullptr);

// The WHERE condition of a query's filters (numbered placeholders) and its bound values, as the
// count and the page use it; refusals as `query_library` gives them for the opening choice.
struct LibraryCondition {
  std::string text;
  std::vector<std::string> parameters;
};
[[nodiscard]] std::expected<LibraryCondition, archive::ArchiveError> library_condition(
    const LibraryQuery& query);

// The smallest text greater than every text that begins with `text` (code point order), or none
// for the empty text and a text of U+10FFFF only. Invalid UTF-8 gives none.
[[nodiscard]] std::optional<std::string> prefix_successor(std::string_view text);

}  // namespace pellucor::library
