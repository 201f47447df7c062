// The extraction cache of a 7z job (see extraction_cache.hpp).
#include "import/extraction_cache.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "errors/failure.hpp"
#include "import/file_ops.hpp"
#include "import/folders.hpp"
#include "import/sevenz_staging.hpp"
#include "import/staging.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"

namespace pellucor::import {

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

// A readable cache with any other version counts as no usable cache, not as an error.
constexpr std::uint32_t kCacheVersion = 1;

struct ExtractionCache {
  std::uint32_t version = 0;
  std::string source_hash;
  std::vector<CachedFile> files;
};

// Files are written in the order given, so each Scid set's members appear as si, sn, sg.
std::string serialize_cache(std::string_view source_hash, const std::vector<CachedFile>& files) {
  json::JsonWriter out;
  out.begin_object();
  out.key("version").unsigned_integer(kCacheVersion);
  out.key("source_hash").string(source_hash);
  out.key("files").begin_array();
  for (const CachedFile& file : files) {
    out.begin_object();
    out.key("name").string(file.name);
    out.key("staged").string(file.staged);
    out.key("size").unsigned_integer(file.size);
    out.key("hash").string(file.hash);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

// Members other than the known ones are skipped; a known one that is missing or mistyped
// makes the whole cache unreadable.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Only a JSON string is accepted; a number or null under the key reads as missing.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Whatever json::as_u64 refuses becomes nullopt, and its error is dropped.
std::optional<std::uint64_t> count_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  auto number = json::as_u64(*value, key);
  if (!number) return std::nullopt;
  return *number;
}

std::optional<ExtractionCache> parse_cache(std::string_view text) {
  auto value = json::read_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  ExtractionCache cache;
  const auto version = count_member(*value, "version");
  // The version is limited to 255 before it is narrowed. So version 300 makes the whole cache
  // unreadable, while version 2 parses and is then ignored as another version.
  if (!version || *version > 255) return std::nullopt;
  cache.version = static_cast<std::uint32_t>(*version);
  auto hash = text_member(*value, "source_hash");
  if (!hash) return std::nullopt;
  cache.source_hash = std::move(*hash);
  const nlohmann::json* files = member(*value, "files");
  if (files == nullptr || !files->is_array()) return std::nullopt;
  // One malformed element, or one missing field in it, makes the whole cache unreadable rather
  // than skipping that file.
  for (const nlohmann::json& element : *files) {
    if (!element.is_object()) return std::nullopt;
    auto name = text_member(element, "name");
    auto staged = text_member(element, "staged");
    const auto size = count_member(element, "size");
    auto file_hash = text_member(element, "hash");
    if (!name || !staged || !size || !file_hash) return std::nullopt;
    cache.files.push_back(
        CachedFile{std::move(*name), std::move(*staged), *size, std::move(*file_hash)});
  }
  return cache;
}

// The set key followed by a dot, the member kind and the set version; key db/club, kind si and
// version 4 give db/club.si4.
std::string set_member_key(const StagedScidSet& set, std::string_view kind) {
  std::string key = set.key;
  key.append(".").append(kind).append(std::to_string(set.version));
  return key;
}

}  // namespace

std::expected<void, std::string> record_staged_file(std::vector<CachedFile>& files,
                                                    const WaitForTurn& turn, std::string_view key,
                                                    const fs::path& staged) {
  // The path is checked before anything about the file is recorded.
  if (auto real = ensure_real_path(staged, false); !real) return real;
  const std::string bare = staged.filename().string();
  // The bare name is written into the JSON text, so a name that is not valid UTF-8 is refused.
  if (!json::is_valid_utf8(bare)) return errors::fail(kInvalidStagingPath);
  // The size is read without following a link at the staged path.
  auto status = platform::status_no_follow(staged);
  if (!status) return Failure(io_error_text(status.error()));
  auto hash = hash_7z_source(staged, turn);
  if (!hash) return Failure(hash.error());
  files.push_back(CachedFile{std::string(key), bare, status->size, std::move(*hash)});
  return {};
}

std::expected<void, std::string> save_extraction_cache(const fs::path& job_dir,
                                                       std::string_view source_hash,
                                                       const std::vector<StagedSource>& sources,
                                                       const WaitForTurn& turn) {
  const fs::path staging = job_dir / std::string(kStagingFolder);
  if (auto real = ensure_real_path(staging, true); !real) return real;
  std::vector<CachedFile> files;
  for (const StagedSource& source : sources) {
    if (const auto* pgn = std::get_if<StagedPgnFile>(&source)) {
      if (auto done = record_staged_file(files, turn, pgn->key, pgn->path); !done) return done;
      continue;
    }
    const auto& set = std::get<StagedScidSet>(source);
    // A Scid set is recorded as three entries, one per member file, each under its own member key.
    const std::pair<std::string_view, const fs::path*> members[] = {
        {"si", &set.index_path}, {"sn", &set.name_path}, {"sg", &set.game_path}};
    for (const auto& [kind, path] : members) {
      if (auto done = record_staged_file(files, turn, set_member_key(set, kind), *path); !done) {
        return done;
      }
    }
  }
  const std::string text = serialize_cache(source_hash, files);
  const fs::path temporary = staging / std::string(kExtractionCacheTemp);
  // The complete text is written and synced under the temporary name before it takes the cache's
  // name, so an interrupted write leaves at most the temporary file behind.
  if (auto written = platform::write_new_file_synced(temporary, text); !written) {
    return Failure(io_error_text(written.error()));
  }
  if (auto moved = platform::rename_replace(temporary, staging / std::string(kExtractionCacheName));
      !moved) {
    return Failure(io_error_text(moved.error()));
  }
  return {};
}

std::expected<CacheAnswer, std::string> load_extraction_cache(const fs::path& job_dir,
                                                              std::string_view source_hash,
                                                              const WaitForTurn& turn) {
  const fs::path staging = job_dir / std::string(kStagingFolder);
  const fs::path path = staging / std::string(kExtractionCacheName);
  // A missing cache file answers NoUsableCache before any path check runs.
  if (!platform::entry_exists(path)) return NoUsableCache{};
  if (auto real = ensure_real_path(job_dir, true); !real) return Failure(real.error());
  if (auto real = ensure_real_path(staging, true); !real) return Failure(real.error());
  if (auto real = ensure_real_path(path, false); !real) return Failure(real.error());
  auto text = read_regular_file_limited(path, kExtractionCacheLimit);
  if (!text) {
    switch (text.error().kind) {
      case ReadFailure::too_large:
        return errors::fail(kInvalidCacheSize);
      case ReadFailure::not_regular:
        return Failure(queue_path_text(path));
      case ReadFailure::os:
        break;
    }
    return Failure(io_error_text(text.error().error));
  }
  auto cache = parse_cache(*text);
  if (!cache) return errors::fail(kInvalidCache);
  // A cache that cannot be parsed is an error, while a cache for another version or another source
  // only sends the job back to a fresh extraction.
  if (cache->version != kCacheVersion || cache->source_hash != source_hash) return NoUsableCache{};
  if (cache->files.empty() || cache->files.size() > kExtractionCacheMaxFiles) {
    return errors::fail(kInvalidCacheEntries);
  }

  StagingPlan plan;
  std::uint64_t total = 0;
  for (const CachedFile& file : cache->files) {
    if (auto ready = turn(); !ready) return Failure(ready.error());
    auto key = entry_key_of(file.name);
    if (!key) return Failure(key.error());
    // The staged name has to be one bare name in the staging folder, with the staging prefix and
    // the same extension as its key, as entry-0003.si4 is for db/club.si4.
    const bool bare = file.staged.find('/') == std::string::npos && file.staged != "." &&
                      file.staged != ".." && file.staged.size() >= 6 &&
                      file.staged.starts_with(kStagedNamePrefix);
    if (!bare || key_extension(file.staged) != key_extension(*key))
      return errors::fail(kInvalidCachePath);
    const fs::path staged = staging / file.staged;
    if (auto real = ensure_real_path(staged, false); !real) return Failure(real.error());
    // Refused before adding, since a size above UINT64_MAX minus the running total would wrap the
    // sum.
    if (file.size > UINT64_MAX - total) return errors::fail(kInvalidCacheSize);
    total += file.size;
    // Staged files larger in total than a 7z job may unpack are treated as no usable cache, not as
    // an error.
    if (total > k7zSizeLimit) return NoUsableCache{};
    auto status = platform::status_no_follow(staged);
    if (!status) return Failure(io_error_text(status.error()));
    // The cheap size check runs first, so a file whose size already differs is never hashed.
    if (status->size != file.size) return NoUsableCache{};
    auto hash = hash_7z_source(staged, turn);
    if (!hash) return Failure(hash.error());
    if (*hash != file.hash) return NoUsableCache{};
    // Two files with the same entry key would make the rebuilt plan ambiguous, so a repeated key
    // is an error.
    if (!plan.emplace(std::move(*key), staged).second) return errors::fail(kDuplicateCacheName);
  }
  // The key-to-path plan is regrouped into the job's sources, so the three members of a Scid set
  // come back as one source.
  auto sources = group_scid_file_sets(plan);
  if (!sources) return Failure(sources.error());
  return std::move(*sources);
}

}  // namespace pellucor::import
