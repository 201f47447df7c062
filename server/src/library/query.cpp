// The library listing (see query.hpp).
#include "library/query.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "archive/game_rows.hpp"
#include "json/json.hpp"
#include "library/card_store.hpp"
#include "library/facets.hpp"
#include "library/schema.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace pellucor::library {

namespace {

using archive::ArchiveError;
using archive::Connection;
using Json = nlohmann::json;

// Each free-text filter may hold at most this many bytes; the same limit applies to each of the
// two strings inside an opening choice.
constexpr std::size_t kMaxFilterBytes = 256;
// The opening choice arrives as raw JSON text of a two-string array, so it gets a larger limit of
// its own.
constexpr std::size_t kMaxOpeningChoiceBytes = 1024;
// Normal pages hold at most 100 cards and selection pages at most 1000; a limit of 0 passes and
// means the default page size below.
constexpr std::uint32_t kMaxLimit = 100;
constexpr std::uint32_t kMaxSelectionLimit = 1000;
constexpr std::uint32_t kMaxPage = 10'000'000;
// Used when the limit is 0: 10 cards per page, or 100 in selection mode.
constexpr std::uint32_t kDefaultLimit = 10;
constexpr std::uint32_t kDefaultSelectionLimit = 100;

// "*" means any value: it clears the player, profile, source and date filters and the opening
// choice, and, as an opening choice's name, any name for that code.
constexpr std::string_view kAnyValue = "*";
// "?" selects the unknown value: for a player it also matches 'Unknown', for source and date it
// compares with the empty text, and as an opening choice it gives an empty code and name.
constexpr std::string_view kUnknownValue = "?";
// Selects the cards with fewer than 4 moves.
constexpr std::string_view kShortGames = "short-games";

// "" and "all" both mean every card; `normalise` turns "all" into "".
constexpr std::array<std::string_view, 8> kCategories{
    "", "all", "mine", "puzzles", "training", "observed", "imported", "favorites"};

// The accepted `analysis` values and the card status each selects (none: no filter).
struct AnalysisChoice {
  std::string_view value;
  std::string_view status;
};
// "" and "*" both carry an empty status, so neither adds an analysis condition.
constexpr std::array<AnalysisChoice, 5> kAnalysisChoices{{
    {"", ""},
    {"*", ""},
    {"partial", "Partial"},
    {"unanalyzed", "Not analyzed"},
    {"complete", "Complete"},
}};

// `order` is spliced into ORDER BY, so only these fixed texts ever reach the SQL; the final id
// breaks ties so pages do not overlap.
struct SortChoice {
  std::string_view value;
  std::string_view order;
};
constexpr std::array<SortChoice, 4> kSorts{{
    {"", "updated DESC,id"},
    {"recent", "updated DESC,id"},
    {"moves-asc", "moves ASC,updated DESC,id"},
    {"moves-desc", "moves DESC,updated DESC,id"},
}};

// The validation of the query's values, in the order in which the first refusal is reported.
std::expected<std::string_view, ArchiveError> validate(const LibraryQuery& query) {
  // The eleven size-bounded texts; `special` is checked against exact values and `opening_choice`
  // has its own larger limit.
  const std::array<const std::string*, 11> bounded{
      &query.category, &query.collection, &query.player, &query.profile,
      &query.search,   &query.source,     &query.date,   &query.analysis,
      &query.eco,      &query.opening,    &query.sort};
  for (const std::string* text : bounded) {
    if (text->size() > kMaxFilterBytes)
      return std::unexpected(archive::invalid_request(kInvalidLibraryFilter));
  }
  if (!query.special.empty() && query.special != kAnyValue && query.special != kShortGames) {
    return std::unexpected(archive::invalid_request(kInvalidLibraryFilter));
  }
  if (query.opening_choice.size() > kMaxOpeningChoiceBytes) {
    return std::unexpected(archive::invalid_request(kInvalidLibraryFilter));
  }
  // The limit depends on the mode: 150 passes in selection mode but is refused in normal mode.
  if (query.limit > (query.selection ? kMaxSelectionLimit : kMaxLimit)) {
    return std::unexpected(archive::invalid_request(kInvalidLibraryFilter));
  }
  if (query.page > kMaxPage)
    return std::unexpected(archive::invalid_request(kInvalidLibraryFilter));
  if (std::find(kCategories.begin(), kCategories.end(), query.category) == kCategories.end()) {
    return std::unexpected(archive::invalid_request(kInvalidLibraryFilter));
  }
  if (std::none_of(kAnalysisChoices.begin(), kAnalysisChoices.end(),
                   [&](const AnalysisChoice& choice) { return choice.value == query.analysis; })) {
    return std::unexpected(archive::invalid_request(kInvalidLibraryFilter));
  }
  // On success the ORDER BY text is the result; an unknown sort is the only refusal that reports
  // kInvalidLibrarySort, and it is checked last.
  for (const SortChoice& sort : kSorts) {
    if (sort.value == query.sort) return sort.order;
  }
  return std::unexpected(archive::invalid_request(kInvalidLibrarySort));
}

// The filter values as the conditions and the count key use them.
struct Filters {
  std::string category;
  std::string player;
  std::string profile;
  std::string search;
  std::string analysis;
  std::string eco;
  std::string opening;
  std::string source;
  std::string date;
};

// Folds equivalent inputs into one form, so the condition and the count key agree: "all" and "*"
// become empty, texts are trimmed, search and opening are lowered, and eco is upper-cased.
Filters normalise(const LibraryQuery& query) {
  Filters filters;
  filters.category = query.category == "all" ? std::string() : query.category;
  filters.player = query.player == kAnyValue ? std::string() : query.player;
  filters.profile = query.profile == kAnyValue ? std::string() : query.profile;
  filters.search = library_search_lower(text::trim_unicode_space(query.search));
  // Both "" and "*" leave `analysis` empty; the other choices give their stored status text.
  for (const AnalysisChoice& choice : kAnalysisChoices) {
    if (choice.value == query.analysis) filters.analysis = std::string(choice.status);
  }
  // Upper-casing matches the upper() applied to the stored code in the eco condition, so "b2" and
  // "B2" select the same cards.
  filters.eco = text::unicode_upper(text::trim_unicode_space(query.eco));
  filters.opening = library_search_lower(text::trim_unicode_space(query.opening));
  if (query.source != kAnyValue)
    filters.source = std::string(text::trim_unicode_space(query.source));
  if (query.date != kAnyValue) {
    filters.date = std::string(text::trim_unicode_space(query.date));
    // Dots become dashes, so a date written with dots compares equal to the same date written with
    // dashes.
    std::replace(filters.date.begin(), filters.date.end(), '.', '-');
  }
  return filters;
}

struct OpeningChoice {
  std::string code;
  std::string name;
};

// "" or "*" gives no choice; "?" gives an empty code and name. Any other text must be a JSON array
// of exactly two strings, each at most 256 bytes; the code is trimmed and upper-cased and the name
// trimmed.
std::expected<std::optional<OpeningChoice>, ArchiveError> read_opening_choice(
    std::string_view text) {
  if (text.empty() || text == kAnyValue) return std::nullopt;
  if (text == kUnknownValue) return OpeningChoice{};
  auto value = pellucor::json::read_json(text);
  if (!value || !value->is_array() || value->size() != 2 || !(*value)[0].is_string() ||
      !(*value)[1].is_string()) {
    return std::unexpected(archive::invalid_request(kInvalidOpeningChoice));
  }
  const auto& code = (*value)[0].get_ref<const std::string&>();
  const auto& name = (*value)[1].get_ref<const std::string&>();
  if (code.size() > kMaxFilterBytes || name.size() > kMaxFilterBytes) {
    return std::unexpected(archive::invalid_request(kInvalidOpeningChoice));
  }
  return OpeningChoice{text::unicode_upper(text::trim_unicode_space(code)),
                       std::string(text::trim_unicode_space(name))};
}

// The WHERE condition with numbered placeholders; every filter value is bound, never spliced.
class Condition {
 public:
  // The next placeholder, bound to `value`.
  std::string bind(std::string value) {
    // Placeholders are numbered in the order values are bound, so the first bind gives ?1. Since
    // `build_condition` binds the category before anything else, it is ?1 whenever present, as a
    // category scope that binds ?1 requires.
    parameters_.push_back(std::move(value));
    return sql_text({"?", std::to_string(parameters_.size())});
  }
  void add(std::string condition) { parts_.push_back(std::move(condition)); }
  [[nodiscard]] std::string text() const {
    // With no parts the condition is the always-true "1"; `query_library` compares against "1" to
    // recognise an unfiltered query.
    if (parts_.empty()) return "1";
    std::string joined;
    for (const std::string& part : parts_) {
      if (!joined.empty()) joined += " AND ";
      joined += part;
    }
    return joined;
  }
  [[nodiscard]] const std::vector<std::string>& parameters() const { return parameters_; }

