// Engine removal: the revision checks, then the removal edit or the uninstall of a downloaded
// engine, all while the live engine list is locked.
#include "registry/removal.hpp"

#include "json/json.hpp"
#include "registry/config_edits.hpp"

namespace pellucor::registry {

namespace fs = std::filesystem;

// The folder is compared component by component, not as a string prefix, so folder "/opt/e" does
// not contain "/opt/engine/x". The record with the given id is skipped. An empty folder has no
// components, so any other record counts as inside it.
bool shares_installation(const std::vector<host::EngineConfig>& engines, std::string_view id,
                         const fs::path& folder) {
  for (const auto& engine : engines) {
    if (engine.id == id) continue;
    auto given = engine.executable.begin();
    bool inside = true;
    for (const auto& component : folder) {
      if (given == engine.executable.end() || *given != component) {
        inside = false;
        break;
      }
      ++given;
    }
    if (inside) return true;
  }
  return false;
}

std::expected<std::string, std::string> remove_configured_engine(
    EngineRegistry& engine_registry, EngineInstallations& installations,
    const std::function<bool()>& stopping, std::string_view id, std::string_view token,
    bool delete_files) {
  // The live record, the lost-config refusal, config.json, its token and the entry check all come
  // before the live list is locked; the first failure ends the removal with its message.
  auto live = find_registered_engine(engine_registry, id);
  if (!live) return std::unexpected(live.error());
  if (auto held = refuse_if_config_lost(engine_registry); !held) {
    return std::unexpected(held.error());
  }
  auto persistent = load_persistent_config(engine_registry);
  if (!persistent) return std::unexpected(persistent.error());
  // The caller's token must equal the revision of the file just read; any change since the client
  // loaded it refuses the removal.
  if (token != persistent->revision) return std::unexpected(std::string(kChangedBeforeRemoval));
  if (auto checked = check_engine_entry(persistent->bytes, *live); !checked) {
    return std::unexpected(checked.error());
  }
  // The lock_guard lives until return, so the list stays locked through the removal edit or the
  // uninstall, and both get list.engines under that lock.
  auto& list = *engine_registry.registered_engines;
  std::lock_guard engines_lock(list.mutex);
  // Without delete_files only the entry is removed, and the answer says the files were kept.
  if (!delete_files) {
    auto removed = remove_engine_entry(stopping(), *persistent, id, persistent->path,
                                       engine_registry.data_directory,
                                       *engine_registry.config_write_lock, list.engines);
    if (!removed) return std::unexpected(removed.error());
    return std::string(kRemovedFilesKept);
  }
  // The shared-folder refusal applies only when installations reports a folder. Otherwise
  // uninstall is called directly. stopping() is evaluated at each call, after the lock is taken.
  if (auto folder = installations.installation(*live);
      folder && shares_installation(list.engines, id, *folder)) {
    return std::unexpected(std::string(kSharedInstallation));
  }
  return installations.uninstall(*live, stopping(), *persistent, list.engines);
}

// removed is always true; the message is the only part that varies.
std::string removal_answer_json(std::string_view message) {
  json::JsonWriter out;
  out.begin_object();
  out.key("message").string(message);
  out.key("removed").boolean(true);
  out.end_object();
  return out.take();
}

}  // namespace pellucor::registry
