// The library route (see library_routes.hpp).
#include "routes/archive/library_routes.hpp"

#include <array>
#include <charconv>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>

#include "routes/archive/responses.hpp"
#include "routes/archive/route_support.hpp"
#include "text/form_data.hpp"

namespace pellucor::archive::routes {

namespace {

// Stores one decoded value into its field; false when it does not read as the field's type.
bool store_value(library::LibraryQuery& query, std::size_t slot, std::string value) {
  // Slot i writes texts[i], so the first 13 entries of kLibraryQueryKeys must name these fields in
  // this same order; any later slot is page, limit or selection, or else falls through to
  // facets_revision.
  std::array<std::string*, 13> texts{
      &query.category, &query.collection,     &query.player,   &query.profile, &query.search,
      &query.source,   &query.date,           &query.analysis, &query.special, &query.eco,
      &query.opening,  &query.opening_choice, &query.sort};
  if (slot < texts.size()) {
    *texts[slot] = std::move(value);
    return true;
  }
  // `slot` is below the key count here because the caller only passes a slot it found in
  // kLibraryQueryKeys.
  const std::string_view key = library::kLibraryQueryKeys[slot];
  if (key == "page" || key == "limit") {
    auto number = text::parse_form_unsigned<std::uint32_t>(value);
    if (!number) return false;
    (key == "page" ? query.page : query.limit) = *number;
    return true;
  }
  if (key == "selection") {
    if (value != "true" && value != "false") return false;
    query.selection = value == "true";
    return true;
  }
  // Any remaining slot that is not page, limit or selection is read as facets_revision, an
  // unsigned 64-bit value.
  auto revision = text::parse_form_unsigned<std::uint64_t>(value);
  if (!revision) return false;
  query.facets_revision = *revision;
  return true;
}

}  // namespace

std::expected<library::LibraryQuery, Refusal> read_library_query(std::string_view target) {
  library::LibraryQuery query;
  // One flag per key, so a repeated key is refused even when both of its values are equal.
  std::array<bool, library::kLibraryQueryKeys.size()> seen{};
  for (auto& [key, value] : text::read_query_fields(target)) {
    std::size_t slot = library::kLibraryQueryKeys.size();
    // The scan does not stop at a match. With distinct keys at most one index can match, and no
    // match leaves slot equal to the key count, which marks the key as unknown.
    for (std::size_t i = 0; i < library::kLibraryQueryKeys.size(); ++i) {
      if (library::kLibraryQueryKeys[i] == key) slot = i;
    }
    if (slot == library::kLibraryQueryKeys.size()) {
      return std::unexpected(
          query_refusal({archive::unknown_field_text(key, library::kLibraryQueryKeys)}));
    }
    if (seen[slot]) return std::unexpected(query_refusal({archive::duplicate_field_text(key)}));
    seen[slot] = true;
    // The refusal names the key. For example `limit=abc` answers 400 "Failed to deserialize query
    // string: limit: invalid value".
    if (!store_value(query, slot, std::move(value))) {
      return std::unexpected(query_refusal({key, ": invalid value"}));
    }
  }
  return query;
}

namespace {

boost::asio::awaitable<frame::Response> get_archive_library(
    const runtime::ArchiveAccess& access, frame::RequestContext& context,
    std::shared_ptr<library::ParsedAnswers> parsed) {
  auto query = read_library_query(context.request.target());
  if (!query) co_return refusal_response(query.error());
  // The query is moved into the job and `parsed` is shared with it, so the memo stays alive for as
  // long as the job runs on its worker.
  auto job = [query = std::move(*query), parsed](archive::Connection& connection) {
    return library::query_library(connection, query, parsed.get());
  };
  // Only a successful listing is size-checked below; a refusal from the runner or the job passes
  // through unchanged.
  auto result = co_await runtime::run_archive_job(access, std::move(job));
  // Measured after the job has given back its permit and the lock.
  if (result) result = check_export_size(std::move(*result));
  co_return archive_value_response(result);
}

}  // namespace

frame::Handler library_handler(std::shared_ptr<const runtime::ArchiveAccess> access) {
  // One memo is made per handler, here, and it is shared by every request this handler serves, so
  // parsed answers carry across requests on the same archive.
  auto parsed = std::make_shared<library::ParsedAnswers>();
  return
      [access = std::move(access), parsed](const frame::AppState&, frame::RequestContext& context) {
        return get_archive_library(*access, context, parsed);
      };
}

}  // namespace pellucor::archive::routes