 private:
  std::vector<std::string> parts_;
  std::vector<std::string> parameters_;
};

Condition build_condition(const LibraryQuery& query, const Filters& filters,
                          const std::optional<OpeningChoice>& choice) {
  const std::string eco_expression = sql_text({"(", kEcoExpression, ")"});
  const std::string name_expression = sql_text({"(", kOpeningNameExpression, ")"});
  Condition condition;
  // This condition binds no value, so it does not shift the placeholder numbers.
  if (query.special == kShortGames) condition.add("moves < 4");
  // Favourites are selected by the favourite flag, not by a stored category value.
  if (filters.category == kFavorites) {
    condition.add("favorite=1");
  } else if (!filters.category.empty()) {
    condition.add(sql_text({"category=", condition.bind(filters.category)}));
  }
  if (!query.collection.empty()) {
    // The collection value is bound exactly as given, neither trimmed nor normalised.
    condition.add(sql_text({"id IN(SELECT game_id FROM memberships WHERE collection_id=",
                            condition.bind(query.collection), ")"}));
  }
  if (!filters.player.empty()) {
    // One numbered placeholder is bound once and referenced twice, for either colour.
    const std::string p = condition.bind(filters.player);
    const bool unknown = filters.player == kUnknownValue;
    condition.add(sql_text({"(white=", p, " OR black=", p,
                            unknown ? " OR white='Unknown' OR black='Unknown'" : "", ")"}));
  }
  if (!filters.profile.empty())
    condition.add(sql_text({"profile=", condition.bind(filters.profile)}));
  if (!filters.search.empty()) {
    // Substring match on the lowered search column; the filter was lowered the same way in
    // `normalise`.
    condition.add(sql_text({"instr(search,", condition.bind(filters.search), ")>0"}));
  }
  if (!filters.analysis.empty())
    condition.add(sql_text({"analysis=", condition.bind(filters.analysis)}));
  if (!filters.eco.empty()) {
    const std::string key = "upper(json_extract(summary,'$.eco'))";
    // A prefix becomes a range, so the comparison can use an ordering: "B2" gives key>='B2' AND
    // key<'B3', which holds for every code starting with B2. Without a successor (invalid UTF-8,
    // or only U+10FFFF) the code falls back to comparing the leading characters.
    if (auto successor = prefix_successor(filters.eco)) {
      const std::string low = condition.bind(filters.eco);
      const std::string high = condition.bind(std::move(*successor));
      condition.add(sql_text({key, ">=", low, " AND ", key, "<", high}));
    } else {
      const std::string p = condition.bind(filters.eco);
      condition.add(sql_text({"substr(", key, ",1,length(", p, "))=", p}));
    }
  }
  if (!filters.opening.empty()) {
    condition.add(
        sql_text({"instr(lower(", name_expression, "), ", condition.bind(filters.opening), ")>0"}));
  }
  if (!filters.source.empty()) {
    // "?" compares the source expression with the empty text, which selects the cards without a
    // source.
    const std::string value = filters.source == kUnknownValue ? std::string() : filters.source;
    condition.add(sql_text({"(", kSourceExpression, ")=", condition.bind(value)}));
  }
  if (!filters.date.empty()) {
    const std::string value = filters.date == kUnknownValue ? std::string() : filters.date;
    condition.add(sql_text({"(", kDateExpression, ")=", condition.bind(value)}));
  }
  // The opening choice is an exact match on the code expression, unlike the eco filter's prefix
  // match; a name of "*" accepts any name for that code.
  if (choice) {
    condition.add(sql_text({eco_expression, "=", condition.bind(choice->code)}));
    if (choice->name != kAnyValue) {
      condition.add(sql_text({name_expression, "=", condition.bind(choice->name)}));
    }
  }
  return condition;
}

// Every value that shapes the condition is part of the key, so different filters never share a
// cached count; page, limit and sort are left out because the count does not depend on them. The
// leading kind keeps count keys apart from facet keys.
std::string count_key(const LibraryQuery& query, const Filters& filters) {
  return cache_key_text({std::string(kCountKeyKind), filters.category, filters.player,
                         filters.profile, filters.search, filters.analysis, filters.eco,
                         filters.opening,
                         query.source == kAnyValue ? std::string() : filters.source, filters.date,
                         query.opening_choice, query.special, query.collection});
}

// Reads the page rows; in normal mode each summary gets its opening name back.
std::expected<Json, ArchiveError> read_page(Connection& connection, const LibraryQuery& query,
                                            const Condition& condition, std::string_view order,
                                            std::uint32_t page_size, std::int64_t offset) {
  // Selection mode returns only the id, revision and title of each card, and skips the opening
  // lookup.
  const std::string columns =
      query.selection
          ? "json_object('id',id,'revision',revision,'title',json_extract(summary,'$.title'))"
          : "summary";
  // The page size is spliced in as digits; the offset is bound as the placeholder after the filter
  // values.
  const std::string sql =
      sql_text({"SELECT ", columns, " FROM library_cards WHERE ", condition.text(), " ORDER BY ",
                order, " LIMIT ", std::to_string(page_size), " OFFSET ?",
                std::to_string(condition.parameters().size() + 1)});
  auto statement = connection.prepare(sql);
  if (!statement) return archive::archive_failure(statement);
  const auto& parameters = condition.parameters();
  // Filter values are bound as texts at 1-based positions in the order they were bound.
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (!statement->bind(static_cast<int>(i + 1), parameters[i]))
      return archive::archive_failure(connection.last_error());
  }
  if (!statement->bind(static_cast<int>(parameters.size() + 1), offset))
    return archive::archive_failure(connection.last_error());
  // The opening-name statement is prepared once per page and reset for each row.
  std::optional<archive::Statement> lookup;
  if (!query.selection) {
    auto prepared = connection.prepare(archive::kSelectEcoDescription);
    if (!prepared) return archive::archive_failure(prepared);
    lookup.emplace(std::move(*prepared));
  }
  Json games = Json::array();
  while (true) {
    auto more = statement->step();
    if (!more) return archive::archive_failure(more);
    if (!*more) break;
    auto card = pellucor::json::read_json(statement->column_text(0));
    if (!card) return std::unexpected(archive::invalid_archive_json(card.error()));
    if (lookup) {
      // A stored summary is always an object; anything else is unreadable card data.
      if (!card->is_object())
        return std::unexpected(archive::invalid_request(archive::kInvalidArchiveJson));
      const auto eco = card->find("eco");
      // A missing or non-string eco looks up the empty code; when no description is found the
      // opening is the empty text.
      const std::string code =
          eco != card->end() && eco->is_string() ? eco->get<std::string>() : std::string();
      // Reset before rebinding, so the statement can step again for the next card.
      if (!lookup->reset() || !lookup->bind(1, code))
        return archive::archive_failure(connection.last_error());
      auto found = lookup->step();
      if (!found) return archive::archive_failure(found);
      (*card)["opening"] = *found ? lookup->column_text(0) : std::string();
    }
    games.push_back(std::move(*card));
  }
  return games;
}

