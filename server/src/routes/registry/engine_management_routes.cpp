// Handlers of the engine-management routes. Both settings routes and the removal take the
// engine-setup permit without waiting; the save's trial engine counts against the engine slots,
// and the removal holds all of them so no engine process can exist while it runs.
#include "routes/registry/engine_management_routes.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/blocking.hpp"
#include "async/worker_pool.hpp"
#include "engine/engine_process.hpp"
#include "engine/uci_handshake.hpp"
#include "frame/api_errors.hpp"
#include "frame/errors.hpp"
#include "frame/json_body.hpp"
#include "registry/removal.hpp"
#include "registry/settings_edit.hpp"
#include "runtime/engine_probe.hpp"

namespace pellucor::registry::routes {

namespace {

using boost::asio::awaitable;
using frame::body_shape_error;
using frame::read_json_body;
using frame::RequestContext;
using frame::Response;
namespace http = boost::beast::http;

// Registry edit errors are reported under the engine-registry error family.
Response error_response(const EditError& error) {
  return frame::api_error_response(frame::ErrorFamily::engine_registry, error);
}

Response error_response(frame::ErrorKind kind, std::string_view message) {
  return frame::api_error_response(kind, message);
}

// Reads the save body. `token`, `label`, `args` and `options` must all be present, `args` must be
// an array of strings and `options` an object with string values. The first failure becomes the
// refusal response.
std::expected<SettingsSave, Response> read_settings_body(const RequestContext& context) {
  auto value = read_json_body(context);
  if (!value) return std::unexpected(std::move(value.error()));
  auto reader = json::ObjectReader::open(*value, "save", {"token", "label", "args", "options"});
  if (!reader) return std::unexpected(body_shape_error(reader.error()));
  SettingsSave body;
  auto token = reader->text("token");
  if (!token) return std::unexpected(body_shape_error(token.error()));
  auto label = reader->text("label");
  if (!label) return std::unexpected(body_shape_error(label.error()));
  auto args_value = reader->required("args");
  if (!args_value) return std::unexpected(body_shape_error(args_value.error()));
  // `member_name` gives the error text the path of the member; an option uses `options.<name>`.
  auto args = json::as_string_array(args_value->get(), reader->member_name("args"));
  if (!args) return std::unexpected(body_shape_error(args.error()));
  auto options = reader->required("options");
  if (!options) return std::unexpected(body_shape_error(options.error()));
  if (!options->get().is_object()) {
    return std::unexpected(
        body_shape_error({reader->member_name("options") + ": expected an object of strings"}));
  }
  // Every option value must be a string; a value such as a number refuses the whole body and names
  // that option.
  for (const auto& [name, option] : options->get().items()) {
    auto text = json::as_string(option, reader->member_name("options") + "." + name);
    if (!text) return std::unexpected(body_shape_error(text.error()));
    body.options.emplace(name, std::move(*text));
  }
  body.token = std::move(*token);
  body.label = std::move(*label);
  body.args = std::move(*args);
  return body;
}

struct RemoveBody {
  std::string token;
  bool delete_files = false;
};

// Reads the removal body; both `token` and `delete_files` are required, and `delete_files` must be
// a boolean.
std::expected<RemoveBody, Response> read_remove_body(const RequestContext& context) {
  auto value = read_json_body(context);
  if (!value) return std::unexpected(std::move(value.error()));
  auto reader = json::ObjectReader::open(*value, "remove", {"token", "delete_files"});
  if (!reader) return std::unexpected(body_shape_error(reader.error()));
  auto token = reader->text("token");
  if (!token) return std::unexpected(body_shape_error(token.error()));
  auto delete_files = reader->boolean("delete_files");
  if (!delete_files) return std::unexpected(body_shape_error(delete_files.error()));
  return RemoveBody{std::move(*token), *delete_files};
}

// The trial start of the candidate: one engine slot, the handshake with its startup options
// raced against the service's stop, then the engine is always shut down.
awaitable<std::expected<void, EditError>> trial_start(const RegistryHandles& handles,
                                                      const host::EngineConfig& candidate) {
  // Every way the trial can fail is reported as `kInvalidOptions`, with its own message.
  auto invalid = [](std::string_view message) {
    return std::unexpected(EditError{errors::kInvalidOptions, std::string(message)});
  };
  // The slot is not waited for: when every engine slot is busy, the save is refused with
  // `kSlotsBusy`.
  auto slot = handles.probe.engine_slots->try_acquire();
  if (!slot) co_return invalid(kSlotsBusy);
  const auto executor = co_await boost::asio::this_coro::executor;
  // The slot moves into the process, so the trial engine counts against the engine slots while it
  // runs.
  auto process = co_await engine::start_engine_process(
      handles.probe.blocking, executor, candidate, handles.config->engine_limits, std::move(*slot),
      handles.config->tablebase_directories);
  if (!process) co_return invalid(process.error().message);
  // Racing the handshake against the shutdown signal keeps a hanging engine from holding up the
  // service's stop.
  const engine::EngineStep step =
      co_await engine::handshake_or_shutdown(*process, *handles.probe.shutdown);
  // The advertised options are copied out before the engine is shut down, because the button check
  // below needs them.
  const std::vector<engine::EngineOption> advertised = process->options;
  // The engine is shut down on every path once it has started, before any verdict is returned.
  co_await engine::shutdown_engine(*process);
  // Stopping is checked first, so a handshake that was cut short by the stop is reported as
  // stopping, not as an engine failure.
  if (step.stopping()) co_return invalid(kOstrabineStopping);
  if (!step.done()) co_return invalid(step.failure.message);
  // Refuses a candidate that gives a value to any option the engine advertises as a button. For
  // example, a saved "Clear Hash" that the engine lists as a button is refused with
  // `kButtonsNotSaved`.
  for (const auto& [name, value] : candidate.options) {
    for (const auto& option : advertised) {
      if (option.name == name && option.kind == engine::OptionKind::button) {
        co_return invalid(kButtonsNotSaved);
      }
    }
  }
  co_return std::expected<void, EditError>{};
}

// Even reading takes the setup permit, so the settings are never read while a save or a removal
// holds it.
awaitable<Response> get_engine_settings(const RegistryHandles& handles, RequestContext& context) {
  auto permit = handles.engine_setup_permit->try_acquire();
  if (!permit) co_return error_response(frame::kBusyOneAtATime, kSettingsBusy);
  // The id is copied into the job as a string, so the blocking job does not depend on the request.
  auto read = [handles, id = std::string(context.path_param("id"))] {
    return read_engine_settings(*handles.engine_registry, *handles.installations, id);
  };
  auto settings = co_await async::run_blocking(handles.probe.blocking, std::move(read));
  if (!settings) co_return error_response(settings.error());
  co_return frame::json_response(200, engine_settings_json(*settings));
}

awaitable<Response> post_engine_settings(const RegistryHandles& handles, RequestContext& context) {
  // The body is parsed before the permit is taken, so a malformed body is refused without taking
  // the permit.
  auto body = read_settings_body(context);
  if (!body) co_return std::move(body.error());
  const std::string id(context.path_param("id"));
  auto permit = handles.engine_setup_permit->try_acquire();
  if (!permit) co_return error_response(frame::kBusyOneAtATime, kSettingsBusy);
  if (!settings_texts_valid(*body)) {
    co_return error_response(frame::kMalformedRequest, kInvalidSettingsTexts);
  }
  // `prepare_settings_save` runs on the blocking pool and builds the candidate configuration that
  // the trial start checks.
  auto prepare = [engine_registry = handles.engine_registry, id, body = std::move(*body)] {
    return prepare_settings_save(*engine_registry, id, body);
  };
  auto prepared = co_await async::run_blocking(handles.probe.blocking, std::move(prepare));
  if (!prepared) co_return error_response(prepared.error());
  // The trial runs while the permit is held, so only one trial engine from a save can exist at a
  // time.
  if (auto trial = co_await trial_start(handles, prepared->candidate); !trial) {
    co_return error_response(trial.error());
  }
  // The permit goes with the write: a request that gives up waiting leaves the write running,
  // and no other settings change or removal starts before it has ended.
  auto write = [handles, prepared = std::move(*prepared), permit = std::move(*permit)] {
    // The shutdown handle is copied into the job, so the write can check whether the service is
    // stopping and stop with it.
    const auto shutdown = handles.probe.shutdown;
    return write_engine_settings(
        *handles.config, *handles.engine_registry, [&shutdown] { return shutdown->is_set(); },
        prepared);
  };
  // A failed write is answered with its edit error; on success the answer carries the id and the
  // new token.
  auto token = co_await async::run_blocking(handles.probe.blocking, std::move(write));
  if (!token) co_return error_response(token.error());
  co_return frame::json_response(200, settings_saved_json(id, *token));
}

// The removal refuses at once, never waiting, when another setup operation or any engine process
// is running.
awaitable<Response> remove_engine(const RegistryHandles& handles, RequestContext& context) {
  auto body = read_remove_body(context);
  if (!body) co_return std::move(body.error());
  auto refuse = [](std::string_view message) {
    return error_response(frame::kRemoveFailed, message);
  };
  // Taken in the order permit, slots; both go with the removal's work, which gives them back when
  // it ends, even after the request has stopped waiting for it.
  auto permit = handles.engine_setup_permit->try_acquire();
  if (!permit) co_return refuse(kRemovalBusy);
  // This fails if even one engine slot is in use, whether by a running engine or by a trial start.
  auto slots = handles.probe.engine_slots->try_acquire_all();
  if (!slots) co_return refuse(kEngineRunning);
  auto remove = [handles, body = std::move(*body), id = std::string(context.path_param("id")),
                 permit = std::move(*permit), slots = std::move(*slots)] {
    // As in the settings write, the shutdown predicate lets the removal check whether the service
    // is stopping.
    const auto shutdown = handles.probe.shutdown;
    return remove_configured_engine(
        *handles.engine_registry, *handles.installations,
        [&shutdown] { return shutdown->is_set(); }, id, body.token, body.delete_files);
  };
  auto removed = co_await async::run_blocking(handles.probe.blocking, std::move(remove));
  // A removal error's text is reported under `kRemoveFailed`.
  if (!removed) co_return refuse(removed.error());
  co_return frame::json_response(200, removal_answer_json(*removed));
}

}  // namespace

// Gathers what the registry routes share; the probe's blocking work runs on the executor of the
// file pool.
RegistryHandles registry_handles(const frame::AppState& state) {
  return {.config = state.config,
          .engine_registry = state.engine_registry,
          .installations = state.installations,
          .engine_setup_permit = state.handles.engine_setup_permit,
          .probe = runtime::probe_resources(state.handles, *state.config,
                                            state.file_pool->get_executor())};
}

frame::RouteList engine_management_router(const frame::AppState& state) {
  using http::verb;
  // One handles object, shared by all three routes, so they share one setup permit and one set of
  // engine slots.
  auto handles = std::make_shared<const RegistryHandles>(registry_handles(state));
  return {
      {verb::get, "/api/v1/engine-management/{id}",
       frame::bind_handles(handles, &get_engine_settings)},
      {verb::post, "/api/v1/engine-management/{id}",
       frame::bind_handles(handles, &post_engine_settings)},
      {verb::post, "/api/v1/engine-management/{id}/remove",
       frame::bind_handles(handles, &remove_engine)},
  };
}

}  // namespace pellucor::registry::routes
