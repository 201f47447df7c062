// One import job from its claimed source to its last checkpoint: the saved batches recovered and
// replayed, the source prepared and counted, the remaining games committed batch by batch under
// the import permit, and the source's fingerprint checked once more at the end. Blocking work
// runs on the import's pool and is awaited; archive work waits for an archive permit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "archive/handle.hpp"
#include "async/worker_pool.hpp"
#include "import/folders.hpp"
#include "import/observer.hpp"
#include "import/queue_handle.hpp"
#include "import/report.hpp"
#include "runtime/shared_handles.hpp"

namespace pellucor::import::runner {

inline constexpr std::string_view kNoVerifiedFingerprint =
    "Saved batches have no verified source fingerprint; source retained";
inline constexpr std::string_view kPreparationStopped = "Import preparation stopped unexpectedly";
inline constexpr std::string_view kCountingStopped = "Counting games stopped unexpectedly";
inline constexpr std::string_view kPgnRecoveryStopped = "PGN checkpoint recovery stopped";
inline constexpr std::string_view kPgnParsingStopped = "PGN parsing stopped unexpectedly";
inline constexpr std::string_view kVerificationStopped = "Source verification stopped";
inline constexpr std::string_view kCheckpointExceedsSource =
    "Saved checkpoint exceeds the verified source; source retained";
inline constexpr std::string_view kNoPgnGamesFound = "No PGN games found; source retained";
inline constexpr std::string_view k7zPreparationStopped = "7z preparation stopped unexpectedly";
inline constexpr std::string_view kImportReaderStopped = "Import reader stopped";
inline constexpr std::string_view kSourceRecoveryStopped = "Import checkpoint recovery stopped";
inline constexpr std::string_view kImportParsingStopped = "Import parsing stopped";
inline constexpr std::string_view kNoGamesFound = "No games found; source retained";
inline constexpr std::string_view kSourceChangedDuringImport7z =
    "Source changed during import; source retained";

inline constexpr std::string_view kResumingPgn =
    "Resuming from the last saved batch — locating the next PGN game";
inline constexpr std::string_view kResumingSource =
    "Resuming from the last saved batch — skipping committed games";
inline constexpr std::string_view kVerifyingSourceBeforeReport =
    "Verifying source before final report";

// What stands between the file's name and the name of what is read from it in a batch's status:
// a member of a PGN or ZIP file, or a source staged from a 7z archive.
inline constexpr std::string_view kMemberSeparator = " ";
inline constexpr std::string_view kSourceSeparator = " / ";

// "Importing {file}{separator}{name} — batch {n}".
[[nodiscard]] std::string batch_status_text(std::string_view filename, std::string_view separator,
                                            std::string_view name, std::uint64_t batch_number);
// "Verifying and unpacking {file} — large archives can take several minutes".
[[nodiscard]] std::string unpacking_status_text(std::string_view filename);

// `observer` hears of every committed batch and every staged 7z entry.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> run_import_job(
    const ImportQueue& queue, const archive::ArchiveHandle& archive,
    const runtime::SharedHandles& shared, Job& job, async::WorkerPool& pool,
    const ImportObserver& observer = {});

}  // namespace pellucor::import::runner
