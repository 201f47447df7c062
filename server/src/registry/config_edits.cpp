// The append and removal edits of config.json's engine list and the checks they share.
#include "registry/config_edits.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "platform/files.hpp"
#include "text/ids.hpp"
#include "text/sha256.hpp"

namespace pellucor::registry {

namespace fs = std::filesystem;

namespace {

// The random part of a temporary file name beside config.json.

// Writes the new text next to config.json and moves it over the file. A temporary file that
// could not be written completely is removed, so a failure never blocks a later attempt.
std::expected<void, std::string> write_temporary(const fs::path& temporary, const std::string& text,
                                                 std::string_view message) {
  if (auto written = platform::write_new_file_synced(temporary, text); !written) {
    (void)platform::remove_file(temporary);
    return std::unexpected(message.empty() ? written.error().message : std::string(message));
  }
  return {};
}

}  // namespace

// Invalid UTF-8 counts as a control character, so the byte loop below only ever sees well-formed
// sequences; for example, a lone 0xC2 at the end of the text returns true here.
bool has_control_character(std::string_view text) {
  if (!json::is_valid_utf8(text)) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes 0 to 31 and 127 are the one-byte controls; in valid UTF-8 any byte above 127 is part
    // of a multi-byte sequence, so it cannot match this test.
    if (byte < 32 || byte == 127) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // Example: U+0085 is C2 85 and is refused, while U+00A0 is C2 A0 and passes.
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::expected<std::string, std::string> read_config_file(const fs::path& path) {
  // The status is taken without following links, so a link at the config path fails the
  // regular-file test and is refused rather than read through.
  auto status = platform::status_no_follow(path);
  if (!status) return std::unexpected(status.error().message);
  if (status->kind != platform::EntryKind::regular || status->size > host::kMaxConfigFileBytes) {
    return std::unexpected(std::string(kInvalidConfigurationFile));
  }
  auto bytes = platform::read_file(path, host::kMaxConfigFileBytes);
  if (!bytes) return std::unexpected(bytes.error().message);
  return std::move(*bytes);
}

// Equal bytes always give equal tokens, so a revision compared later stands for the exact bytes
// that were read.
std::string revision_token(std::string_view bytes) { return text::sha256_hex(bytes); }

std::expected<PersistentConfig, std::string> load_persistent_config(
    const EngineRegistry& engine_registry) {
  if (!engine_registry.config_path) return std::unexpected(std::string(kNoPersistentConfig));
  const auto& path = *engine_registry.config_path;
  auto status = platform::status_no_follow(path);
  // Unlike read_config_file, the platform's error text is not passed on; every status or read
  // failure here gives the same fixed message.
  if (!status) return std::unexpected(std::string(kCouldNotReadConfig));
  if (status->kind != platform::EntryKind::regular || status->size > host::kMaxConfigFileBytes) {
    return std::unexpected(std::string(kInvalidPersistentFile));
  }
  auto bytes = platform::read_file(path, host::kMaxConfigFileBytes);
  if (!bytes) return std::unexpected(std::string(kCouldNotReadConfig));
  // The revision is computed from the same bytes that are returned, so the bytes and the token
  // always describe one single read.
  auto revision = revision_token(*bytes);
  return PersistentConfig{path, std::move(*bytes), std::move(revision)};
}

std::expected<void, std::string> refuse_if_config_lost(const EngineRegistry& engine_registry) {
  // With no config path there is no file to lose, so the check passes.
  if (!engine_registry.config_path) return {};
  return engine_registry.data_directory.refuse_if_lost(*engine_registry.config_path);
}

std::expected<host::EngineConfig, std::string> find_registered_engine(
    const EngineRegistry& engine_registry, std::string_view id) {
  // The match is returned by value while the list's lock is held, so the caller keeps a stable
  // copy after another edit changes the list.
  std::lock_guard lock(engine_registry.registered_engines->mutex);
  for (const auto& engine : engine_registry.registered_engines->engines) {
    if (engine.id == id) return engine;
  }
  return std::unexpected(std::string(kRegisteredEngineNotFound));
}

std::expected<host::EngineConfig, std::string> engine_config_from_value(
    const nlohmann::json& value) {
  return host::parse_engine_config(value);
}

const nlohmann::json* find_engine_entry(const nlohmann::json& engines, std::string_view id) {
  if (!engines.is_array()) return nullptr;
  // Non-object elements and entries without a string id are skipped rather than treated as errors,
  // and the first match wins.
  for (const auto& element : engines) {
    if (!element.is_object()) continue;
    auto found = element.find(host::kEngineIdKey);
    if (found != element.end() && found->is_string() &&
        found->get_ref<const std::string&>() == id) {
      // The pointer points into the given JSON, so it is valid only while that JSON is alive and
      // unchanged.
      return &element;
    }
  }
  return nullptr;
}

std::expected<void, std::string> check_engine_entry(std::string_view bytes,
                                                    const host::EngineConfig& live) {
  auto document = host::read_config_document(bytes);
  if (!document) return std::unexpected(std::string(kInvalidOstrabineConfig));
  const nlohmann::json* entry = nullptr;
  if (document->is_object()) {
    if (auto engines = document->find(host::kEnginesKey); engines != document->end()) {
      entry = find_engine_entry(*engines, live.id);
    }
  }
  // A document whose root is not an object, that has no engines key, or that lacks this id is
  // reported as a changed registration.
  if (entry == nullptr) return std::unexpected(std::string(kRegistrationChanged));
  auto stored = engine_config_from_value(*entry);
  if (!stored) return std::unexpected(std::string(kInvalidEngineConfiguration));
  // Both sides go through engine_config_to_value, so the stored entry is compared as re-serialised
  // from its parse rather than as its raw JSON text.
  auto stored_value = host::engine_config_to_value(*stored);
  if (!stored_value) return std::unexpected(stored_value.error());
  auto live_value = host::engine_config_to_value(live);
  if (!live_value) return std::unexpected(live_value.error());
  if (*stored_value != *live_value) return std::unexpected(std::string(kEditedOutside));
  return {};
}

bool is_same_engine(const host::EngineConfig& registered, const fs::path& executable,
                    const std::vector<std::string>& args) {
  // The arguments are compared first; the registered executable is then resolved so that a path
  // stored through a link still matches its target, and the stored path is used as it is when it
  // cannot be resolved.
  if (registered.args != args) return false;
  auto resolved = platform::canonical_path(registered.executable);
  return platform::same_path(resolved ? *resolved : registered.executable, executable);
}

bool validate_option_texts(const std::map<std::string, std::string>& options) {
  for (const auto& [name, value] : options) {
    // The limits count bytes, not characters: a 300-byte option name fails even if it spells fewer
    // letters.
    if (name.size() > 256 || value.size() > 4096) return false;
    if (has_control_character(name) || has_control_character(value)) return false;
  }
  return true;
}

std::expected<void, std::string> save_registered_engine(const host::Config& loaded,
                                                        EngineRegistry& engine_registry,
                                                        std::string_view key,
                                                        const PendingRegistration& pending) {
  auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
  if (!engine_registry.config_path) return fail(kConfigurationUnavailable);
  const fs::path& config_path = *engine_registry.config_path;
  auto& live = *engine_registry.registered_engines;
  // This lock is held until the live list is updated at the end, so no other edit of the list can
  // run between the duplicate test and the append; it is taken before config_write_lock, in the
  // order the registry requires.
  std::lock_guard engines_lock(live.mutex);
  const auto& candidate = pending.engine;
  for (const auto& engine : live.engines) {
    if (is_same_engine(engine, candidate.executable, candidate.args)) return fail(kAlreadyAdded);
  }
  if (has_control_character(candidate.label)) return fail(kInvalidEngineName);
  // The proposal starts from the live engines rather than those loaded at start, so engines added
  // since start-up count in the validation.
  host::Config proposed = loaded;
  proposed.engines = live.engines;
  proposed.engines.push_back(candidate);
  if (!host::validate_configuration(proposed)) return fail(kInvalidNameOrTooMany);

  // From the read to the rename no other writer of config.json may run.
  std::lock_guard write_lock(*engine_registry.config_write_lock);
  // The check before the write below stays, for a loss after this one.
  if (auto held = refuse_if_config_lost(engine_registry); !held) return held;
  auto bytes = read_config_file(config_path);
  if (!bytes) return fail(kCannotReadConfiguration);
  // The file must still hold exactly the bytes it had when the request was accepted; any edit
  // since then refuses the save instead of overwriting it.
  if (*bytes != pending.config_snapshot) return fail(kChangedDuringValidation);
  // The executable is checked again under the write lock: it must still be a regular file and
  // resolve to a path inside the engines folder and outside its downloads folder.
  auto status = platform::status_follow(candidate.executable);
  auto canonical = platform::canonical_path(candidate.executable);
  if (!status || status->kind != platform::EntryKind::regular || !canonical ||
      !is_inside_engine_directory(engine_registry, *canonical)) {
    return fail(kExecutableGone);
  }
  auto document = host::read_config_document(*bytes);
  if (!document) return fail(kInvalidConfigurationJson);
  if (!document->is_object()) return fail(kInvalidConfiguration);
  // operator[] on an object adds a null engines key when it is absent, so a missing list becomes
  // an empty array, while any other non-array value is refused.
  auto& engines = (*document)[host::kEnginesKey];
  if (engines.is_null()) engines = nlohmann::json::array();
  if (!engines.is_array()) return fail(kInvalidEnginesConfiguration);
  auto entry = host::engine_config_to_value(candidate);
  if (!entry) return fail(kCannotSerializeEngine);
  engines.push_back(std::move(*entry));

  std::string text;
  try {
    text = json::write_json(*document, json::Layout::pretty);
  } catch (const std::exception&) {
    return fail(kCannotSerializeConfiguration);
  }
  // Text longer than the loader's cap would leave a file that the next start refuses, so the save
  // stops before anything is written.
  if (text.size() > host::kMaxConfigFileBytes) return fail(kConfigurationTooLarge);
  if (auto held = engine_registry.data_directory.refuse_if_lost(config_path); !held) return held;
  // The temporary file lies in config.json's own folder, so the rename below replaces the file on
  // the same file system.
  const auto temporary =
      config_path.parent_path() / (std::string(kAppendTempPrefix) + std::string(key));
  if (auto written = write_temporary(temporary, text, kCannotWriteConfiguration); !written) {
    return written;
  }
  // If the rename fails, the temporary file is removed and the live list stays untouched.
  if (!platform::rename_replace(temporary, config_path)) {
    (void)platform::remove_file(temporary);
    return fail(kCannotReplaceConfiguration);
  }
  // The live list is changed only after the file has been replaced, so it never shows an engine
  // that config.json lacks.
  live.engines.push_back(candidate);
  return {};
}

std::expected<void, std::string> remove_engine_entry(
    bool stopping, const PersistentConfig& persistent, std::string_view id,
    const fs::path& config_path, const host::DataDirectoryIdentity& data_directory,
    std::mutex& config_write_lock, std::vector<host::EngineConfig>& locked_engines) {
  if (stopping) return std::unexpected(std::string(kOstrabineStopping));
  // The edit starts from the caller's earlier read, not from a fresh one; the compare under the
  // write lock later confirms that the file still holds these bytes.
  auto document = host::read_config_document(persistent.bytes);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(std::string(kMissingEngineList));
  auto engines = document->find(host::kEnginesKey);
  if (engines == document->end() || !engines->is_array()) {
    return std::unexpected(std::string(kMissingEngineList));
  }
  // The list is rebuilt without every entry that has this id; non-object elements are kept.
  // Example: ids a, b, a with id a leaves only b.
  nlohmann::json kept = nlohmann::json::array();
  for (auto& element : *engines) {
    if (element.is_object()) {
      auto found = element.find(host::kEngineIdKey);
      if (found != element.end() && found->is_string() &&
          found->get_ref<const std::string&>() == id) {
        continue;
      }
    }
    kept.push_back(std::move(element));
  }
  *engines = std::move(kept);
  std::string text;
  try {
    text = json::write_json(*document, json::Layout::pretty);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // A text the loader would refuse at the next start must never replace a working file.
  if (text.size() > host::kMaxConfigFileBytes)
    return std::unexpected(std::string(kRemovalTooLarge));
  // The random name is made before the lock is taken, so only the lost check, the write, the
  // compare and the rename run under it.
  const auto random = text::random_hex(kTemporaryRandomBytes);
  if (!random) return std::unexpected(random.error().message);
  const auto temporary = config_path.parent_path() / (std::string(kRemoveTempPrefix) + *random);
  std::lock_guard write_lock(config_write_lock);
  if (auto held = data_directory.refuse_if_lost(config_path); !held) return held;
  if (auto written = write_temporary(temporary, text, {}); !written) return written;
  // The file is read again under the write lock; a difference from the bytes the edit started from
  // means another writer or an outside edit got in, and the temporary file is removed.
  auto again = platform::read_file(config_path, host::kMaxConfigFileBytes);
  if (!again) {
    (void)platform::remove_file(temporary);
    return std::unexpected(again.error().message);
  }
  if (*again != persistent.bytes) {
    (void)platform::remove_file(temporary);
    return std::unexpected(std::string(kChangedBeforeRemoval));
  }
  if (auto renamed = platform::rename_replace(temporary, config_path); !renamed) {
    (void)platform::remove_file(temporary);
    return std::unexpected(renamed.error().message);
  }
  // All live entries with the id go, the same ones the file lost.
  std::erase_if(locked_engines, [&](const host::EngineConfig& engine) { return engine.id == id; });
  return {};
}

}  // namespace pellucor::registry
