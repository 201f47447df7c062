// Loading config.json: size limit, strict read, relative paths made absolute against the folder
// that holds the file, the owner credential read with its own limits, then validation.
// Nothing is returned partly loaded, and no error text ever carries the credential.
#include <cerrno>
#include <string>

#include "errors/failure.hpp"
#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "text/unicode.hpp"

namespace pellucor::host {
namespace {

// The folder that holds the configuration; a bare file name lives in the current folder.
std::filesystem::path base_folder(const std::filesystem::path& config_path) {
  std::filesystem::path base = config_path.parent_path();
  return base.empty() ? std::filesystem::path(".") : base;
}

// Canonical base joined with `relative`; the base is canonicalised on every call so that each
// path sees the folder as it is now.
std::expected<std::filesystem::path, std::string> resolve_against_base(
    const std::filesystem::path& base, const std::filesystem::path& relative) {
  auto canonical = platform::canonical_path(base);
  if (!canonical) return std::unexpected(canonical.error().message);
  return *canonical / relative;
}

std::expected<std::string, std::string> read_owner_credential(const std::filesystem::path& base,
                                                              const std::string& token_file) {
  // An absolute token_file replaces the base folder (path's operator/ does exactly that).
  const std::filesystem::path path = base / token_file;
  auto status = platform::status_follow(path);
  // The system's text alone ("No such file or directory") does not say which file is missing.
  if (!status) return std::unexpected(path_failure(kCannotRead, path, status.error()));
  // A folder has a size but no credential; a FIFO or device could keep the start waiting.
  if (status->kind != platform::EntryKind::regular)
    return errors::fail(kCannotReadCredentialMessage);
  if (status->size > kMaxCredentialFileBytes) return errors::fail(kCredentialTooLargeMessage);
  // The limit applies again while reading, in case the file grew after the size was taken.
  auto bytes = platform::read_file(path, kMaxCredentialFileBytes);
  if (!bytes || !json::is_valid_utf8(*bytes)) return errors::fail(kCannotReadCredentialMessage);
  return std::string(text::trim_unicode_space(*bytes));
}

}  // namespace

std::optional<std::string_view> archive_path_refusal(const std::filesystem::path& path) {
  // A missing archive is fine (it is created when opened); a link would let the database land
  // somewhere other than where the folder says, and a folder, FIFO, socket or device (/dev/null)
  // is no database at all.
  auto status = platform::status_no_follow(path);
  if (!status) return std::nullopt;
  if (status->kind == platform::EntryKind::symlink) return kArchiveSymlinkMessage;
  if (status->kind != platform::EntryKind::regular) return kArchiveNotRegularFileMessage;
  return std::nullopt;
}

std::expected<Config, std::string> load_configuration(const std::filesystem::path& config_path) {
  auto bytes = platform::read_file(config_path, kMaxConfigFileBytes);
  if (!bytes) {
    if (bytes.error().code == EFBIG) return errors::fail(kConfigTooLargeMessage);
    return errors::fail(kCannotReadConfigMessage);
  }

  auto parsed = parse_config(*bytes);
  if (!parsed) return errors::fail(kInvalidConfigJsonMessage);
  Config config = std::move(*parsed);
  const std::filesystem::path base = base_folder(config_path);

  if (config.archive) {
    if (config.archive->is_relative()) {
      auto resolved = resolve_against_base(base, *config.archive);
      if (!resolved) return std::unexpected(resolved.error());
      config.archive = std::move(*resolved);
    }
    if (auto refusal = archive_path_refusal(*config.archive)) return errors::fail(*refusal);
  }

  if (config.backup_directory && config.backup_directory->is_relative()) {
    auto resolved = resolve_against_base(base, *config.backup_directory);
    if (!resolved) return std::unexpected(resolved.error());
    config.backup_directory = std::move(*resolved);
  }

  for (auto& directory : config.tablebase_directories) {
    if (directory.is_relative()) {
      auto resolved = resolve_against_base(base, directory);
      if (!resolved) return std::unexpected(resolved.error());
      directory = std::move(*resolved);
    }
  }

  for (EngineConfig& engine : config.engines) {
    if (engine.executable.is_relative()) {
      auto canonical = platform::canonical_path(base / engine.executable);
      if (!canonical) return errors::fail(kEngineExecutableMissingMessage);
      engine.executable = std::move(*canonical);
    }
  }

  auto credential = read_owner_credential(base, config.token_file);
  if (!credential) return std::unexpected(credential.error());
  config.owner_credential = std::move(*credential);

  if (auto valid = validate_configuration(config); !valid) return std::unexpected(valid.error());
  return config;
}

}  // namespace pellucor::host
