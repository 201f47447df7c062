// The frame's own handlers. Bodies are compact JSON written in their declared member order.
#include "frame/endpoints.hpp"

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "archive/schema.hpp"
#include "async/blocking.hpp"
#include "async/worker_pool.hpp"
#include "engine/protocol.hpp"
#include "frame/api_errors.hpp"
#include "frame/errors.hpp"
#include "frame/json_body.hpp"
#include "host/command_line.hpp"
#include "json/json.hpp"
#include "runtime/update_control.hpp"
#include "text/ascii.hpp"

namespace pellucor::frame {

namespace {

// The job runs on the file pool, not the blocking pool, so a capabilities request does not wait
// behind archive jobs. The lambda captures the tablebases handle by value rather than a reference
// to the state.
awaitable<std::vector<std::string>> run_coverage_job(const AppState& state) {
  auto job = [tablebases = state.handles.tablebases] {
    return tablebases::tablebase_coverage_job(tablebases);
  };
  try {
    co_return co_await async::run_blocking(state.file_pool->get_executor(), std::move(job));
  } catch (const std::exception&) {
    // A failed blocking job reports no coverage rather than failing the answer.
    co_return std::vector<std::string>{};
  }
}

// Shared by the check and install routes. The body test comes first, so a malformed command never
// starts anything. The 202 body is the update status read after `start` succeeded, so it already
// reflects the started command.
awaitable<Response> update_command(
    const AppState& state, RequestContext& context,
    std::expected<void, std::string> (*start)(const runtime::SharedHandles&)) {
  if (!is_empty_json_object_command(context.request)) {
    co_return api_error_response(kMalformedRequest, kMessageUpdateCommandBody);
  }
  if (auto started = start(state.handles); !started) {
    co_return api_error_response(kUpdateUnavailable, started.error());
  }
  co_return json_response(202, updates::update_status_json(runtime::update_status(state.handles)));
}

}  // namespace

// The Content-Type is tested before any parse. `[]`, `{"a":1}` or a non-JSON body all give false.
bool is_empty_json_object_command(const Request& request) {
  if (!is_json_content_type(request)) return false;
  auto value = json::read_json(request.body());
  return value && value->is_object() && value->empty();
}

// The guard passes this path straight through, so it carries no CORS or budget headers and needs
// no credential.
awaitable<Response> get_healthz(const AppState&, RequestContext&) {
  co_return json_response(200, R"({"status":"ok"})");
}

// Answers 503 with the stopping message once shutdown has begun, so a supervisor can tell stopping
// from healthy.
awaitable<Response> get_readyz(const AppState& state, RequestContext&) {
  if (runtime::is_shutting_down(state.handles)) {
    co_return api_error_response(kShuttingDown, kMessageStopping);
  }
  co_return json_response(200, R"({"status":"ready"})");
}

// The engine list is a snapshot taken before the await, so engines and engine_ids agree even if
// the list changes during the coverage job. Explorer follows the archive, and tablebases follow
// the configured directories, not the coverage found.
awaitable<Response> get_capabilities(const AppState& state, RequestContext&) {
  const auto engines = state.handles.engine_list->snapshot();
  const bool has_archive = state.archive.has_value();
  const auto coverage = co_await run_coverage_job(state);

  json::JsonWriter out;
  out.begin_object();
  out.key("product").string(host::kProductName);
  out.key("server_version").string(state.version);
  out.key("protocol_version").string(engine::kProtocolVersion);
  out.key("services").begin_object();
  out.key("uci").boolean(!engines.empty());
  out.key("archive").boolean(has_archive);
  out.key("explorer").boolean(has_archive);
  out.key("tablebases").boolean(!state.config->tablebase_directories.empty());
  out.end_object();
  out.key("engine_ids").begin_array();
  for (const auto& engine : engines) out.string(engine.id);
  out.end_array();
  out.key("archive_schema_version");
  // Null, not zero, when no archive is open.
  has_archive ? out.unsigned_integer(archive::kArchiveSchemaVersion) : out.null();
  out.key("tablebase_coverage").begin_array();
  for (const auto& material : coverage) out.string(material);
  out.end_array();
  out.end_object();
  co_return json_response(200, out.take());
}

awaitable<Response> get_import_progress(const AppState& state, RequestContext&) {
  co_return json_response(200, import::import_progress_json(
                                   import::import_progress_snapshot(state.handles.import_queue)));
}

// The list's mutex is held only while writing, and there is no await inside the lock, so no other
// coroutine's work runs while it is held.
awaitable<Response> get_engines(const AppState& state, RequestContext&) {
  json::JsonWriter out;
  out.begin_array();
  {
    std::lock_guard lock(state.handles.engine_list->mutex);
    for (const auto& engine : state.handles.engine_list->engines) {
      out.begin_object();
      out.key("id").string(engine.id);
      out.key("label").string(engine.label);
      out.end_object();
    }
  }
  out.end_array();
  co_return json_response(200, out.take());
}

// Only signals shutdown and answers 202 at once; the stopping itself is not awaited here.
awaitable<Response> post_shutdown(const AppState& state, RequestContext&) {
  state.handles.shutdown->set();
  co_return json_response(202, R"({"status":"stopping"})");
}

awaitable<Response> get_updates(const AppState& state, RequestContext&) {
  co_return json_response(200, updates::update_status_json(runtime::update_status(state.handles)));
}

// The returned awaitable holds references to `state` and `context`, so both must outlive it. The
// same holds for the install route below.
awaitable<Response> post_update_check(const AppState& state, RequestContext& context) {
  return update_command(state, context, &runtime::start_update_check);
}

awaitable<Response> post_update_install(const AppState& state, RequestContext& context) {
  return update_command(state, context, &runtime::start_update_install);
}

// Every path the router does not know ends here with 404.
awaitable<Response> unknown_endpoint(const AppState&, RequestContext&) {
  co_return api_error_response(kNotFound, kMessageUnknownEndpoint);
}

}  // namespace pellucor::frame
