// The import's status and progress record: each status message with the phase it is set with,
// the job's counters and speed clock, and the snapshot `ImportProgress` with its JSON form (the
// import-progress route), the tray label and the status-window lines. Every decision reads the
// phase; the messages are texts for people only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "import/queue_handle.hpp"
#include "import/stats.hpp"

namespace pellucor::import {

inline constexpr std::string_view kPreparingFolderImport = "Preparing folder import";
inline constexpr std::string_view kCompleteReportSaved = "Complete — report saved";
// The status while a job's games are counted, whatever kind its source is.
inline constexpr std::string_view kCountingGamesInFolderImport = "Counting games in folder import";

struct ImportProgress {
  bool active = false;
  std::optional<std::string> filename;
  ImportPhase phase = ImportPhase::none;
  std::string message;
  std::optional<std::uint64_t> total_games;
  std::uint64_t processed = 0;
  Stats stats;
  double games_per_second = 0.0;
  std::optional<std::uint64_t> eta_seconds;
};

// The word of a phase as the import-progress route shows it ("" for `none`).
[[nodiscard]] std::string_view phase_word(ImportPhase phase);

// Sets the status; while the record is active, or has no file name yet, also its message and
// phase.
void set_import_status(const ImportQueue& queue, ImportPhase phase, std::string message);
void set_import_status(const ImportQueue& queue, const ImportStatus& status);
// A job begins: the record is replaced (active, "preparing", the initial counters as baseline).
void begin_import_progress(const ImportQueue& queue, const std::string& filename,
                           const Stats& initial);
// The games are counted: the total, and the speed clock starts (again).
void set_import_total(const ImportQueue& queue, std::uint64_t count);
// New counters, unless they add up to less than the baseline.
void record_import_stats(const ImportQueue& queue, const Stats& stats);
// The job's final status: "complete" without a message, "failed" with it.
void finish_import_status(const ImportQueue& queue, const std::optional<std::string>& message);

[[nodiscard]] ImportStatus import_status(const ImportQueue& queue);
[[nodiscard]] std::string import_status_text(const ImportQueue& queue);
[[nodiscard]] ImportProgress import_progress_snapshot(const ImportQueue& queue);
// Snapshot arithmetic on a copied record at `now`.
[[nodiscard]] ImportProgress snapshot_of(const ProgressRecord& record,
                                         ProgressRecord::Clock::time_point now);
// The compact JSON body of the import-progress route, keys in declaration order.
[[nodiscard]] std::string import_progress_json(const ImportProgress& progress);

[[nodiscard]] std::optional<std::string> import_tray_label(const ImportQueue& queue);
[[nodiscard]] std::optional<std::string> tray_label_for(const ImportProgress& progress);
[[nodiscard]] std::string import_status_lines(const ImportQueue& queue);
[[nodiscard]] std::string status_lines_for(const ImportProgress& progress);
// 1234567 -> "1,234,567".
[[nodiscard]] std::string format_count(std::uint64_t value);

}  // namespace pellucor::import
