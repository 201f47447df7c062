// The settings edit: the body's text rules, the revision checks before the trial start, and the
// guarded rewrite of one engine entry afterwards.
#include "registry/settings_edit.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "platform/files.hpp"
#include "registry/engine_files.hpp"
#include "registry/registration.hpp"
#include "text/ids.hpp"
#include "text/unicode.hpp"

namespace pellucor::registry {

namespace fs = std::filesystem;

namespace {

// The random part of a temporary file name beside config.json.

EditError edit_error(errors::Code code, std::string_view message) {
  // The message is copied into the error, so views of temporary or constant text may be passed.
  return EditError{code, std::string(message)};
}

// The first engine object of the array with that id, for changing it in place.
nlohmann::json* find_engine_entry_mutable(nlohmann::json& engines, std::string_view id) {
  // Non-object elements and entries whose id is missing or not a string are skipped. The first
  // match wins, so with duplicate ids only the first entry is changed; no match gives null.
  for (auto& element : engines) {
    if (!element.is_object()) continue;
    auto found = element.find(host::kEngineIdKey);
    if (found != element.end() && found->is_string() &&
        found->get_ref<const std::string&>() == id) {
      return &element;
    }
  }
  return nullptr;
}

}  // namespace

// The label is checked before prepare_settings_save trims it, so its byte limit counts surrounding
// spaces. Every argument must be at most 4096 bytes with no control character, and there may be at
// most 32 arguments and 128 options.
bool settings_texts_valid(const SettingsSave& body) {
  if (body.label.size() > kMaxEngineNameBytes || has_control_character(body.label) ||
      text::is_blank(body.label)) {
    return false;
  }
  if (body.args.size() > kMaxSettingsArgs) return false;
  for (const auto& arg : body.args) {
    if (arg.size() > kMaxSettingsArgBytes || has_control_character(arg)) return false;
  }
  return body.options.size() <= kMaxSettingsOptions && validate_option_texts(body.options);
}

std::expected<EngineSettings, EditError> read_engine_settings(
    const EngineRegistry& engine_registry, const EngineInstallations& installations,
    std::string_view id) {
  // Every failure of this read is reported as kUnavailable, whatever its cause.
  auto unavailable = [](const std::string& message) {
    return std::unexpected(edit_error(errors::kUnavailable, message));
  };
  auto live = find_registered_engine(engine_registry, id);
  if (!live) return unavailable(live.error());
  auto persistent = load_persistent_config(engine_registry);
  if (!persistent) return unavailable(persistent.error());
  if (auto checked = check_engine_entry(persistent->bytes, *live); !checked) {
    return unavailable(checked.error());
  }
  // can_uninstall is just whether installations reports a folder for the live record.
  const bool can_uninstall = installations.installation(*live).has_value();
  return EngineSettings{std::move(*live), std::move(persistent->revision), can_uninstall};
}

std::string engine_settings_json(const EngineSettings& settings) {
  // nlohmann::json objects keep keys sorted by default, so values come out in option-name order
  // whatever the map held.
  nlohmann::json values = nlohmann::json::object();
  for (const auto& [name, value] : settings.engine.options) values[name] = value;
  // Each two-element pair becomes an object member; the sorted object gives the byte order of keys
  // stated in the header.
  nlohmann::json answer = {
      {"args", settings.engine.args},
      {"can_uninstall", settings.can_uninstall},
      {"executable", settings.engine.executable.string()},
      {"id", settings.engine.id},
      {"label", settings.engine.label},
      {"token", settings.token},
      {"values", std::move(values)},
  };
  return json::write_json(answer);
}

std::expected<PreparedSave, EditError> prepare_settings_save(const EngineRegistry& engine_registry,
                                                             std::string_view id,
                                                             const SettingsSave& body) {
  auto live = find_registered_engine(engine_registry, id);
  // Failures to find or load anything are kConfiguration; a token or entry mismatch below is
  // kConflict, telling the client to reload.
  if (!live) return std::unexpected(edit_error(errors::kConfiguration, live.error()));
  if (auto held = refuse_if_config_lost(engine_registry); !held) {
    return std::unexpected(edit_error(errors::kConfiguration, held.error()));
  }
  auto persistent = load_persistent_config(engine_registry);
  if (!persistent) return std::unexpected(edit_error(errors::kConfiguration, persistent.error()));
  if (body.token != persistent->revision) {
    return std::unexpected(edit_error(errors::kConflict, kTokenChanged));
  }
  if (auto checked = check_engine_entry(persistent->bytes, *live); !checked) {
    return std::unexpected(edit_error(errors::kConflict, checked.error()));
  }
  // The candidate starts from the live record, so its id and executable stay as they are; only the
  // label (trimmed of Unicode space), args and options come from the body.
  host::EngineConfig candidate = std::move(*live);
  candidate.label = std::string(text::trim_unicode_space(body.label));
  candidate.args = body.args;
  candidate.options = body.options;
  // The reference keeps the file bytes read here; write_engine_settings compares the file against
  // them after the trial start.
  return PreparedSave{std::move(candidate), std::move(*persistent)};
}

std::expected<std::string, EditError> write_engine_settings(const host::Config& loaded,
                                                            EngineRegistry& engine_registry,
                                                            const std::function<bool()>& stopping,
                                                            const PreparedSave& prepared) {
  auto fail = [](errors::Code code, std::string_view message) {
    return std::unexpected(edit_error(code, message));
  };
  const auto& candidate = prepared.candidate;
  const auto& reference = prepared.reference;
  auto& live = *engine_registry.registered_engines;
  // The live list's lock is taken before the config write lock; stopping and the engine's presence
  // are checked only once it is held.
  std::lock_guard engines_lock(live.mutex);
  if (stopping()) return fail(errors::kUnavailable, kOstrabineStopping);
  // The engine may have been removed during the trial start; the position found here is where the
  // live list is updated after the rename.
  auto position = std::find_if(live.engines.begin(), live.engines.end(),
                               [&](const host::EngineConfig& e) { return e.id == candidate.id; });
  if (position == live.engines.end()) return fail(errors::kConflict, kEngineRemovedReloadSettings);

  // From the second read to the rename no other writer of config.json may run.
  std::lock_guard write_lock(*engine_registry.config_write_lock);
  // The trial start takes seconds, time enough to lose the data directory after the first read.
  if (auto held = refuse_if_config_lost(engine_registry); !held) {
    return fail(errors::kConfiguration, held.error());
  }
  auto bytes = read_config_file(reference.path);
  if (!bytes) return fail(errors::kConfiguration, kCouldNotReadConfig);
  // Any byte change since prepare_settings_save, even in another engine's entry, refuses the save
  // as a conflict.
  if (*bytes != reference.bytes) return fail(errors::kConflict, kChangedReloadBeforeSaving);

  // The whole configuration is checked with the candidate in place, using the live list's engines
  // rather than the file's.
  host::Config proposed = loaded;
  proposed.engines = live.engines;
  proposed.engines[static_cast<std::size_t>(position - live.engines.begin())] = candidate;
  if (!host::validate_configuration(proposed)) {
    return fail(errors::kInvalidOptions, kOutsideLimits);
  }
  // The file's own document is edited rather than rebuilt from the parsed configuration, so other
  // keys and entries keep their content.
  auto document = host::read_config_document(*bytes);
  if (!document) return fail(errors::kConfiguration, kInvalidOstrabineJson);
  nlohmann::json* engines = nullptr;
  if (document->is_object()) {
    if (auto found = document->find(host::kEnginesKey);
        found != document->end() && found->is_array()) {
      engines = &*found;
    }
  }
  if (engines == nullptr) return fail(errors::kConfiguration, kMissingEngineConfigurationList);
  nlohmann::json* entry = find_engine_entry_mutable(*engines, candidate.id);
  if (entry == nullptr) return fail(errors::kConflict, kEngineRemovedReloadBeforeSaving);
  // Only the label, args and options keys of the entry are overwritten; any other key in it stays.
  nlohmann::json options = nlohmann::json::object();
  for (const auto& [name, value] : candidate.options) options[name] = value;
  (*entry)[host::kEngineLabelKey] = candidate.label;
  (*entry)[host::kEngineArgsKey] = candidate.args;
  (*entry)[host::kEngineOptionsKey] = std::move(options);

  std::string text;
  // An encoding exception becomes kCouldNotEncode instead of leaving the function.
  try {
    text = json::write_json(*document, json::Layout::pretty);
  } catch (const std::exception&) {
    return fail(errors::kConfiguration, kCouldNotEncode);
  }
  // The size limit is applied to the pretty text that would be written.
  if (text.size() > host::kMaxConfigFileBytes) {
    return fail(errors::kConfiguration, kExceedsSizeLimit);
  }
  // The data directory is checked again just before writing, since the earlier check was made
  // before the serialization.
  if (auto held = engine_registry.data_directory.refuse_if_lost(reference.path); !held) {
    return fail(errors::kConfiguration, held.error());
  }
  // The temporary file goes in config.json's own folder, named ".engine-settings-<id>-<random
  // hex>", so the rename below replaces the file within one directory.
  const auto random = text::random_hex(kTemporaryRandomBytes);
  if (!random) return fail(errors::kConfiguration, kCouldNotSave);
  const auto temporary = reference.path.parent_path() /
                         (std::string(kSettingsTempPrefix) + candidate.id + "-" + *random);
  // A temporary file left behind would only clutter the folder: every failure removes it.
  if (!platform::write_new_file_synced(temporary, text)) {
    (void)platform::remove_file(temporary);
    return fail(errors::kConfiguration, kCouldNotSave);
  }
  // The file is read a third time after the temporary write, and any change since the reference
  // refuses the save before the rename.
  auto again = read_config_file(reference.path);
  if (!again) {
    (void)platform::remove_file(temporary);
    return fail(errors::kConfiguration, kCouldNotReadConfig);
  }
  if (*again != reference.bytes) {
    (void)platform::remove_file(temporary);
    return fail(errors::kConflict, kChangedReloadBeforeSaving);
  }
  // On failure the temporary file is removed, and the answer states that the existing settings
  // were kept.
  if (!platform::rename_replace(temporary, reference.path)) {
    (void)platform::remove_file(temporary);
    return fail(errors::kConfiguration, kCouldNotReplace);
  }
  *position = candidate;
  // The live entry changes only after the rename succeeded. The token is computed from the text
  // just written, not read back from disk.
  return revision_token(text);
}

// Keys are written in byte order: id, message, token.
std::string settings_saved_json(std::string_view id, std::string_view token) {
  json::JsonWriter out;
  out.begin_object();
  out.key("id").string(id);
  out.key("message").string(kSettingsSaved);
  out.key("token").string(token);
  out.end_object();
  return out.take();
}

}  // namespace pellucor::registry
