// The library's answer cache and facet choices (see facets.hpp).
#include "library/facets.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "library/schema.hpp"
#include "library/summary_scan.hpp"

namespace pellucor::library {

namespace {

using archive::ArchiveError;
using archive::Connection;
using Json = nlohmann::json;

constexpr std::string_view kLookup = "SELECT value FROM library_query_cache WHERE key=?1";
// Keeps the 127 newest rows, so that the store after it makes at most 128.
constexpr std::string_view kTrim =
    "DELETE FROM library_query_cache WHERE rowid IN (SELECT rowid FROM library_query_cache ORDER "
    "BY rowid LIMIT max(0,(SELECT count(*) FROM library_query_cache)-127))";
constexpr std::string_view kStore = "INSERT INTO library_query_cache VALUES(?1,?2)";

template <typename Compute>
std::expected<Json, ArchiveError> cached_answer(Connection& connection, std::string_view key,
                                                ParsedAnswers* parsed, Compute compute) {
  auto lookup = connection.prepare(kLookup);
  if (!lookup || !lookup->bind(1, key)) return archive::archive_failure(connection.last_error());
  auto row = lookup->step();
  if (!row) return archive::archive_failure(row);
  if (*row) {
    std::string text = lookup->column_text(0);
    if (parsed != nullptr) {
      if (auto known = parsed->find(key, text)) return std::move(*known);
    }
    auto stored = pellucor::json::read_json(text);
    if (!stored) return std::unexpected(archive::invalid_archive_json(stored.error()));
    if (parsed != nullptr) parsed->remember(key, std::move(text), *stored);
    return std::move(*stored);
  }
  std::expected<Json, ArchiveError> answer = compute();
  if (!answer) return answer;
  const std::string text = pellucor::json::write_json(*answer);
  if (text.size() > kMaxCachedValueBytes) {
    return std::unexpected(
        ArchiveError{archive::kCodeInvalidRequest, std::string(kChoicesTooLarge)});
  }
  if (!connection.execute(kTrim)) return archive::archive_failure(connection.last_error());
  auto store = connection.prepare(kStore);
  if (!store || !store->bind(1, key) || !store->bind(2, text) || !store->run())
    return archive::archive_failure(connection.last_error());
  // Not remembered here: the store may still be rolled back with the query's transaction.
  return answer;
}

// Runs a statement of the category scope and hands each row to `row`.
template <typename Row>
std::expected<void, ArchiveError> scoped_rows(Connection& connection, const std::string& sql,
                                              const CategoryScope& scope, std::string_view category,
                                              Row row) {
  auto statement = connection.prepare(sql);
  if (!statement) return archive::archive_failure(statement);
  if (scope.binds_category && !statement->bind(1, category))
    return archive::archive_failure(connection.last_error());
  while (true) {
    auto more = statement->step();
    if (!more) return archive::archive_failure(more);
    if (!*more) return {};
    row(*statement);
  }
}

// The facets of one category (those of every card come from the indexes, below). One pass over
// every card gives what would otherwise take a statement each: the number of cards, of each
// category and of the favourites, and for the cards of the category scope the distinct players
// and the distinct values of the source, date and opening-code expressions. Each summary is read
// once, by `read_summary_facets` and not by SQLite's json_extract, which would re-read it for
// each of the expressions' several calls; a summary that reader declines is evaluated by SQLite
// with the expressions themselves. Sorting std::string orders values as SQLite's BINARY
// collation does.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

void add_text(TextSet& set, std::string_view text) {
  if (set.find(text) == set.end()) set.emplace(text);
}

std::vector<std::string> sorted(TextSet set) {
  std::vector<std::string> values;
  values.reserve(set.size());
  while (!set.empty()) values.push_back(std::move(set.extract(set.begin()).value()));
  std::sort(values.begin(), values.end());
  return values;
}

struct CardPass {
  std::int64_t all = 0;
  std::int64_t matching = 0;  // of the pass's count
  std::int64_t favorites = 0;
  std::map<std::string, std::int64_t, std::less<>> categories;
  // False when some category, or some player in scope, is not stored as text: GROUP BY and
  // UNION then keep apart values whose texts are equal, so those come from their statements.
  bool text_categories = true;
  bool text_players = true;
  TextSet players;
  TextSet sources;  // non-empty values only, as the statements select them
  TextSet dates;
  // The codes the opening-name expression looks up. The ECO expression is the same code, or the
  // empty text for "?" and "-", as both are computed from the same trimmed member.
  TextSet codes;
};

// The ECO expression's value for a looked-up code.
std::string_view eco_of_code(std::string_view code) {
  return code == "?" || code == "-" ? std::string_view() : code;
}

// The code that the opening-name expression looks up.
constexpr std::string_view kOpeningCodeExpression =
    "upper(trim(coalesce(json_extract(summary,'$.eco'),'')))";
// The opening-name expression for one code.
constexpr std::string_view kOpeningNameOfCode =
    "SELECT coalesce((SELECT description FROM eco_openings WHERE eco=?1), '')";

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
// The pass reads its columns in place, without the wrapper's copies, and needs their types.
using RawStatement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

RawStatement prepare_raw(Connection& connection, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection.raw(), sql.c_str(), static_cast<int>(sql.size()) + 1,
                         &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return RawStatement(statement);
}

std::string_view column_view(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  return text != nullptr
             ? std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
             : std::string_view();
}

// The number of cards matching `condition`, its placeholders bound from `parameters` as texts.
std::expected<std::int64_t, ArchiveError> count_matching(
    Connection& connection, std::string_view condition,
    const std::vector<std::string>& parameters) {
  auto statement =
      connection.prepare(sql_text({"SELECT count(*) FROM library_cards WHERE ", condition}));
  if (!statement) return archive::archive_failure(statement);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (!statement->bind(static_cast<int>(i + 1), parameters[i]))
      return archive::archive_failure(connection.last_error());
  }
  auto row = statement->step();
  if (!row || !*row) return archive::archive_failure(row);
  return statement->column_int(0);
}

// A count of the cards matching a condition, taken during the pass.
struct PassCount {
  std::string_view condition = "1";
  // Bound as ?1, ?2, ...; the scope's ?1 is then the first of them, which must be the category.
  std::vector<std::string> parameters;
};

std::expected<CardPass, ArchiveError> scan_cards(Connection& connection, const CategoryScope& scope,
                                                 std::string_view category,
                                                 const PassCount& count) {
  RawStatement pass = prepare_raw(
      connection, sql_text({"SELECT category,favorite=1,", scope.condition,
                            ",white,black,summary,(", count.condition, ") FROM library_cards"}));
  if (!pass) return archive::archive_failure(connection.last_error());
  std::vector<std::string_view> bound(count.parameters.begin(), count.parameters.end());
  if (scope.binds_category) {
    if (bound.empty()) bound.push_back(category);
    if (bound.front() != category) return archive::archive_failure();
  }
  for (std::size_t i = 0; i < bound.size(); ++i) {
    if (sqlite3_bind_text(pass.get(), static_cast<int>(i + 1), bound[i].data(),
                          static_cast<int>(bound[i].size()), SQLITE_TRANSIENT) != SQLITE_OK) {
      return archive::archive_failure(connection.last_error());
    }
  }
  // SQLite's own evaluation, for the summaries that the reader declines.
  std::optional<archive::Statement> exact;
  CardPass result;
  SummaryFacetValues values;
  std::string last_category;
  std::int64_t* last_count = nullptr;
  sqlite3_stmt* row = pass.get();
  while (true) {
    const int step = sqlite3_step(row);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return archive::archive_failure(connection.last_error());
    ++result.all;
    if (sqlite3_column_type(row, 0) != SQLITE_TEXT) result.text_categories = false;
    // Cards come in rowid order, where neighbours mostly share their category.
    if (const std::string_view name = column_view(row, 0);
        last_count == nullptr || name != last_category) {
      last_category.assign(name);
      last_count = &result.categories.try_emplace(last_category, 0).first->second;
    }
    ++*last_count;
    if (sqlite3_column_int64(row, 1) != 0) ++result.favorites;
    if (sqlite3_column_int64(row, 6) != 0) ++result.matching;
    if (sqlite3_column_int64(row, 2) == 0) continue;

    if (sqlite3_column_type(row, 3) != SQLITE_TEXT || sqlite3_column_type(row, 4) != SQLITE_TEXT) {
      result.text_players = false;
    }
    add_text(result.players, column_view(row, 3));
    add_text(result.players, column_view(row, 4));

    const std::string_view summary = column_view(row, 5);
    if (!read_summary_facets(summary, values)) {
      if (!exact) {
        auto prepared = connection.prepare(
            sql_text({"SELECT (", kSourceExpression, "),(", kDateExpression, "),",
                      kOpeningCodeExpression, " FROM (SELECT ?1 AS summary)"}));
        if (!prepared) return archive::archive_failure(prepared);
        exact.emplace(std::move(*prepared));
      }
      if (!exact->reset() || !exact->bind(1, summary))
        return archive::archive_failure(connection.last_error());
      auto evaluated = exact->step();
      if (!evaluated || !*evaluated) return archive::archive_failure(evaluated);
      values.source = exact->column_text(0);
      values.date = exact->column_text(1);
      values.code = exact->column_text(2);
    }
    if (!values.source.empty()) add_text(result.sources, values.source);
    if (!values.date.empty()) add_text(result.dates, values.date);
    add_text(result.codes, values.code);
  }
  return result;
}

// The counts as their three statements give them.
std::expected<Json, ArchiveError> counts_by_statements(Connection& connection) {
  Json counts = Json::object();
  auto all = connection.query_int("SELECT count(*) FROM library_cards");
  if (!all) return archive::archive_failure(all);
  counts["all"] = *all;
  auto grouped =
      scoped_rows(connection, "SELECT category,count(*) FROM library_cards GROUP BY category",
                  category_scope(""), "", [&counts](archive::Statement& statement) {
                    counts[statement.column_text(0)] = statement.column_int(1);
                  });
  if (!grouped) return std::unexpected(grouped.error());
  auto favorites = connection.query_int("SELECT count(*) FROM library_cards WHERE favorite=1");
  if (!favorites) return archive::archive_failure(favorites);
  counts[std::string(kFavorites)] = *favorites;
  return counts;
}

// The players as their statement gives them.
std::expected<Json, ArchiveError> players_by_statement(Connection& connection,
                                                       const CategoryScope& scope,
                                                       std::string_view category) {
  Json players = Json::array();
  auto rows = scoped_rows(
      connection,
      sql_text({"SELECT white FROM library_cards WHERE ", scope.condition,
                " UNION SELECT black FROM library_cards WHERE ", scope.condition, " ORDER BY 1"}),
      scope, category,
      [&players](archive::Statement& statement) { players.push_back(statement.column_text(0)); });
  if (!rows) return std::unexpected(rows.error());
  return players;
}

// The profiles as their statement gives them (for every category).
std::expected<Json, ArchiveError> profiles_by_statement(Connection& connection) {
  Json profiles = Json::array();
  auto rows = scoped_rows(
      connection,
      "SELECT profile,max(json_extract(summary,'$.trainingProfileName')) FROM library_cards WHERE "
      "profile<>'' GROUP BY profile ORDER BY 2,1",
      category_scope(""), "", [&profiles](archive::Statement& statement) {
        profiles.push_back(Json::array({statement.column_text(0), statement.column_text(1)}));
      });
  if (!rows) return std::unexpected(rows.error());
  return profiles;
}

// The distinct (ECO expression, opening name) pairs where either is non-empty, each code's name
// looked up once.
std::expected<Json, ArchiveError> opening_pairs(Connection& connection, TextSet codes) {
  auto lookup = connection.prepare(kOpeningNameOfCode);
  if (!lookup) return archive::archive_failure(lookup);
  std::set<std::pair<std::string, std::string>> pairs;
  for (const std::string& code : codes) {
    if (!lookup->reset() || !lookup->bind(1, code))
      return archive::archive_failure(connection.last_error());
    auto row = lookup->step();
    if (!row || !*row) return archive::archive_failure(row);
    std::string name = lookup->column_text(0);
    const std::string_view eco = eco_of_code(code);
    if (!eco.empty() || !name.empty()) pairs.emplace(std::string(eco), std::move(name));
  }
  Json openings = Json::array();
  for (const auto& [eco, name] : pairs) {
    openings.push_back(Json{{"eco", eco}, {"opening", name}});
  }
  return openings;
}

Json text_array(const std::vector<std::string>& values) {
  Json array = Json::array();
  for (const std::string& value : values) array.push_back(value);
  return array;
}

// The facets of every card, read from the card indexes without a pass over the cards. The
// source, date and ECO expressions are the keys of their indexes, so their distinct values are
// found by seeking from one value to the next: one index probe and one card per distinct value.
// The opening name of a non-empty ECO value is that of the same code; a card whose ECO value is
// empty ("?", "-" or none) adds a pair only when `eco_openings` names one of those codes, and
// then this way is not taken, nor when the distinct values are too many (below). Counts and
// players come from their own statements, which read only indexes.
constexpr std::string_view kNamesPlaceholderCodes =
    "SELECT EXISTS(SELECT 1 FROM eco_openings WHERE eco IN ('','?','-'))";

// Each seek reads one card; past this many distinct values in all, one pass over the cards costs
// less, and the facets are computed that way instead.
constexpr std::size_t kMaxSeeks = 8192;

// The distinct non-empty values of an indexed expression over every card, in the index's order
// (BINARY) or reversed, or nullopt once `budget` seeks are spent. The expressions always give
// texts, and the empty text sorts first.
std::expected<std::optional<std::vector<std::string>>, ArchiveError> seek_distinct_values(
    Connection& connection, std::string_view expression, bool descending, std::size_t& budget) {
  const std::string value = sql_text({"(", expression, ")"});
  auto first = connection.prepare(sql_text({"SELECT ", value, " FROM library_cards ORDER BY ",
                                            value, descending ? " DESC" : "", " LIMIT 1"}));
  auto next = connection.prepare(
      sql_text({"SELECT ", value, " FROM library_cards WHERE ", value, descending ? "<" : ">",
                "?1 ORDER BY ", value, descending ? " DESC" : "", " LIMIT 1"}));
  if (!first || !next) return archive::archive_failure(first, next);
  std::vector<std::string> values;
  archive::Statement* statement = &*first;
  while (true) {
    if (budget == 0) return std::nullopt;
    --budget;
    auto row = statement->step();
    if (!row) return archive::archive_failure(row);
    if (!*row) break;
    std::string found = statement->column_text(0);
    if (!found.empty()) values.push_back(found);
    // Ascending, the empty text is the first value; descending, the last.
    if (found.empty() && descending) break;
    if (!next->reset() || !next->bind(1, found))
      return archive::archive_failure(connection.last_error());
    statement = &*next;
  }
  return std::optional<std::vector<std::string>>(std::move(values));
}

std::expected<std::optional<Json>, ArchiveError> choices_from_indexes(Connection& connection,
                                                                      const PassCount& count,
                                                                      std::int64_t* matching) {
  auto placeholder_names = connection.query_int(kNamesPlaceholderCodes);
  if (!placeholder_names) return archive::archive_failure(placeholder_names);
  if (*placeholder_names != 0) return std::nullopt;

  std::size_t budget = kMaxSeeks;
  auto sources = seek_distinct_values(connection, kSourceExpression, false, budget);
  if (!sources) return std::unexpected(sources.error());
  if (!*sources) return std::nullopt;
  auto dates = seek_distinct_values(connection, kDateExpression, true, budget);
  if (!dates) return std::unexpected(dates.error());
  if (!*dates) return std::nullopt;
  auto codes = seek_distinct_values(connection, kEcoExpression, false, budget);
  if (!codes) return std::unexpected(codes.error());
  if (!*codes) return std::nullopt;

  auto counts = counts_by_statements(connection);
  if (!counts) return std::unexpected(counts.error());
  if (matching != nullptr) {
    if (count.condition == "1") {
      *matching = (*counts)["all"].get<std::int64_t>();
    } else {
      auto counted = count_matching(connection, count.condition, count.parameters);
      if (!counted) return std::unexpected(counted.error());
      *matching = *counted;
    }
  }
  auto players = players_by_statement(connection, category_scope(""), "");
  if (!players) return std::unexpected(players.error());
  auto profiles = profiles_by_statement(connection);
  if (!profiles) return std::unexpected(profiles.error());
  TextSet code_set((*codes)->begin(), (*codes)->end());
  auto openings = opening_pairs(connection, std::move(code_set));
  if (!openings) return std::unexpected(openings.error());

  Json choices = Json::object();
  choices["counts"] = std::move(*counts);
  choices["players"] = std::move(*players);
  choices["profiles"] = std::move(*profiles);
  choices["sources"] = text_array(**sources);
  choices["dates"] = text_array(**dates);
  choices["openings"] = std::move(*openings);
  return std::optional<Json>(std::move(choices));
}

std::expected<Json, ArchiveError> compute_choices(Connection& connection, std::string_view category,
                                                  const PassCount& count = {},
                                                  std::int64_t* matching = nullptr) {
  if (category.empty()) {
    auto indexed = choices_from_indexes(connection, count, matching);
    if (!indexed) return std::unexpected(indexed.error());
    if (*indexed) return std::move(**indexed);
  }
  const CategoryScope scope = category_scope(category);
  auto pass = scan_cards(connection, scope, category, count);
  if (!pass) return std::unexpected(pass.error());
  if (matching != nullptr) *matching = pass->matching;

  Json counts = Json::object();
  if (pass->text_categories) {
    counts["all"] = pass->all;
    for (const auto& [name, count] : pass->categories) counts[name] = count;
    counts[std::string(kFavorites)] = pass->favorites;
  } else {
    auto counted = counts_by_statements(connection);
    if (!counted) return std::unexpected(counted.error());
    counts = std::move(*counted);
  }

  Json players;
  if (pass->text_players) {
    players = text_array(sorted(std::move(pass->players)));
  } else {
    auto listed = players_by_statement(connection, scope, category);
    if (!listed) return std::unexpected(listed.error());
    players = std::move(*listed);
  }

  auto profiles = profiles_by_statement(connection);
  if (!profiles) return std::unexpected(profiles.error());

  auto openings = opening_pairs(connection, std::move(pass->codes));
  if (!openings) return std::unexpected(openings.error());
  std::vector<std::string> dates = sorted(std::move(pass->dates));
  std::reverse(dates.begin(), dates.end());

  Json choices = Json::object();
  choices["counts"] = std::move(counts);
  choices["players"] = std::move(players);
  choices["profiles"] = std::move(*profiles);
  choices["sources"] = text_array(sorted(std::move(pass->sources)));
  choices["dates"] = text_array(dates);
  choices["openings"] = std::move(*openings);
  return choices;
}

}  // namespace

