// Handlers of the registration routes. The three tables live in the engine registry; the
// engine-setup permit makes validations and saves exclude each other.
#include "routes/registry/registration_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "frame/api_errors.hpp"
#include "frame/errors.hpp"
#include "frame/json_body.hpp"
#include "frame/paths.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "registry/config_edits.hpp"
#include "registry/engine_files.hpp"
#include "registry/registration.hpp"
#include "runtime/engine_probe.hpp"
#include "text/unicode.hpp"

namespace pellucor::registry::routes {

namespace {

using boost::asio::awaitable;
using frame::RequestContext;
using frame::Response;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

// The texts sent with the error responses below; each is paired with an error kind where it is
// used.
constexpr std::string_view kNeedsWritableConfig =
    "Engine registration requires a writable configuration";
constexpr std::string_view kAnotherValidation =
    "Another engine is being validated. Try again shortly.";
constexpr std::string_view kChooseExecutable = "Choose an executable and valid name and arguments";
constexpr std::string_view kExecutableMissing = "Executable does not exist";
constexpr std::string_view kChooseInsideEngineFolder =
    "Choose an executable inside the engine folder";
constexpr std::string_view kInvalidEngineSettings =
    "Invalid engine settings; at most 64 engines are supported";
constexpr std::string_view kInvalidRequestId = "Invalid request ID";
constexpr std::string_view kValidationNotFound =
    "Engine validation not found; select the engine again";
constexpr std::string_view kRequestNotFound = "Request not found";
constexpr std::string_view kSaveBusy = "An engine is being validated. Try Save again shortly.";
constexpr std::string_view kNoLongerAvailable = "Engine validation is no longer available";
constexpr std::string_view kValidateFirst = "Validate this engine before saving";

// A registration proposal as read from the body; label falls back to empty when absent, while
// executable and args are read without a default.
struct Proposal {
  std::string label;
  std::string executable;
  std::vector<std::string> args;
};

// Opens the body as an object allowed only the keys label, executable and args. A body that cannot
// be read returns its own response, every shape problem goes through body_shape_error, and the
// first failing field stops the read.
std::expected<Proposal, Response> read_proposal(const RequestContext& context) {
  auto value = frame::read_json_body(context);
  if (!value) return std::unexpected(std::move(value.error()));
  auto reader = json::ObjectReader::open(*value, "proposal", {"label", "executable", "args"});
  if (!reader) return std::unexpected(frame::body_shape_error(reader.error()));
  Proposal proposal;
  auto label = reader->text("label", "");
  if (!label) return std::unexpected(frame::body_shape_error(label.error()));
  auto executable = reader->text("executable");
  if (!executable) return std::unexpected(frame::body_shape_error(executable.error()));
  auto args = reader->string_array("args");
  if (!args) return std::unexpected(frame::body_shape_error(args.error()));
  return Proposal{std::move(*label), std::move(*executable), std::move(*args)};
}

// The save body allows only `label`; an empty one keeps the name from validation (see
// save_validated_engine).
std::expected<std::string, Response> read_save_label(const RequestContext& context) {
  auto value = frame::read_json_body(context);
  if (!value) return std::unexpected(std::move(value.error()));
  auto reader = json::ObjectReader::open(*value, "save", {"label"});
  if (!reader) return std::unexpected(frame::body_shape_error(reader.error()));
  auto label = reader->text("label", "");
  if (!label) return std::unexpected(frame::body_shape_error(label.error()));
  return std::move(*label);
}

Response status_response(unsigned status, const RegistrationStatus& record) {
  return frame::json_response(status, registration_status_json(record));
}

Response error(frame::ErrorKind kind, std::string_view message) {
  return frame::api_error_response(kind, message);
}

// The `path` key of the query; an unreadable query or a second `path` is a malformed request.
std::expected<std::optional<std::string>, Response> query_path(const RequestContext& context) {
  // Built once so that an unparsable target and a repeated key give the same response.
  const Response malformed =
      frame::api_error_response(frame::kMalformedRequest, frame::kMessageMalformedRequest);
  auto parsed = boost::urls::parse_origin_form(context.request.target());
  if (!parsed) return std::unexpected(malformed);
  std::optional<std::string> path;
  boost::urls::encoding_opts options;
  // Form decoding: a `+` reads as a space, so path=a+b yields the path "a b".
  options.space_as_plus = true;
  for (const auto& param : parsed->params(options)) {
    if (param.key != "path") continue;
    if (path) return std::unexpected(malformed);
    path = param.value;
  }
  // nullopt when no `path` key is present; list_engine_files receives that as it is.
  return path;
}

awaitable<Response> list_engine_files_route(const RegistryHandles& handles,
                                            RequestContext& context) {
  auto path = query_path(context);
  if (!path) co_return std::move(path.error());
  // The registry pointer and the path are captured by value, so the blocking job holds its own
  // copies of what it reads.
  auto list = [engine_registry = handles.engine_registry, path = std::move(*path)] {
    return list_engine_files(*engine_registry, path);
  };
  auto listing = co_await async::run_blocking(handles.probe.blocking, std::move(list));
  // A listing failure maps through the engine-registry error family.
  if (!listing) {
    co_return frame::api_error_response(frame::ErrorFamily::engine_registry, listing.error());
  }
  co_return frame::json_response(200, engine_files_json(*listing));
}

awaitable<Response> start_engine_registration(const RegistryHandles& handles,
                                              RequestContext& context) {
  auto proposal = read_proposal(context);
  if (!proposal) co_return std::move(proposal.error());
  auto& engine_registry = *handles.engine_registry;
  // Without a config path nothing could be saved, so the proposal is refused before the permit is
  // taken.
  if (!engine_registry.config_path)
    co_return error(frame::kRegistrationUnavailable, kNeedsWritableConfig);
  if (handles.probe.shutdown->is_set())
    co_return error(frame::kRegistrationStopping, frame::kMessageServerStopping);
  // try_acquire does not wait: while another validation or save holds the permit, this request
  // fails busy at once. On success the permit moves into the background task and stays held until
  // validation ends.
  auto permit = handles.engine_setup_permit->try_acquire();
  if (!permit) co_return error(frame::kBusyOneAtATime, kAnotherValidation);
  if (!proposal_texts_valid(proposal->label, proposal->executable, proposal->args)) {
    co_return error(frame::kMalformedRequest, kChooseExecutable);
  }
  // Every later check, the duplicate test and the stored executable use the canonical form
  // returned here; a failure is reported as a missing executable.
  auto canonical = platform::canonical_path(proposal->executable);
  if (!canonical) co_return error(frame::kMalformedRequest, kExecutableMissing);
  auto status = platform::status_no_follow(*canonical);
  if (!status || status->kind != platform::EntryKind::regular ||
      !is_inside_engine_directory(engine_registry, *canonical)) {
    co_return error(frame::kMalformedRequest, kChooseInsideEngineFolder);
  }
  std::vector<host::EngineConfig> live;
  {
    // The same executable with the same args is a duplicate. The live list is copied under this
    // lock, so the configuration check below sees the list the duplicate check saw.
    std::lock_guard lock(engine_registry.registered_engines->mutex);
    for (const auto& engine : engine_registry.registered_engines->engines) {
      if (is_same_engine(engine, *canonical, proposal->args)) {
        co_return error(frame::kAlreadyRegistered, kAlreadyAdded);
      }
    }
    live = engine_registry.registered_engines->engines;
  }
  // 16 random bytes give a 32-character lowercase hex request ID, which also forms the engine ID
  // through format_engine_id.
  auto random = platform::random_bytes(16);
  if (!random) co_return error(frame::kConfigurationUnreadable, kCannotReadConfiguration);
  const std::string request_id = platform::to_lower_hex(*random);
  host::EngineConfig candidate{
      .id = format_engine_id(request_id),
      .label = choose_label(proposal->label, *canonical),
      .executable = *canonical,
      .args = proposal->args,
      .options = {},
  };
  // The whole configuration, with the live engines plus the candidate, is validated as one, so a
  // candidate that would make it invalid is refused before any trial start.
  host::Config proposed = *handles.config;
  proposed.engines = std::move(live);
  proposed.engines.push_back(candidate);
  if (!host::validate_configuration(proposed)) {
    co_return error(frame::kMalformedRequest, kInvalidEngineSettings);
  }
  // The config file's text is read now and handed to the task as the snapshot, which is kept with
  // the pending registration for the later save.
  auto read = [path = *engine_registry.config_path] { return read_config_file(path); };
  auto snapshot = co_await async::run_blocking(handles.probe.blocking, std::move(read));
  if (!snapshot) co_return error(frame::kConfigurationUnreadable, kCannotReadConfiguration);

  const RegistrationStatus answer{.status = std::string(kStatusValidating), .request = request_id};
  {
    std::lock_guard lock(engine_registry.registration_mutex);
    // When the table is full, every record that is not validating is dropped, whether validated,
    // ready, failed or cancelled, and all pending registrations are cleared with them. A later
    // save of a dropped request then answers no longer available. Locks are taken as
    // registration_mutex before pending_mutex here and in every handler below.
    if (engine_registry.registration_statuses.size() >= kMaxStoredRequests) {
      std::erase_if(engine_registry.registration_statuses,
                    [](const auto& entry) { return entry.second.status != kStatusValidating; });
      std::lock_guard pending_lock(engine_registry.pending_mutex);
      engine_registry.pending_registrations.clear();
    }
    // Recorded before the task is spawned, so a poll right after the 202 finds it.
    engine_registry.registration_statuses[request_id] = answer;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  // Detached: the 202 does not wait for the trial; the task writes its own outcome into the tables
  // and releases the permit.
  boost::asio::co_spawn(executor,
                        engine_validation_task(handles, std::move(candidate), request_id,
                                               std::move(*snapshot), std::move(*permit)),
                        boost::asio::detached);
  co_return status_response(202, answer);
}

awaitable<Response> get_engine_registration(const RegistryHandles& handles,
                                            RequestContext& context) {
  const std::string id(context.path_param("id"));
  // The ID form is checked before the lookup; cancel skips that check and only reports not found.
  if (!is_request_id_form(id)) co_return error(frame::kMalformedRequest, kInvalidRequestId);
  auto& engine_registry = *handles.engine_registry;
  std::lock_guard lock(engine_registry.registration_mutex);
  auto found = engine_registry.registration_statuses.find(id);
  if (found == engine_registry.registration_statuses.end()) {
    co_return error(frame::kNotFound, kValidationNotFound);
  }
  co_return status_response(200, found->second);
}

awaitable<Response> cancel_engine_registration(const RegistryHandles& handles,
                                               RequestContext& context) {
  const std::string id(context.path_param("id"));
  auto& engine_registry = *handles.engine_registry;
  std::lock_guard lock(engine_registry.registration_mutex);
  auto found = engine_registry.registration_statuses.find(id);
  if (found == engine_registry.registration_statuses.end()) {
    co_return error(frame::kNotFound, kRequestNotFound);
  }
  // A ready record keeps its status, so cancelling after a save still answers ready. Any other
  // status, including failed, becomes cancelled, which the validation task then leaves alone.
  if (found->second.status != kStatusReady) {
    found->second = {.status = std::string(kStatusCancelled), .request = id};
  }
  {
    std::lock_guard pending_lock(engine_registry.pending_mutex);
    // With the pending entry gone, a save after a cancel finds no validated status and answers no
    // longer available.
    engine_registry.pending_registrations.erase(id);
  }
  co_return status_response(200, found->second);
}

// The save of a validated engine, from the look at its status to the status it leaves: the
// status table stays locked throughout, so a cancel comes before or after the save, never during.
Response save_validated_engine(const RegistryHandles& handles, const std::string& id,
                               const std::string& label) {
  auto& engine_registry = *handles.engine_registry;
  std::lock_guard lock(engine_registry.registration_mutex);
  auto found = engine_registry.registration_statuses.find(id);
  // Shutdown, a dropped record, or any status other than validated (validating, failed, cancelled,
  // ready) all answer as cancelled.
  if (handles.probe.shutdown->is_set() || found == engine_registry.registration_statuses.end() ||
      found->second.status != kStatusValidated) {
    return error(frame::kRegistrationCancelled, kNoLongerAvailable);
  }
  std::optional<PendingRegistration> pending;
  {
    std::lock_guard pending_lock(engine_registry.pending_mutex);
    if (auto entry = engine_registry.pending_registrations.find(id);
        entry != engine_registry.pending_registrations.end()) {
      // Copied out, so the label change below does not touch the stored entry if the save fails.
      pending = entry->second;
    }
  }
  // A validated status without a pending entry answers not validated.
  if (!pending) return error(frame::kNotValidated, kValidateFirst);
  // Only a label with non-space content replaces the name from validation; "  " keeps it.
  if (auto trimmed = text::trim_unicode_space(label); !trimmed.empty()) {
    pending->engine.label = std::string(trimmed);
  }
  // On failure the pending entry and the validated status stay as they were, so Save can be tried
  // again.
  if (auto saved = save_registered_engine(*handles.config, engine_registry, id, *pending); !saved) {
    return error(frame::kConfigurationNotSaved, saved.error());
  }
  {
    std::lock_guard pending_lock(engine_registry.pending_mutex);
    engine_registry.pending_registrations.erase(id);
  }
  // The ready record carries the saved name and engine ID, which get_engine_registration returns.
  found->second = {.status = std::string(kStatusReady),
                   .request = id,
                   .name = pending->engine.label,
                   .engine_id = pending->engine.id};
  return status_response(200, found->second);
}

awaitable<Response> save_engine_registration(const RegistryHandles& handles,
                                             RequestContext& context) {
  auto label = read_save_label(context);
  if (!label) co_return std::move(label.error());
  const std::string id(context.path_param("id"));
  // This is the same permit as validation, so a save fails busy while a validation runs instead of
  // waiting.
  auto permit = handles.engine_setup_permit->try_acquire();
  if (!permit) co_return error(frame::kBusyOneAtATime, kSaveBusy);
  // A blocking lock and config.json's write: both on the file pool, the permit held until
  // the save has ended even when the request gave up waiting for it.
  auto save = [handles, id, label = std::move(*label), permit = std::move(*permit)] {
    return save_validated_engine(handles, id, label);
  };
  co_return co_await async::run_blocking(handles.probe.blocking, std::move(save));
}

}  // namespace

// Any exception from the trial becomes the generic failure message, so the table update and the
// permit release below still run.
awaitable<void> engine_validation_task(RegistryHandles handles, host::EngineConfig candidate,
                                       std::string request_id, std::string snapshot,
                                       async::SemaphorePermit permit) {
  std::expected<std::string, std::string> outcome;
  try {
    outcome = co_await runtime::validate_engine(handles.probe, candidate);
  } catch (const std::exception&) {
    outcome = std::unexpected(std::string("Engine validation failed"));
  }
  auto& engine_registry = *handles.engine_registry;
  {
    std::lock_guard lock(engine_registry.registration_mutex);
    auto found = engine_registry.registration_statuses.find(request_id);
    // A record dropped from the table or cancelled in the meantime is left untouched, and the
    // outcome is discarded.
    if (found != engine_registry.registration_statuses.end() &&
        found->second.status != kStatusCancelled) {
      if (!outcome) {
        found->second = {.status = std::string(kStatusFailed),
                         .request = request_id,
                         .message = outcome.error()};
      } else {
        // A success carries the engine's name, which replaces the label chosen at proposal time; a
        // non-empty save label can still override it.
        candidate.label = *outcome;
        {
          std::lock_guard pending_lock(engine_registry.pending_mutex);
          engine_registry.pending_registrations[request_id] =
              PendingRegistration{std::move(candidate), std::move(snapshot)};
        }
        found->second = {
            .status = std::string(kStatusValidated), .request = request_id, .name = *outcome};
      }
    }
  }
  // Released only after the tables are updated, so the next validation or save starts once this
  // outcome is visible.
  permit.release();
}

frame::RouteList registration_router(const frame::AppState& state) {
  using http::verb;
  // One shared handles object serves all five routes.
  auto handles = std::make_shared<const RegistryHandles>(registry_handles(state));
  return {
      {verb::get, "/api/v1/engine-files", frame::bind_handles(handles, &list_engine_files_route)},
      {verb::post, std::string(frame::kEngineRegistrationsPath),
       frame::bind_handles(handles, &start_engine_registration)},
      {verb::get, "/api/v1/engine-registrations/{id}",
       frame::bind_handles(handles, &get_engine_registration)},
      {verb::post, "/api/v1/engine-registrations/{id}/save",
       frame::bind_handles(handles, &save_engine_registration)},
      {verb::post, "/api/v1/engine-registrations/{id}/cancel",
       frame::bind_handles(handles, &cancel_engine_registration)},
  };
}

}  // namespace pellucor::registry::routes
