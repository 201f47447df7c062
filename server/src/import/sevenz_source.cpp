// Preparing a 7z source (see sevenz_source.hpp).
#include "import/sevenz_source.hpp"

#include <utility>

#include "import/extraction_cache.hpp"
#include "import/progress.hpp"
#include "import/sevenz_staging.hpp"

namespace pellucor::import {

std::expected<Prepared7zSource, std::string> prepare_7z_source(const std::filesystem::path& source,
                                                               std::string_view recorded_hash,
                                                               const std::filesystem::path& job_dir,
                                                               const ImportQueue& queue,
                                                               const WaitForTurn& turn,
                                                               const ImportObserver& observer) {
  using Failure = std::unexpected<std::string>;
  // The fingerprint comes first because it both checks the source against an interrupted run and
  // keys the extraction cache.
  auto hash = hash_7z_source(source, turn);
  if (!hash) return Failure(hash.error());
  // An empty recorded hash skips the comparison; a different hash stops the job before the cache
  // is read or anything is unpacked.
  if (!recorded_hash.empty() && recorded_hash != *hash) {
    return Failure(std::string(kSourceChangedSinceInterrupted7z));
  }

  set_import_status(queue, ImportPhase::resuming, std::string(kVerifyingExtractedFiles));
  std::optional<std::vector<StagedSource>> sources;
  // A cache that cannot be used, for whatever reason, only costs a fresh extraction; its fault
  // is not the user's concern.
  if (auto cached = load_extraction_cache(job_dir, *hash, turn)) {
    // Only the rebuilt-sources alternative of the cache result is used; any other alternative
    // falls through to a fresh extraction.
    if (auto* rebuilt = std::get_if<std::vector<StagedSource>>(&*cached)) {
      sources = std::move(*rebuilt);
    }
  }
  if (!sources) {
    // The turn is asked again before the long unpacking starts.
    if (auto ready = turn(); !ready) return Failure(ready.error());
    set_import_status(queue, ImportPhase::unpacking, std::string(kVerifyingAndUnpacking));
    auto extracted = extract_7z_source(source, job_dir, turn, observer);
    if (!extracted) return Failure(extracted.error());
    set_import_status(queue, ImportPhase::resuming,
                      std::string(kVerifyingExtractionCheckpoint));
    // Unlike a failed load, a failed save fails the job.
    if (auto saved = save_extraction_cache(job_dir, *hash, *extracted, turn); !saved) {
      return Failure(saved.error());
    }
    sources = std::move(*extracted);
  }

  set_import_status(queue, ImportPhase::counting, std::string(kCountingGamesInFolderImport));
  std::uint64_t total = 0;
  // Every staged source is counted before the total is set, so the total covers all of them; one
  // failing count fails the whole preparation.
  for (const StagedSource& staged : *sources) {
    auto count = count_source_games(staged, turn);
    if (!count) return Failure(count.error());
    total += *count;
  }
  set_import_total(queue, total);
  // The hash goes back with the sources, whether they came from the cache or from a fresh
  // extraction.
  return Prepared7zSource{std::move(*hash), std::move(*sources)};
}

}  // namespace pellucor::import