std::string sql_text(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (std::string_view piece : pieces) text.append(piece);
  return text;
}

CategoryScope category_scope(std::string_view category) {
  if (category.empty()) return CategoryScope{"1", false};
  if (category == kFavorites) return CategoryScope{"favorite=1", false};
  return CategoryScope{"category=?1", true};
}

std::string cache_key_text(const std::vector<std::string>& parts) {
  return pellucor::json::write_json(Json(parts));
}

std::expected<Json, ArchiveError> library_filter_choices(Connection& connection,
                                                         std::string_view key,
                                                         std::string_view category,
                                                         const Json* computed,
                                                         ParsedAnswers* parsed) {
  return cached_answer(connection, key, parsed,
                       [&connection, category, computed]() -> std::expected<Json, ArchiveError> {
                         if (computed != nullptr) return *computed;
                         return compute_choices(connection, category);
                       });
}

std::expected<Json, ArchiveError> compute_library_filter_choices(
    Connection& connection, std::string_view category, std::string_view condition,
    const std::vector<std::string>& parameters, std::int64_t& matching) {
  return compute_choices(connection, category, PassCount{condition, parameters}, &matching);
}

std::expected<Json, ArchiveError> cached_library_count(Connection& connection, std::string_view key,
                                                       std::string_view condition,
                                                       const std::vector<std::string>& parameters,
                                                       std::optional<std::int64_t> known,
                                                       ParsedAnswers* parsed) {
  auto compute = [&]() -> std::expected<Json, ArchiveError> {
    if (known) return Json(*known);
    auto counted = count_matching(connection, condition, parameters);
    if (!counted) return std::unexpected(counted.error());
    return Json(*counted);
  };
  return cached_answer(connection, key, parsed, compute);
}

