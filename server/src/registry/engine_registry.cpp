// The engines folder rule, the inside test of the engines folder and the registry's start-up.
#include "registry/engine_registry.hpp"

#include <cstdlib>

#include "platform/files.hpp"

namespace pellucor::registry {

namespace fs = std::filesystem;

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded and bytes of 128 or more stay unchanged, so ".DOWNLOADS" matches
    // ".downloads" but there is no Unicode case folding.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> environment_engine_directory() {
  const char* value = std::getenv(std::string(host::kEngineDirectoryVariable).c_str());
  // Only an unset variable gives nullopt; a set value is used as given.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<fs::path> choose_engine_directory(const std::optional<std::string>& environment_value,
                                                const std::optional<fs::path>& config_path) {
  // The environment value wins; otherwise the engines folder is config.json's folder joined with
  // kEnginesFolder.
  if (environment_value) return fs::path(*environment_value);
  if (config_path && config_path->has_parent_path()) {
    return config_path->parent_path() / host::kEnginesFolder;
  }
  return std::nullopt;
}

std::shared_ptr<EngineRegistry> new_engine_registry(std::vector<host::EngineConfig> engines,
                                                    std::optional<fs::path> config_path) {
  auto engine_registry = std::make_shared<EngineRegistry>();
  engine_registry->engine_directory =
      choose_engine_directory(environment_engine_directory(), config_path);
  // config_path is moved only after the line above has used it, so this order must stay.
  engine_registry->config_path = std::move(config_path);
  engine_registry->registered_engines = std::make_shared<EngineList>(std::move(engines));
  return engine_registry;
}

bool engine_directory_lost(const EngineRegistry& engine_registry) {
  // Without an engines folder this is false, so callers treat it as not lost.
  return engine_registry.engine_directory &&
         !engine_registry.data_directory.refuse_if_lost(*engine_registry.engine_directory);
}

bool is_inside_engine_directory(const EngineRegistry& engine_registry, const fs::path& canonical) {
  if (!engine_registry.engine_directory) return false;
  auto root = platform::canonical_path(*engine_registry.engine_directory);
  if (!root) return false;
  auto given = canonical.begin();
  // The paths are compared component by component, so "/x/engines2" is not inside "/x/engines" as
  // a string prefix test would say; the root itself counts as inside.
  for (const auto& component : *root) {
    if (given == canonical.end() || *given != component) return false;
    ++given;
  }
  if (given == canonical.end()) return true;
  // Invalid bytes cannot spell ".downloads", so comparing the raw name is the same test.
  return !ascii_iequals(given->native(), kDownloadsFolderName);
}

}  // namespace pellucor::registry
