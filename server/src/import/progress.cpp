// The import's status text and progress record (see progress.hpp).
#include "import/progress.hpp"

#include <cmath>
#include <cstdio>

#include "json/json.hpp"

namespace pellucor::import {

namespace {

using Clock = ProgressRecord::Clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0.0;
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  // Whole seconds and the nanosecond remainder are converted separately: 1,500,000,000 ns gives 1
  // + 0.5 = 1.5 s. A span that doesn't go forward gives 0.
  return static_cast<double>(span / 1'000'000'000) +
         static_cast<double>(span % 1'000'000'000) / 1e9;
}

}  // namespace

std::string_view phase_word(ImportPhase phase) {
  switch (phase) {
    case ImportPhase::none:
      return "";
    case ImportPhase::idle:
      return "idle";
    case ImportPhase::waiting:
      return "waiting";
    case ImportPhase::resuming:
      return "resuming";
    case ImportPhase::unpacking:
      return "unpacking";
    case ImportPhase::counting:
      return "counting";
    case ImportPhase::verifying:
      return "verifying";
    case ImportPhase::importing:
      return "importing";
    case ImportPhase::preparing:
      return "preparing";
    case ImportPhase::complete:
      return "complete";
    case ImportPhase::failed:
      return "failed";
  }
  return "";
}

void set_import_status(const ImportQueue& queue, ImportPhase phase, std::string message) {
  {
    std::lock_guard lock(queue.status_text->mutex);
    queue.status_text->status = ImportStatus{phase, message};
  }
  // Never both locks at once: the status first, then the record.
  std::lock_guard lock(queue.progress->mutex);
  auto& record = queue.progress->record;
  // After a job ends, the record is inactive and has a file name. Later messages then change only
  // the status text, so the record keeps its final complete or failed phase and message for
  // readers.
  if (record.active || !record.filename) {
    record.phase = phase;
    record.message = std::move(message);
  }
}

void set_import_status(const ImportQueue& queue, const ImportStatus& status) {
  set_import_status(queue, status.phase, status.text);
}

void begin_import_progress(const ImportQueue& queue, const std::string& filename,
                           const Stats& initial) {
  std::lock_guard lock(queue.progress->mutex);
  // The whole record is replaced, which drops the previous job's total, clock and elapsed time.
  // The baseline is the sum of the initial counters, so games counted before a resume don't
  // inflate the speed.
  queue.progress->record = ProgressRecord{
      .total_games = std::nullopt,
      .phase = ImportPhase::preparing,
      .message = std::string(kPreparingFolderImport),
      .filename = filename,
      .stats = initial,
      .active = true,
      .clock_started = std::nullopt,
      .final_elapsed = 0.0,
      .baseline = stats_sum(initial),
  };
}

void set_import_total(const ImportQueue& queue, std::uint64_t count) {
  std::lock_guard lock(queue.progress->mutex);
  queue.progress->record.total_games = count;
  // The clock starts here, after counting, so time spent counting is not part of the speed. A
  // second call starts it again.
  queue.progress->record.clock_started = Clock::now();
}

void record_import_stats(const ImportQueue& queue, const Stats& stats) {
  std::lock_guard lock(queue.progress->mutex);
  auto& record = queue.progress->record;
  // Counters that add up to less than the baseline are dropped, so the shown counts never fall
  // below where the job began.
  if (stats_sum(stats) >= record.baseline) record.stats = stats;
}

void finish_import_status(const ImportQueue& queue, const std::optional<std::string>& message) {
  std::lock_guard lock(queue.progress->mutex);
  auto& record = queue.progress->record;
  // The elapsed time is frozen here, and snapshots of the inactive record read this value instead
  // of the clock.
  record.final_elapsed =
      record.clock_started ? seconds_between(*record.clock_started, Clock::now()) : 0.0;
  record.active = false;
  if (message) {
    record.phase = ImportPhase::failed;
    record.message = *message;
  } else {
    record.phase = ImportPhase::complete;
    record.message = std::string(kCompleteReportSaved);
  }
}

ImportStatus import_status(const ImportQueue& queue) {
  std::lock_guard lock(queue.status_text->mutex);
  return queue.status_text->status;
}

std::string import_status_text(const ImportQueue& queue) {
  std::lock_guard lock(queue.status_text->mutex);
  return queue.status_text->status.text;
}

ImportProgress snapshot_of(const ProgressRecord& record, Clock::time_point now) {
  ImportProgress out;
  out.active = record.active;
  out.filename = record.filename;
  out.phase = record.phase;
  out.message = record.message;
  out.total_games = record.total_games;
  out.stats = record.stats;
  out.processed = stats_sum(record.stats);
  const double elapsed =
      record.active ? (record.clock_started ? seconds_between(*record.clock_started, now) : 0.0)
                    : record.final_elapsed;
  // Only games since the baseline count toward the speed, and a sum below the baseline gives 0
  // rather than wrapping. Example: baseline 1000, processed 1600 and 20 s elapsed give 30 games/s.
  const std::uint64_t since_clock =
      out.processed > record.baseline ? out.processed - record.baseline : 0;
  out.games_per_second = elapsed > 0.0 ? static_cast<double>(since_clock) / elapsed : 0.0;
  // An estimate is made only while importing, with a known total and a positive speed. Otherwise
  // eta_seconds stays empty and the JSON writes null.
  if (out.active && out.phase == ImportPhase::importing && out.games_per_second > 0.0 && out.total_games) {
    const std::uint64_t remaining =
        *out.total_games > out.processed ? *out.total_games - out.processed : 0;
    // Rounded up: 1000 games left at 300 games/s gives 3.33, so 4 s.
    const double eta = std::ceil(static_cast<double>(remaining) / out.games_per_second);
    // The negated test also catches a NaN. An estimate at or past 2^64 is capped, because
    // converting it to an unsigned 64-bit integer is not defined.
    if (!(eta > 0.0)) {
      out.eta_seconds = 0;
    } else if (eta >= 18446744073709551615.0) {
      out.eta_seconds = UINT64_MAX;
    } else {
      out.eta_seconds = static_cast<std::uint64_t>(eta);
    }
  }
  return out;
}

ImportProgress import_progress_snapshot(const ImportQueue& queue) {
  std::lock_guard lock(queue.progress->mutex);
  // The snapshot is computed under the progress lock, so it sees one consistent record.
  return snapshot_of(queue.progress->record, Clock::now());
}

std::string import_progress_json(const ImportProgress& progress) {
  json::JsonWriter out;
  out.begin_object();
  out.key("active").boolean(progress.active);
  out.key("filename");
  // Empty optionals are written as JSON null, here and for total_games and eta_seconds.
  progress.filename ? out.string(*progress.filename) : out.null();
  out.key("phase").string(phase_word(progress.phase));
  out.key("message").string(progress.message);
  out.key("total_games");
  progress.total_games ? out.unsigned_integer(*progress.total_games) : out.null();
  out.key("processed").unsigned_integer(progress.processed);
  out.key("stats").begin_object();
  out.key("imported").unsigned_integer(progress.stats.imported);
  out.key("duplicates").unsigned_integer(progress.stats.duplicates);
  out.key("failed").unsigned_integer(progress.stats.failed);
  out.key("discarded").unsigned_integer(progress.stats.discarded);
  out.key("deleted").unsigned_integer(progress.stats.deleted);
  out.end_object();
  out.key("games_per_second").floating(progress.games_per_second);
  out.key("eta_seconds");
  progress.eta_seconds ? out.unsigned_integer(*progress.eta_seconds) : out.null();
  out.end_object();
  return out.take();
}

std::optional<std::string> tray_label_for(const ImportProgress& progress) {
  // An inactive record has no label. While the record is active, any phase not listed, importing
  // included, shows "Importing games".
  if (!progress.active) return std::nullopt;
  switch (progress.phase) {
    case ImportPhase::waiting:
      return "Import waiting";
    case ImportPhase::resuming:
      return "Resuming import";
    case ImportPhase::counting:
    case ImportPhase::preparing:
      return "Preparing import";
    case ImportPhase::unpacking:
      return "Unpacking import";
    case ImportPhase::verifying:
      return "Finishing import";
    default:
      return "Importing games";
  }
}

std::optional<std::string> import_tray_label(const ImportQueue& queue) {
  return tray_label_for(import_progress_snapshot(queue));
}

std::string format_count(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before every digit that has a multiple of three digits after it. For example,
    // 1000 has four digits, so index 1 gets a comma and the result is "1,000".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string status_lines_for(const ImportProgress& p) {
  std::string lines = p.message;
  // Lines are joined with CR LF. A missing file name leaves "File: " empty.
  lines += "\r\nFile: " + p.filename.value_or("");
  const std::string total = p.total_games ? " of " + format_count(*p.total_games) : "";
  lines += "\r\nRead " + format_count(p.processed) + total + " · Saved " +
           format_count(p.stats.imported) + " · Duplicates " + format_count(p.stats.duplicates);
  lines += "\r\nShort " + format_count(p.stats.discarded) + " · Deleted " +
           format_count(p.stats.deleted) + " · Failed " + format_count(p.stats.failed);
  std::string speed = "Speed available when importing";
  // The speed is shown with one decimal only once it is positive.
  if (p.games_per_second > 0.0) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f games/s", p.games_per_second);
    speed = buffer;
  }
  std::string time;
  if (p.eta_seconds) {
    using std::to_string;
    const std::uint64_t e = *p.eta_seconds;
    // Seconds are rounded up to whole minutes for the minute, hour and day forms, and the minute
    // form starts at 60 s. So 61 s gives r = 120 and m = 2, "About 2m remaining"; 3599 s gives
    // "About 1h 0m"; 90000 s gives r = 90059, 1 day and (1500 % 1440) / 60 = 1 hour.
    const std::uint64_t r = e + 59;
    const std::uint64_t m = r / 60;
    if (r >= 86400) {
      time = "About " + to_string(r / 86400) + "d " + to_string((m % 1440) / 60) + "h remaining";
    } else if (r >= 3600) {
      time = "About " + to_string(r / 3600) + "h " + to_string(m % 60) + "m remaining";
    } else if (e >= 60) {
      time = "About " + to_string(m) + "m remaining";
    } else {
      time = "About " + to_string(e) + "s remaining";
    }
  } else {
    // Without an estimate the phase picks the text. Any phase not listed, such as importing before
    // a speed exists, shows the estimating text.
    switch (p.phase) {
      case ImportPhase::failed:
        time = "Needs attention";
        break;
      case ImportPhase::waiting:
        time = "Waiting — estimate paused";
        break;
      case ImportPhase::complete:
        time = "Complete";
        break;
      case ImportPhase::unpacking:
        time = "Unpacking before import";
        break;
      case ImportPhase::verifying:
        time = "Verifying source";
        break;
      default:
        time = "Estimating time…";
    }
  }
  lines += "\r\n" + speed + " · " + time;
  return lines;
}

std::string import_status_lines(const ImportQueue& queue) {
  const ImportProgress progress = import_progress_snapshot(queue);
  // Until a job has given the record a file name, only the status text is shown.
  if (!progress.filename) return import_status_text(queue);
  return status_lines_for(progress);
}

}  // namespace pellucor::import
