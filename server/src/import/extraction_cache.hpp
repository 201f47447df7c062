// The extraction cache `entry-cache.json` of a 7z job's staging folder: which staged file came
// from which entry, with its size and SHA-256, under the SHA-256 of the source it was unpacked
// from. A resumed job whose source and staged files still match reuses them instead of decoding
// the archive again; anything else (no cache, another source, an edited or missing file, a
// damaged cache) sends the job back to a fresh extraction.
//
// {"version":1,"source_hash":"<64 hex>","files":[{"name":"db/club.si4","staged":"entry-0003.si4",
//  "size":1234,"hash":"<64 hex>"},...]}  — compact, keys in this order; unknown keys are skipped
// when read. A Scid set is listed as its three files (.si, .sn, .sg + version).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "import/scid_source.hpp"
#include "import/turn.hpp"

namespace pellucor::import {

inline constexpr std::string_view kExtractionCacheName = "entry-cache.json";
inline constexpr std::string_view kExtractionCacheTemp = "entry-cache.tmp";
inline constexpr std::uint64_t kExtractionCacheLimit = 8'388'608;
inline constexpr std::size_t kExtractionCacheMaxFiles = 1000;

inline constexpr std::string_view kInvalidStagingPath = "Invalid staging path";
inline constexpr std::string_view kInvalidCacheSize = "Invalid extraction cache size";
inline constexpr std::string_view kInvalidCache = "Invalid extraction cache";
inline constexpr std::string_view kInvalidCacheEntries = "Invalid extraction cache entries";
inline constexpr std::string_view kInvalidCachePath = "Invalid extraction cache path";
inline constexpr std::string_view kDuplicateCacheName = "Duplicate extraction cache name";

struct CachedFile {
  std::string name;    // the entry key
  std::string staged;  // bare name inside the staging folder
  std::uint64_t size = 0;
  std::string hash;
};

// Measures and fingerprints one staged file and appends it.
[[nodiscard]] std::expected<void, std::string> record_staged_file(
    std::vector<CachedFile>& files, const WaitForTurn& turn, std::string_view key,
    const std::filesystem::path& staged);

// Writes the cache for sources that an extraction has just staged (through entry-cache.tmp).
[[nodiscard]] std::expected<void, std::string> save_extraction_cache(
    const std::filesystem::path& job_dir, std::string_view source_hash,
    const std::vector<StagedSource>& sources, const WaitForTurn& turn);

struct NoUsableCache {};
using CacheAnswer = std::variant<std::vector<StagedSource>, NoUsableCache>;

// The sources rebuilt from a cache whose source and files still match, no usable cache, or an
// error text (which the preparation drops before extracting again).
[[nodiscard]] std::expected<CacheAnswer, std::string> load_extraction_cache(
    const std::filesystem::path& job_dir, std::string_view source_hash, const WaitForTurn& turn);

}  // namespace pellucor::import
