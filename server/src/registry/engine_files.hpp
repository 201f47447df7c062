// The engines-folder browser: one folder of the engines folder at a time, its sub-folders and
// executable files in display order, never anything outside it or in its download folder.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/codes.hpp"
#include "registry/engine_registry.hpp"

namespace pellucor::registry {

inline constexpr std::size_t kMaxFolderEntriesRead = 4096;
inline constexpr std::size_t kMaxFolderEntriesListed = 2000;

inline constexpr std::string_view kEnginesFolderUnavailable =
    "The engines folder is unavailable. Restart the updated Ostrabine to create it.";
inline constexpr std::string_view kChooseInsideEnginesFolder =
    "Choose an engine inside the engines folder";
inline constexpr std::string_view kCannotReadFolder = "Cannot read this folder";
inline constexpr std::string_view kFolderTooLarge =
    "This folder is too large. Open a smaller folder using its path.";

struct EngineFileEntry {
  bool directory = false;
  std::string name;
  std::string path;
};

struct EngineFilesListing {
  std::vector<EngineFileEntry> entries;
  std::optional<std::string> folder;
  std::optional<std::string> parent;
  std::string path;
  std::optional<std::string> root;
};

// An error of the browser; its status is the engine registry family's.
using RouteError = errors::CodedError;

// Lists the given folder (or the engines folder when none is given).
[[nodiscard]] std::expected<EngineFilesListing, RouteError> list_engine_files(
    const EngineRegistry& engine_registry, const std::optional<std::string>& path);
// Folders first, then names compared lower-cased as bytes; stable.
[[nodiscard]] bool engine_file_order(const EngineFileEntry& a, const EngineFileEntry& b);
[[nodiscard]] std::string engine_files_json(const EngineFilesListing& listing);

}  // namespace pellucor::registry
