// The import's status text and progress record (see progress.hpp).
#include "import/progress.hpp"

#include <cmath>
#include <cstdio>

#include "json/json.hpp"

namespace pellucor::import {

namespace {

using Clock = ProgressRecord::Clock;

void store_status(const ImportQueue& queue, std::string message) {
  {
    std::lock_guard lock(queue.status_text->mutex);
    queue.status_text->text = message;
  }
  // Never both locks at once: the status first, then the record.
  std::lock_guard lock(queue.progress->mutex);
  auto& record = queue.progress->record;
  if (record.active || !record.filename) {
    record.phase = std::string(phase_for_message(message));
    record.message = std::move(message);
  }
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0.0;
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(span / 1'000'000'000) +
         static_cast<double>(span % 1'000'000'000) / 1e9;
}

}  // namespace

std::string_view phase_for_message(std::string_view message) {
  if (message.size() < 6) return kPhaseIdle;
  struct Rule {
    std::string_view prefix;
    std::string_view phase;
  };
  static constexpr Rule kRules[] = {
      {"Paused", kPhaseWaiting},
      {"Waiting", kPhaseWaiting},
      {"Importing", kPhaseImporting},
      {"Verifying and unpacking", kPhaseUnpacking},
      {"Resuming", kPhaseResuming},
      {"Counting", kPhaseCounting},
      {"Verifying source", kPhaseVerifying},
  };
  for (const auto& rule : kRules) {
    if (message.starts_with(rule.prefix)) return rule.phase;
  }
  return kPhaseIdle;
}

void set_import_status(const ImportQueue& queue, std::string_view message) {
  store_status(queue, std::string(message));
}

void replace_import_status(const ImportQueue& queue, std::string message) {
  store_status(queue, std::move(message));
}

void begin_import_progress(const ImportQueue& queue, const std::string& filename,
                           const Stats& initial) {
  std::lock_guard lock(queue.progress->mutex);
  queue.progress->record = ProgressRecord{
      .total_games = std::nullopt,
      .phase = std::string(kPhasePreparing),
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
  queue.progress->record.clock_started = Clock::now();
}

void record_import_stats(const ImportQueue& queue, const Stats& stats) {
  std::lock_guard lock(queue.progress->mutex);
  auto& record = queue.progress->record;
  if (stats_sum(stats) >= record.baseline) record.stats = stats;
}

void finish_import_status(const ImportQueue& queue, const std::optional<std::string>& message) {
  std::lock_guard lock(queue.progress->mutex);
  auto& record = queue.progress->record;
  record.final_elapsed =
      record.clock_started ? seconds_between(*record.clock_started, Clock::now()) : 0.0;
  record.active = false;
  if (message) {
    record.phase = std::string(kPhaseFailed);
    record.message = *message;
  } else {
    record.phase = std::string(kPhaseComplete);
    record.message = std::string(kCompleteReportSaved);
  }
}

std::string import_status_text(const ImportQueue& queue) {
  std::lock_guard lock(queue.status_text->mutex);
  return queue.status_text->text;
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
  const std::uint64_t since_clock =
      out.processed > record.baseline ? out.processed - record.baseline : 0;
  out.games_per_second = elapsed > 0.0 ? static_cast<double>(since_clock) / elapsed : 0.0;
  if (out.active && out.phase == kPhaseImporting && out.games_per_second > 0.0 && out.total_games) {
    const std::uint64_t remaining =
        *out.total_games > out.processed ? *out.total_games - out.processed : 0;
    const double eta = std::ceil(static_cast<double>(remaining) / out.games_per_second);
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
  return snapshot_of(queue.progress->record, Clock::now());
}

std::string import_progress_json(const ImportProgress& progress) {
  json::JsonWriter out;
  out.begin_object();
  out.key("active").boolean(progress.active);
  out.key("filename");
  progress.filename ? out.string(*progress.filename) : out.null();
  out.key("phase").string(progress.phase);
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
  if (!progress.active) return std::nullopt;
  const std::string_view phase = progress.phase;
  if (phase == kPhaseWaiting) return "Import waiting";
  if (phase == kPhaseResuming) return "Resuming import";
  if (phase == kPhaseCounting || phase == kPhasePreparing) return "Preparing import";
  if (phase == kPhaseUnpacking) return "Unpacking import";
  if (phase == kPhaseVerifying) return "Finishing import";
  return "Importing games";
}

std::optional<std::string> import_tray_label(const ImportQueue& queue) {
  return tray_label_for(import_progress_snapshot(queue));
}

std::string format_count(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string status_lines_for(const ImportProgress& p) {
  std::string lines = p.message;
  lines += "\r\nFile: " + p.filename.value_or("");
  const std::string total = p.total_games ? " of " + format_count(*p.total_games) : "";
  lines += "\r\nRead " + format_count(p.processed) + total + " · Saved " +
           format_count(p.stats.imported) + " · Duplicates " + format_count(p.stats.duplicates);
  lines += "\r\nShort " + format_count(p.stats.discarded) + " · Deleted " +
           format_count(p.stats.deleted) + " · Failed " + format_count(p.stats.failed);
  std::string speed = "Speed available when importing";
  if (p.games_per_second > 0.0) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f games/s", p.games_per_second);
    speed = buffer;
  }
  std::string time;
  if (p.eta_seconds) {
    using std::to_string;
    const std::uint64_t e = *p.eta_seconds;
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
  } else if (p.phase == kPhaseFailed) {
    time = "Needs attention";
  } else if (p.phase == kPhaseWaiting) {
    time = "Waiting — estimate paused";
  } else if (p.phase == kPhaseComplete) {
    time = "Complete";
  } else if (p.phase == kPhaseUnpacking) {
    time = "Unpacking before import";
  } else if (p.phase == kPhaseVerifying) {
    time = "Verifying source";
  } else {
    time = "Estimating time…";
  }
  lines += "\r\n" + speed + " · " + time;
  return lines;
}

std::string import_status_lines(const ImportQueue& queue) {
  const ImportProgress progress = import_progress_snapshot(queue);
  if (!progress.filename) return import_status_text(queue);
  return status_lines_for(progress);
}

}  // namespace pellucor::import
