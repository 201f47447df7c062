// The library's answer cache and facet choices (see facets.hpp).
#include "library/facets.hpp"

#include <nlohmann/json.hpp>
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

template <typename Compute>
std::expected<json, ArchiveError> cached_answer(Connection& connection, std::string_view key,
                                                Compute compute) {
  auto lookup = connection.prepare(kLookup);
  if (!lookup || !lookup->bind(1, key)) return failed();
  auto row = lookup->step();
  if (!row) return failed();
  if (*row) {
    auto stored = pellucor::json::read_json(lookup->column_text(0));
    if (!stored) return std::unexpected(archive::invalid_archive_json(stored.error()));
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

  auto sources =
      library_distinct_values(connection, scope.condition, category, kSourceExpression, false);
  if (!sources) return std::unexpected(sources.error());
  auto dates =
      library_distinct_values(connection, scope.condition, category, kDateExpression, true);
  if (!dates) return std::unexpected(dates.error());

  const std::string eco = sql_text({"(", kEcoExpression, ")"});
  const std::string name = sql_text({"(", kOpeningNameExpression, ")"});
  json openings = json::array();
  auto opening_rows = scoped_rows(
      connection,
      sql_text({"SELECT DISTINCT ", eco, ",", name, " FROM library_cards WHERE ", scope.condition,
                " AND (", eco, "<>'' OR ", name, "<>'') ORDER BY 1,2"}),
      scope, category, [&openings](archive::Statement& statement) {
        openings.push_back(
            json{{"eco", statement.column_text(0)}, {"opening", statement.column_text(1)}});
      });
  if (!opening_rows) return std::unexpected(opening_rows.error());

  json choices = json::object();
  choices["counts"] = std::move(counts);
  choices["players"] = std::move(players);
  choices["profiles"] = std::move(profiles);
  choices["sources"] = std::move(*sources);
  choices["dates"] = std::move(*dates);
  choices["openings"] = std::move(openings);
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
