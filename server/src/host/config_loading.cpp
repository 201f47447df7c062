// Loading config.json: size limit, strict read, relative paths made absolute against the folder
// that holds the file, the owner credential read with its own limits, then validation.
// Nothing is returned partly loaded, and no error text ever carries the credential.
#include <cerrno>
#include <string>

#include "host/config.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"

namespace pellucor::host {
namespace {

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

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

// Decodes the code point at the start of valid UTF-8 `text` and its length.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (lead < 0xF0) {
    return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
  }
  return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 |
              char32_t(byte(2) & 0x3F) << 6 | (byte(3) & 0x3F),
          4};
}

// The Unicode White_Space property. U+FEFF (byte-order mark) is not white space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Strips leading and trailing white space from valid UTF-8 text.
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last code point that is not white space
  bool seen_content = false;
  for (std::size_t at = 0; at < text.size();) {
    auto [code_point, length] = decode_utf8(text.substr(at));
    if (!is_white_space(code_point)) {
      if (!seen_content) begin = at;
      seen_content = true;
      end = at + length;
    }
    at += length;
  }
  return seen_content ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::expected<std::string, std::string> read_owner_credential(const std::filesystem::path& base,
                                                              const std::string& token_file) {
  // An absolute token_file replaces the base folder (path's operator/ does exactly that).
  const std::filesystem::path path = base / token_file;
  auto status = platform::status_follow(path);
  if (!status) return std::unexpected(status.error().message);
  if (status->size > kMaxCredentialFileBytes) return refuse(kCredentialTooLargeMessage);
  // The limit applies again while reading, in case the file grew after the size was taken.
  auto bytes = platform::read_file(path, kMaxCredentialFileBytes);
  if (!bytes || !json::is_valid_utf8(*bytes)) return refuse(kCannotReadCredentialMessage);
  return trim_white_space(*bytes);
}

}  // namespace

std::expected<Config, std::string> load_configuration(const std::filesystem::path& config_path) {
  auto bytes = platform::read_file(config_path, kMaxConfigFileBytes);
  if (!bytes) {
    if (bytes.error().code == EFBIG) return refuse(kConfigTooLargeMessage);
    return refuse(kCannotReadConfigMessage);
  }

  auto parsed = parse_config(*bytes);
  if (!parsed) return refuse(kInvalidConfigJsonMessage);
  Config config = std::move(*parsed);
  const std::filesystem::path base = base_folder(config_path);

  if (config.archive) {
    if (config.archive->is_relative()) {
      auto resolved = resolve_against_base(base, *config.archive);
      if (!resolved) return std::unexpected(resolved.error());
      config.archive = std::move(*resolved);
    }
    // A missing archive is fine here (it is created when opened); a link, or a FIFO, socket or
    // device, would let the database land somewhere other than where the folder says.
    auto status = platform::status_no_follow(*config.archive);
    if (status && (status->kind == platform::EntryKind::symlink ||
                   status->kind == platform::EntryKind::other)) {
      return refuse(kArchiveSymlinkMessage);
    }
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
      if (!canonical) return refuse(kEngineExecutableMissingMessage);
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
