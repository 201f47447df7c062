// Lists one folder of the engines folder. Every entry is resolved to its canonical path and must
// lie inside the engines folder, so links leading out (or into the download folder) vanish.
#include "registry/engine_files.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "host/data_directory.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "text/ascii.hpp"

namespace pellucor::registry {

namespace fs = std::filesystem;

namespace {

// On Linux an executable is a regular file with the owner's execute bit.
bool is_engine_executable(const platform::EntryStatus& status) {
  return status.kind == platform::EntryKind::regular && (status.mode & S_IXUSR) != 0;
}

void write_optional(json::JsonWriter& out, const std::optional<std::string>& text) {
  text ? out.string(*text) : out.null();
}

RouteError route_error(errors::Code code, std::string_view message) {
  return RouteError{code, std::string(message)};
}

}  // namespace

bool engine_file_order(const EngineFileEntry& a, const EngineFileEntry& b) {
  if (a.directory != b.directory) return a.directory;
  return text::ascii_lower(a.name) < text::ascii_lower(b.name);
}

std::expected<EngineFilesListing, RouteError> list_engine_files(
    const EngineRegistry& engine_registry, const std::optional<std::string>& path) {
  const RouteError unavailable = route_error(errors::kNotFound, kEnginesFolderUnavailable);
  // Restarting, not updating, brings the engines folder back; and whatever stands at its path now
  // is not this service's to list.
  if (engine_directory_lost(engine_registry)) {
    return std::unexpected(route_error(errors::kNotFound, host::kDataDirectoryGone));
  }
  std::optional<fs::path> chosen;
  if (path) {
    chosen = fs::path(*path);
  } else if (engine_registry.engine_directory) {
    chosen = *engine_registry.engine_directory;
  }
  if (!chosen) return std::unexpected(unavailable);
  auto folder = platform::canonical_path(*chosen);
  if (!folder) return std::unexpected(unavailable);
  if (!is_inside_engine_directory(engine_registry, *folder)) {
    return std::unexpected(route_error(errors::kForbidden, kChooseInsideEnginesFolder));
  }

  // Through the platform's listing, which opens the folder with the relief for a descriptor
  // shortage: a request met by a full descriptor table gets its listing once idle connections
  // have made room, rather than an error.
  auto names = platform::list_directory(*folder, kMaxFolderEntriesRead + 1);
  if (!names) return std::unexpected(route_error(errors::kUnavailable, kCannotReadFolder));
  const RouteError too_large = route_error(errors::kTooManyFiles, kFolderTooLarge);
  if (names->size() > kMaxFolderEntriesRead) return std::unexpected(too_large);
  EngineFilesListing listing;
  for (const std::string& name : *names) {
    if (listing.entries.size() >= kMaxFolderEntriesListed) return std::unexpected(too_large);
    const fs::path entry = *folder / name;
    auto canonical = platform::canonical_path(entry);
    if (!canonical || !is_inside_engine_directory(engine_registry, *canonical)) continue;
    // A path that is not UTF-8 could not be sent back by the client; such entries are left out.
    if (!json::is_valid_utf8(canonical->native())) continue;
    auto status = platform::status_follow(*canonical);
    if (!status) continue;
    if (status->kind == platform::EntryKind::directory) {
      listing.entries.push_back({true, name, canonical->string()});
    } else if (is_engine_executable(*status)) {
      listing.entries.push_back({false, name, canonical->string()});
    }
  }
  std::stable_sort(listing.entries.begin(), listing.entries.end(), engine_file_order);

  listing.path = folder->string();
  if (folder->has_parent_path() && folder->parent_path() != *folder &&
      is_inside_engine_directory(engine_registry, folder->parent_path())) {
    listing.parent = folder->parent_path().string();
  }
  if (engine_registry.engine_directory) {
    if (auto root = platform::canonical_path(*engine_registry.engine_directory)) {
      listing.root = root->string();
      auto relative = folder->lexically_relative(*root);
      if (!relative.empty() && *relative.begin() != "..") {
        listing.folder = relative == "." ? std::string(host::kEnginesFolder)
                                         : (fs::path(host::kEnginesFolder) / relative).string();
      }
    }
  }
  return listing;
}

std::string engine_files_json(const EngineFilesListing& listing) {
  json::JsonWriter out;
  out.begin_object();
  out.key("entries").begin_array();
  for (const auto& entry : listing.entries) {
    out.begin_object();
    out.key("directory").boolean(entry.directory);
    out.key("name").string(entry.name);
    out.key("path").string(entry.path);
    out.end_object();
  }
  out.end_array();
  out.key("folder");
  write_optional(out, listing.folder);
  out.key("parent");
  write_optional(out, listing.parent);
  out.key("path").string(listing.path);
  out.key("root");
  write_optional(out, listing.root);
  out.end_object();
  return out.take();
}

}  // namespace pellucor::registry