// Whether the count's own statement would read every card, so that the facet pass, which reads
// them all, had better count too: the search text and the opening name have no index, and the
// category's condition, which may come with them, is the facets' scope as well.
bool count_rides_facet_pass(const LibraryQuery& query, const Filters& filters) {
  // True only when a search or opening text is set and nothing else but the category is. For
  // example, a search within "mine" is true, but adding a player makes it false.
  const bool unindexed = !filters.search.empty() || !filters.opening.empty();
  const bool indexed = query.special == kShortGames || !query.collection.empty() ||
                       !filters.player.empty() || !filters.profile.empty() ||
                       !filters.analysis.empty() || !filters.eco.empty() ||
                       !filters.source.empty() || !filters.date.empty() ||
                       !(query.opening_choice.empty() || query.opening_choice == kAnyValue);
  return unindexed && !indexed;
}

// For a query whose count and facets are both still to be computed and whose count would need
// a pass over every card (see above, or no filter at all): the facets now, their one pass also
// counting the matching cards. Both are still stored in the usual order. A failure here is not
// reported: the query then counts and computes as usual, and whatever failed fails at its usual
// point.
struct EarlyChoices {
  Json choices;
  std::int64_t total = 0;
};
// Cache lookups that fail are reported, but a failed computation only gives no early result.
std::expected<std::optional<EarlyChoices>, ArchiveError> early_choices(
    Connection& connection, bool wanted, const Condition& condition, std::string_view category,
    std::string_view total_key, std::string_view facet_key) {
  if (!wanted) return std::nullopt;
  auto count_held = library_cache_holds(connection, total_key);
  if (!count_held) return std::unexpected(std::move(count_held.error()));
  auto facets_held = library_cache_holds(connection, facet_key);
  if (!facets_held) return std::unexpected(std::move(facets_held.error()));
  // If either answer is already cached, computing both here would repeat the cached half, so the
  // usual path serves them.
  if (*count_held || *facets_held) return std::nullopt;
  EarlyChoices early;
  auto computed = compute_library_filter_choices(connection, category, condition.text(),
                                                 condition.parameters(), early.total);
  if (!computed) return std::nullopt;
  early.choices = std::move(*computed);
  return std::optional<EarlyChoices>(std::move(early));
}

}  // namespace

