// Engines whose files Ostrabine installed itself. The engine downloads install them, so they
// implement this and the serving run registers it in the application state at start; the
// registry asks it when it shows or removes an engine.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/config.hpp"

namespace pellucor::registry {

struct PersistentConfig;  // registry/config_edits.hpp

class EngineInstallations {
 public:
  virtual ~EngineInstallations() = default;

  // The canonical installation folder of a configured engine that Ostrabine installed, or nothing.
  [[nodiscard]] virtual std::optional<std::filesystem::path> installation(
      const host::EngineConfig& engine) const = 0;

  // Verifies the installation, moves its files aside, removes the entry (as
  // `remove_engine_entry`) and deletes the files. The caller holds the live list's lock and passes
  // its engines. Gives the success message.
  [[nodiscard]] virtual std::expected<std::string, std::string> uninstall(
      const host::EngineConfig& engine, bool stopping, const PersistentConfig& persistent,
      std::vector<host::EngineConfig>& locked_engines) = 0;
};

}  // namespace pellucor::registry
