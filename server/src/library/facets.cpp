// The library's answer cache and facet choices (see facets.hpp).
#include "library/facets.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "json/json.hpp"
#include "library/schema.hpp"

namespace pellucor::library {

namespace {

using archive::ArchiveError;
using archive::Connection;
using nlohmann::json;

constexpr std::string_view kFavorites = "favorites";
constexpr std::string_view kLookup = "SELECT value FROM library_query_cache WHERE key=?1";
// Keeps the 127 newest rows, so that the store after it makes at most 128.
constexpr std::string_view kTrim =
    "DELETE FROM library_query_cache WHERE rowid IN (SELECT rowid FROM library_query_cache ORDER "
    "BY rowid LIMIT max(0,(SELECT count(*) FROM library_query_cache)-127))";
constexpr std::string_view kStore = "INSERT INTO library_query_cache VALUES(?1,?2)";

std::unexpected<ArchiveError> failed() { return std::unexpected(archive::archive_failed()); }

// The parsed values of the last few large cached answers, by their exact stored text: a hit on
// a facet answer is then a text comparison and a copy instead of a JSON parse. The stored text is
// still read on every hit, so an answer can never differ from what the table holds.
class ParsedAnswers {
 public:
  [[nodiscard]] std::optional<json> find(std::string_view key, const std::string& text) {
    if (!worth_keeping(text)) return std::nullopt;
    const std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.key == key && entry.text == text) return entry.value;
    }
    return std::nullopt;
  }
  void remember(std::string_view key, std::string text, const json& value) {
    if (!worth_keeping(text)) return;
    const std::lock_guard lock(mutex_);
    std::erase_if(entries_, [key](const Entry& entry) { return entry.key == key; });
    if (entries_.size() == kEntries) entries_.pop_front();
    entries_.push_back(Entry{std::string(key), std::move(text), value});
  }

 private:
  // Small answers (counts) parse faster than they compare; very large ones are not worth the
  // memory.
  static bool worth_keeping(const std::string& text) {
    return text.size() >= 1024 && text.size() <= 4 * 1024 * 1024;
  }
  static constexpr std::size_t kEntries = 4;
  struct Entry {
    std::string key;
    std::string text;
    json value;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

ParsedAnswers& parsed_answers() {
  static ParsedAnswers answers;
  return answers;
}

template <typename Compute>
std::expected<json, ArchiveError> cached_answer(Connection& connection, std::string_view key,
                                                Compute compute) {
  auto lookup = connection.prepare(kLookup);
  if (!lookup || !lookup->bind(1, key)) return failed();
  auto row = lookup->step();
  if (!row) return failed();
  if (*row) {
    std::string text = lookup->column_text(0);
    if (auto known = parsed_answers().find(key, text)) return std::move(*known);
    auto stored = pellucor::json::read_json(text);
    if (!stored) return std::unexpected(archive::invalid_archive_json(stored.error()));
    parsed_answers().remember(key, std::move(text), *stored);
    return std::move(*stored);
  }
  std::expected<json, ArchiveError> answer = compute();
  if (!answer) return answer;
  const std::string text = pellucor::json::write_json(*answer);
  if (text.size() > kMaxCachedValueBytes) {
    return std::unexpected(
        ArchiveError{std::string(archive::kCodeInvalidRequest), std::string(kChoicesTooLarge)});
  }
  if (!connection.execute(kTrim)) return failed();
  auto store = connection.prepare(kStore);
  if (!store || !store->bind(1, key) || !store->bind(2, text) || !store->run()) return failed();
  // Not remembered here: the store may still be rolled back with the query's transaction.
  return answer;
}

// Runs a statement of the category scope and hands each row to `row`.
template <typename Row>
std::expected<void, ArchiveError> scoped_rows(Connection& connection, const std::string& sql,
                                              const CategoryScope& scope, std::string_view category,
                                              Row row) {
  auto statement = connection.prepare(sql);
  if (!statement) return failed();
  if (scope.binds_category && !statement->bind(1, category)) return failed();
  while (true) {
    auto more = statement->step();
    if (!more) return failed();
    if (!*more) return {};
    row(*statement);
  }
}

// The three facets that read the summary: the distinct values of the source and date
// expressions and the distinct pairs of the ECO and opening-name expressions. They come from one
// pass over the scope's cards, so each summary is parsed once and not once per facet, and each
// distinct code's name is looked up once instead of once per card. The values are the same
// expressions' texts, and std::string orders them as SQLite's BINARY collation does.
struct SummaryFacets {
  json sources = json::array();
  json dates = json::array();
  json openings = json::array();
};

// The code that the opening-name expression looks up: the ECO expression without its
// placeholder rule.
constexpr std::string_view kOpeningCodeExpression =
    "upper(trim(coalesce(json_extract(summary,'$.eco'),'')))";
// The opening-name expression for one code.
constexpr std::string_view kOpeningNameOfCode =
    "SELECT coalesce((SELECT description FROM eco_openings WHERE eco=?1), '')";

std::expected<SummaryFacets, ArchiveError> scan_summary_facets(Connection& connection,
                                                               const CategoryScope& scope,
                                                               std::string_view category) {
  std::set<std::string> sources;
  std::set<std::string> dates;
  std::set<std::pair<std::string, std::string>> codes;  // (ECO expression, looked-up code)
  auto rows = scoped_rows(
      connection,
      sql_text({"SELECT (", kSourceExpression, "),(", kDateExpression, "),(", kEcoExpression, "),",
                kOpeningCodeExpression, " FROM library_cards WHERE ", scope.condition}),
      scope, category, [&](archive::Statement& statement) {
        if (std::string source = statement.column_text(0); !source.empty()) {
          sources.insert(std::move(source));
        }
        if (std::string date = statement.column_text(1); !date.empty()) {
          dates.insert(std::move(date));
        }
        codes.emplace(statement.column_text(2), statement.column_text(3));
      });
  if (!rows) return std::unexpected(rows.error());

  auto lookup = connection.prepare(kOpeningNameOfCode);
  if (!lookup) return failed();
  std::map<std::string, std::string> names;
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& [eco, code] : codes) {
    auto known = names.find(code);
    if (known == names.end()) {
      if (!lookup->reset() || !lookup->bind(1, code)) return failed();
      auto row = lookup->step();
      if (!row || !*row) return failed();
      known = names.emplace(code, lookup->column_text(0)).first;
    }
    if (!eco.empty() || !known->second.empty()) pairs.emplace(eco, known->second);
  }