// Trailing U+10FFFF points are dropped because they cannot be incremented; then the last point is
// incremented. For example, "B2" gives "B3" and "A" followed by U+10FFFF gives "B".
std::optional<std::string> prefix_successor(std::string_view text) {
  std::vector<char32_t> points;
  for (std::string_view rest = text; !rest.empty();) {
    const text::Utf8Sequence sequence = text::next_utf8_sequence(rest);
    if (!sequence.valid) return std::nullopt;
    points.push_back(sequence.code_point);
    rest.remove_prefix(sequence.length);
  }
  while (!points.empty() && points.back() == 0x10FFFF) points.pop_back();
  if (points.empty()) return std::nullopt;
  // 0xD7FF skips to 0xE000, past the surrogate range, so the result is still valid UTF-8.
  points.back() = points.back() == 0xD7FF ? 0xE000 : points.back() + 1;
  std::string out;
  for (char32_t point : points) text::append_utf8(out, point);
  return out;
}

// Builds the same condition as `query_library`, but runs none of the validation in `validate`.
std::expected<LibraryCondition, ArchiveError> library_condition(const LibraryQuery& query) {
  auto choice = read_opening_choice(query.opening_choice);
  if (!choice) return std::unexpected(std::move(choice.error()));
  const Condition condition = build_condition(query, normalise(query), *choice);
  return LibraryCondition{condition.text(), condition.parameters()};
}

