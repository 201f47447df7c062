// The end of an import job: the plain-text report in "Reports", then the source removed (the job
// is complete) or moved to "Failed" under a name that never replaces anything (the job needs
// attention), and last the job folder removed. A step that fails leaves the later ones undone,
// and the next claim resumes the job while its record and source are still in place.
//
// A source whose size or last-write time differs from its claimed state is being written still:
// removing it would lose what the writer adds next, so such a job needs attention whatever its
// run gave, and its source goes to "Failed".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "import/folders.hpp"
#include "import/observer.hpp"
#include "import/stats.hpp"

namespace pellucor::import {

inline constexpr std::string_view kSomeGamesFailed =
    "Some games failed validation; source retained for review";
inline constexpr std::string_view kRetainedSourceExists =
    "Retained source already exists; no files overwritten";
inline constexpr std::string_view kSourceChangedDuringImport =
    "Source changed during import; retained without deletion";

inline constexpr std::size_t kSafeNameCharacters = 100;
// Linux names are at most 255 bytes: the id, a hyphen, the safe name and ".txt" must fit.
inline constexpr std::size_t kSafeNameBytes = 200;

// "YYYY-MM-DDTHH:MM:SSZ" (UTC, milliseconds dropped).
[[nodiscard]] std::string format_utc_timestamp(std::uint64_t unix_ms);
// At most `limit` characters (and `kSafeNameBytes` bytes, cut on a character boundary) of the
// name, each letter, digit, '-', '.' or '_' kept and everything else written '_'.
[[nodiscard]] std::string sanitize_file_name(std::string_view name, std::size_t limit);
// The name between double quotes with backslash escapes for quotes, backslashes, controls,
// unprintable characters and combining marks.
[[nodiscard]] std::string quote_file_name(std::string_view name);

// How a job ended: `stopped` when its run failed before every game was attempted; `attention`
// the message of a job that needs it, none when the job is complete.
struct JobOutcome {
  bool stopped = false;
  std::optional<std::string> attention;
};

// The seventeen lines of the report.
[[nodiscard]] std::string compose_report(const Job& job, const Stats& totals,
                                         const JobOutcome& outcome,
                                         const std::filesystem::path& retained_path,
                                         std::uint64_t finished_ms);

// `failure` is the run's failure text. Answers the attention message of a job whose source was
// retained in "Failed", or none when the job was complete and its source removed. `observer`
// hears when the report is written.
[[nodiscard]] std::expected<std::optional<std::string>, Text> finish_import_job(
    const QueueFolders& folders, const Job& job, const Stats& totals,
    const std::optional<std::string>& failure, const ImportObserver& observer = {});

}  // namespace pellucor::import