std::expected<bool, ArchiveError> library_cache_holds(Connection& connection,
                                                      std::string_view key) {
  auto lookup = connection.prepare(kLookup);
  if (!lookup || !lookup->bind(1, key)) return archive::archive_failure(connection.last_error());
  auto row = lookup->step();
  if (!row) return archive::archive_failure(row);
  return *row;
}

std::expected<std::vector<std::string>, ArchiveError> library_distinct_values(
    Connection& connection, std::string_view scope, std::string_view category,
    std::string_view expression, bool descending) {
  const std::string value = sql_text({"(", expression, ")"});
  const std::string sql =
      sql_text({"SELECT DISTINCT ", value, " AS value FROM library_cards WHERE ", scope, " AND ",
                value, "<>'' ORDER BY value ", descending ? "DESC" : "ASC"});
  std::vector<std::string> values;
  const CategoryScope bound{std::string(scope), scope == "category=?1"};
  auto rows = scoped_rows(connection, sql, bound, category,
                          [&values](archive::Statement& s) { values.push_back(s.column_text(0)); });
  if (!rows) return std::unexpected(rows.error());
  return values;
}

// Small answers (counts) parse faster than they compare; very large ones are not worth the
// memory.
struct ParsedAnswers::Entries {
  static constexpr std::size_t kSmallestKept = 1024;
  static constexpr std::size_t kLargestKept = 4 * 1024 * 1024;
  static constexpr std::size_t kCount = 4;
  static bool worth_keeping(const std::string& text) {
    return text.size() >= kSmallestKept && text.size() <= kLargestKept;
  }
  struct Entry {
    std::string key;
    std::string text;
    Json value;
  };
  std::mutex mutex;
  std::deque<Entry> entries;
};

ParsedAnswers::ParsedAnswers() : entries_(std::make_unique<Entries>()) {}
ParsedAnswers::~ParsedAnswers() = default;

std::optional<Json> ParsedAnswers::find(std::string_view key, const std::string& text) {
  if (!Entries::worth_keeping(text)) return std::nullopt;
  const std::lock_guard lock(entries_->mutex);
  for (const Entries::Entry& entry : entries_->entries) {
    if (entry.key == key && entry.text == text) return entry.value;
  }
  return std::nullopt;
}

void ParsedAnswers::remember(std::string_view key, std::string text, const Json& value) {
  if (!Entries::worth_keeping(text)) return;
  const std::lock_guard lock(entries_->mutex);
  auto& entries = entries_->entries;
  std::erase_if(entries, [key](const Entries::Entry& entry) { return entry.key == key; });
  if (entries.size() == Entries::kCount) entries.pop_front();
  entries.push_back(Entries::Entry{std::string(key), std::move(text), value});
}

}  // namespace pellucor::library