std::expected<Json, ArchiveError> query_library(Connection& connection, const LibraryQuery& query,
                                                ParsedAnswers* parsed) {
  // Validation comes first, before any database access.
  auto order = validate(query);
  if (!order) return std::unexpected(std::move(order.error()));
  // With no dirty card the rebuild would do nothing but take and release the write lock.
  auto dirty = connection.query_int("SELECT EXISTS(SELECT 1 FROM library_dirty)");
  if (!dirty) return archive::archive_failure(dirty);
  // The rebuild runs before the read transaction opens, in a transaction of its own.
  if (*dirty != 0) {
    if (auto rebuilt = refresh_dirty_library_cards(connection); !rebuilt) {
      return std::unexpected(std::move(rebuilt.error()));
    }
  }
  auto transaction = archive::Transaction::begin(connection);
  if (!transaction) return archive::archive_failure(transaction);

  const Filters filters = normalise(query);
  auto choice = read_opening_choice(query.opening_choice);
  if (!choice) return std::unexpected(std::move(choice.error()));
  const Condition condition = build_condition(query, filters, *choice);

  // The revision is read inside the transaction, so it belongs to the same state as the count,
  // page and facets.
  auto revision = connection.query_int("SELECT revision FROM library_cache_state WHERE id=1");
  if (!revision) return archive::archive_failure(revision);

  // Facets are skipped in selection mode and when the client already holds facets of the current
  // revision. The last test keeps a value above INT64_MAX, wrapped by the cast, from being taken
  // as a match.
  const bool facets_wanted =
      !query.selection &&
      !(query.facets_revision && static_cast<std::int64_t>(*query.facets_revision) == *revision &&
        *query.facets_revision <= static_cast<std::uint64_t>(INT64_MAX));
  // The facet key depends only on the category, so every filter combination within a category
  // shares one facet answer.
  const std::string facet_key = cache_key_text({std::string(kFacetKeyKind), filters.category});
  const std::string total_key = count_key(query, filters);
  // The early pass is used only for an unfiltered query ("1") or one whose count would scan every
  // card anyway.
  auto early = early_choices(
      connection,
      facets_wanted && (condition.text() == "1" || count_rides_facet_pass(query, filters)),
      condition, filters.category, total_key, facet_key);
  if (!early) return std::unexpected(std::move(early.error()));
  std::optional<std::int64_t> known_total;
  if (*early) known_total = (*early)->total;

  auto counted = cached_library_count(connection, total_key, condition.text(),
                                      condition.parameters(), known_total, parsed);
  if (!counted) return std::unexpected(std::move(counted.error()));
  // A cached count must be a non-negative integer; a negative signed value is refused as an
  // invalid cached count.
  if (!counted->is_number_integer() ||
      (counted->is_number_integer() && !counted->is_number_unsigned() &&
       counted->get<std::int64_t>() < 0)) {
    return std::unexpected(archive::invalid_request(kInvalidCachedCount));
  }
  const std::uint64_t total = counted->get<std::uint64_t>();

  const std::uint32_t page_size =
      query.limit != 0 ? query.limit : (query.selection ? kDefaultSelectionLimit : kDefaultLimit);
  // For example, a total of 25 with a page size of 10 gives last page (25-1)/10 = 2; a total of 0
  // gives page 0.
  const std::uint64_t last_page = total == 0 ? 0 : (total - 1) / page_size;
  // Normal mode clamps the requested page, so page 7 of the example serves page 2 at offset 20.
  // Selection mode uses the requested page as is, so its offset can run past the end and give no
  // games.
  const std::uint64_t served = std::min<std::uint64_t>(query.page, last_page);
  // 64-bit: page 10,000,000 of 1,000 cards is far beyond 32 bits.
  const std::int64_t offset = static_cast<std::int64_t>(page_size) *
                              static_cast<std::int64_t>(query.selection ? query.page : served);

  auto games = read_page(connection, query, condition, *order, page_size, offset);
  if (!games) return std::unexpected(std::move(games.error()));

  Json answer = Json::object();
  answer["games"] = std::move(*games);
  answer["total"] = total;
  answer["page"] = served;
  answer["revision"] = *revision;

  if (facets_wanted) {
    // The early choices are passed in, so they are stored rather than computed a second time.
    auto choices = library_filter_choices(connection, facet_key, filters.category,
                                          *early ? &(*early)->choices : nullptr, parsed);
    if (!choices) return std::unexpected(std::move(choices.error()));
    // Only these six members of the facet answer are copied into the answer.
    for (const char* member : {"counts", "players", "profiles", "sources", "dates", "openings"}) {
      answer[member] = std::move((*choices)[member]);
    }
  }
  // If the commit fails, the whole answer becomes a failure.
  if (!transaction->commit()) return archive::archive_failure(connection.last_error());
  return answer;
}

}  // namespace pellucor::library
