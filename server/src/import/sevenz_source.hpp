// Preparing a 7z job's source before its games are read: the archive fingerprinted, its staged
// copies reused through the extraction cache when they still match (a restarted job decodes
// nothing) or unpacked afresh, and the games of every staged source counted for the progress
// total. Runs on a blocking thread while the job holds the import permit.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "import/observer.hpp"
#include "import/queue_handle.hpp"
#include "import/scid_source.hpp"
#include "import/turn.hpp"

namespace pellucor::import {

inline constexpr std::string_view kSourceChangedSinceInterrupted7z =
    "Source changed since interrupted import; source retained";
inline constexpr std::string_view kVerifyingExtractedFiles =
    "Resuming saved import — verifying extracted files";
inline constexpr std::string_view kVerifyingAndUnpacking = "Verifying and unpacking source archive";
inline constexpr std::string_view kVerifyingExtractionCheckpoint =
    "Resuming saved import — verifying extraction checkpoint";

struct Prepared7zSource {
  std::string hash;
  std::vector<StagedSource> sources;
};

// Sets the job's total game count on success. `observer` hears of each entry staged.
[[nodiscard]] std::expected<Prepared7zSource, std::string> prepare_7z_source(
    const std::filesystem::path& source, std::string_view recorded_hash,
    const std::filesystem::path& job_dir, const ImportQueue& queue, const WaitForTurn& turn,
    const ImportObserver& observer = {});

}  // namespace pellucor::import
