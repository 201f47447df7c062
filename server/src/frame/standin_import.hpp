// Stand-in for the automatic import until it is built: the queue never runs (without an archive
// it reports "Archive is disabled"), and its progress record stays at its initial value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "frame/semaphore.hpp"
#include "archive/handle.hpp"

namespace pellucor::frame {
struct SharedHandles;
}

namespace pellucor::import {

inline constexpr std::string_view kStatusNotStarted = "Not started";
inline constexpr std::string_view kStatusDisabledInConfiguration = "Disabled in configuration";
inline constexpr std::string_view kStatusArchiveDisabled = "Archive is disabled";
inline constexpr std::string_view kQueueAlreadyRunning = "Import queue is already running";

struct Stats {
  std::uint64_t imported = 0, duplicates = 0, failed = 0, discarded = 0, deleted = 0;
};

struct ImportProgress {
  bool active = false;
  std::optional<std::string> filename;
  std::string phase;
  std::string message;
  std::optional<std::uint64_t> total_games;
  std::uint64_t processed = 0;
  Stats stats;
  double games_per_second = 0.0;
  std::optional<std::uint64_t> eta_seconds;
};

struct QueueState {
  std::mutex mutex;
  std::optional<archive::ArchiveHandle> archive;
};
struct StatusText {
  std::mutex mutex;
  std::string text{kStatusNotStarted};
};
struct ProgressRecord {
  std::mutex mutex;
  ImportProgress progress;
};

struct ImportQueue {
  std::shared_ptr<QueueState> state;
  std::shared_ptr<StatusText> status;
  std::shared_ptr<ProgressRecord> progress;
  std::shared_ptr<frame::AsyncSemaphore> import_permit;
  std::shared_ptr<frame::AsyncSemaphore> run_gate;
};

[[nodiscard]] ImportQueue new_import_handle();
void attach_import_archive(const ImportQueue& queue, std::optional<archive::ArchiveHandle> archive);
[[nodiscard]] std::expected<void, std::string> start_import_queue(
    const ImportQueue& queue, const frame::SharedHandles& handles,
    const std::filesystem::path& data_directory, bool automatic_import,
    const std::optional<std::filesystem::path>& update_marker);
[[nodiscard]] ImportProgress import_progress_snapshot(const ImportQueue& queue);
[[nodiscard]] std::string import_status_text(const ImportQueue& queue);
// The compact JSON body of the import-progress route, keys in declaration order.
[[nodiscard]] std::string import_progress_json(const ImportProgress& progress);

}  // namespace pellucor::import