  SummaryFacets facets;
  for (const std::string& source : sources) facets.sources.push_back(source);
  for (auto date = dates.rbegin(); date != dates.rend(); ++date) facets.dates.push_back(*date);
  for (const auto& [eco, name] : pairs) {
    facets.openings.push_back(json{{"eco", eco}, {"opening", name}});
  }
  return facets;
}

std::expected<json, ArchiveError> compute_choices(Connection& connection,
                                                  std::string_view category) {
  json counts = json::object();
  auto all = connection.query_int("SELECT count(*) FROM library_cards");
  if (!all) return failed();
  counts["all"] = *all;
  const CategoryScope everything = category_scope("");
  auto grouped =
      scoped_rows(connection, "SELECT category,count(*) FROM library_cards GROUP BY category",
                  everything, "", [&counts](archive::Statement& statement) {
                    counts[statement.column_text(0)] = statement.column_int(1);
                  });
  if (!grouped) return std::unexpected(grouped.error());
  auto favorites = connection.query_int("SELECT count(*) FROM library_cards WHERE favorite=1");
  if (!favorites) return failed();
  counts[std::string(kFavorites)] = *favorites;

  const CategoryScope scope = category_scope(category);
  json players = json::array();
  auto player_rows = scoped_rows(
      connection,
      sql_text({"SELECT white FROM library_cards WHERE ", scope.condition,
                " UNION SELECT black FROM library_cards WHERE ", scope.condition, " ORDER BY 1"}),
      scope, category,
      [&players](archive::Statement& statement) { players.push_back(statement.column_text(0)); });
  if (!player_rows) return std::unexpected(player_rows.error());

  json profiles = json::array();
  auto profile_rows = scoped_rows(
      connection,
      "SELECT profile,max(json_extract(summary,'$.trainingProfileName')) FROM library_cards WHERE "
      "profile<>'' GROUP BY profile ORDER BY 2,1",
      everything, "", [&profiles](archive::Statement& statement) {
        profiles.push_back(json::array({statement.column_text(0), statement.column_text(1)}));
      });
  if (!profile_rows) return std::unexpected(profile_rows.error());

  auto scanned = scan_summary_facets(connection, scope, category);
  if (!scanned) return std::unexpected(scanned.error());

  json choices = json::object();
  choices["counts"] = std::move(counts);
  choices["players"] = std::move(players);
  choices["profiles"] = std::move(profiles);
  choices["sources"] = std::move(scanned->sources);
  choices["dates"] = std::move(scanned->dates);
  choices["openings"] = std::move(scanned->openings);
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
  return pellucor::json::write_json(json(parts));
}

std::expected<json, ArchiveError> library_filter_choices(Connection& connection,
                                                         std::string_view key,
                                                         std::string_view category) {
  return cached_answer(connection, key,
                       [&connection, category] { return compute_choices(connection, category); });
}

std::expected<json, ArchiveError> cached_library_count(Connection& connection, std::string_view key,
                                                       std::string_view condition,
                                                       const std::vector<std::string>& parameters) {
  auto compute = [&]() -> std::expected<json, ArchiveError> {
    auto statement =
        connection.prepare(sql_text({"SELECT count(*) FROM library_cards WHERE ", condition}));
    if (!statement) return failed();
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      if (!statement->bind(static_cast<int>(i + 1), parameters[i])) return failed();
    }
    auto row = statement->step();
    if (!row || !*row) return failed();
    return json(statement->column_int(0));
  };
  return cached_answer(connection, key, compute);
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

}  // namespace pellucor::library
