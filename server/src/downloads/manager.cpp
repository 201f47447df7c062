// The download manager: job records and their safe rewrite, and the start-up load of saved jobs.
#include "downloads/manager.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "downloads/catalog.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"

namespace pellucor::downloads {

namespace fs = std::filesystem;

// Builds the manager from its parts. The catalog must be stored before the job load, which reads
// `manager->catalog`, and the registry is read for its engine directory before it is moved in.
std::shared_ptr<DownloadManager> new_download_manager(
    std::shared_ptr<registry::EngineRegistry> engine_registry, Catalog catalog,
    HttpsClientSettings https) {
  auto manager = std::make_shared<DownloadManager>();
  manager->catalog = std::move(catalog);
  manager->https = std::make_shared<SharedHttpsClient>(std::move(https));
  // This uses `engine_registry` before the next line moves it into the manager. Swapping the two
  // lines would read through a moved-from pointer.
  manager->jobs = load_saved_download_jobs(engine_registry->engine_directory, manager->catalog);
  manager->registry = std::move(engine_registry);
  return manager;
}

// Every field is written on each save, in a fixed order. An empty `eta_seconds` or `engine_id` is
// written as null rather than left out, and `read_job_json` accepts both forms.
std::string write_job_json(const Job& job) {
  json::JsonWriter out;
  out.begin_object();
  out.key("id").string(job.id);
  out.key("phase").string(job.phase);
  out.key("downloaded").unsigned_integer(job.downloaded);
  out.key("total").unsigned_integer(job.total);
  out.key("speed").floating(job.speed);
  out.key("eta_seconds");
  job.eta_seconds ? out.unsigned_integer(*job.eta_seconds) : out.null();
  out.key("message").string(job.message);
  out.key("engine_id");
  job.engine_id ? out.string(*job.engine_id) : out.null();
  out.key("cancelled").boolean(job.cancelled);
  out.end_object();
  return out.take();
}

// Requires `id`, `phase`, `message`, `downloaded`, `total`, `speed` and `cancelled`, each of the
// right JSON type. `eta_seconds` and `engine_id` may be absent or null. Members not named here are
// ignored, and the first bad member's error text is returned.
std::expected<Job, std::string> read_job_json(std::string_view text) {
  auto value = json::read_json(text);
  if (!value) return std::unexpected(value.error().message);
  if (!value->is_object()) return std::unexpected("job record must be an object");
  const auto& object = *value;
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  auto missing = [](std::string_view key) { return "job record misses " + std::string(key); };
  Job job;
  // The selector below routes each key to its field, and any key other than "id" or "phase" lands
  // in `message`. Adding a key to this list therefore also needs its own branch there.
  for (const char* key : {"id", "phase", "message"}) {
    const auto* found = member(key);
    if (found == nullptr) return std::unexpected(missing(key));
    auto text_value = json::as_string(*found, key);
    if (!text_value) return std::unexpected(text_value.error().message);
    (std::string_view(key) == "id"      ? job.id
     : std::string_view(key) == "phase" ? job.phase
                                        : job.message) = std::move(*text_value);
  }
  for (const char* key : {"downloaded", "total"}) {
    const auto* found = member(key);
    if (found == nullptr) return std::unexpected(missing(key));
    auto number = json::as_u64(*found, key);
    if (!number) return std::unexpected(number.error().message);
    (std::string_view(key) == "downloaded" ? job.downloaded : job.total) = *number;
  }
  // Any JSON number is taken, fractions and negatives included. `estimate_seconds` gives no
  // estimate for a speed that is not positive.
  const auto* speed = member("speed");
  if (speed == nullptr) return std::unexpected(missing("speed"));
  if (!speed->is_number()) return std::unexpected("speed must be a number");
  job.speed = speed->get<double>();
  const auto* cancelled = member("cancelled");
  if (cancelled == nullptr) return std::unexpected(missing("cancelled"));
  if (!cancelled->is_boolean()) return std::unexpected("cancelled must be a boolean");
  job.cancelled = cancelled->get<bool>();
  // A missing member and a null both leave the optional empty.
  if (const auto* eta = member("eta_seconds"); eta != nullptr && !eta->is_null()) {
    auto number = json::as_u64(*eta, "eta_seconds");
    if (!number) return std::unexpected(number.error().message);
    job.eta_seconds = *number;
  }
  if (const auto* engine = member("engine_id"); engine != nullptr && !engine->is_null()) {
    auto text_value = json::as_string(*engine, "engine_id");
    if (!text_value) return std::unexpected(text_value.error().message);
    job.engine_id = std::move(*text_value);
  }
  return job;
}

// Only catalog packages are looked up, so a folder for an id outside the catalog is never read.
// Any record that fails a check below is skipped without an error, and that package simply has no
// job.
std::map<std::string, Job> load_saved_download_jobs(const std::optional<fs::path>& engine_directory,
                                                    const Catalog& catalog) {
  std::map<std::string, Job> jobs;
  if (!engine_directory) return jobs;
  for (const auto& package : catalog.packages()) {
    const auto path =
        *engine_directory / registry::kDownloadsFolderName / package.id / kJobFileName;
    // The record must be a regular file. A directory or any other kind at that name is skipped.
    if (!ensure_real_path(path, false)) continue;
    auto status = platform::status_no_follow(path);
    // A 65536-byte file is skipped here. A 65535-byte file passes and is read whole by the capped
    // read below.
    if (!status || status->size >= kMaxJobFileBytes) continue;
    auto bytes = platform::read_file(path, kMaxJobFileBytes - 1);
    if (!bytes) continue;
    auto job = read_job_json(*bytes);
    // The record's id must match the folder it was found in, so a record copied into another
    // package's folder is dropped.
    if (!job || job->id != package.id) continue;
    // Any unfinished phase loads as paused with the restart text, no rate, no estimate and no
    // cancel flag. `downloaded`, `total` and `engine_id` are kept, so a job saved while
    // downloading 40 of 100 bytes loads as paused at 40.
    if (job->phase != kPhaseReady) {
      job->phase = kPhasePaused;
      job->message = kRestartMessage;
      job->speed = 0;
      job->eta_seconds.reset();
      job->cancelled = false;
    }
    jobs.emplace(std::string(package.id), std::move(*job));
  }
  return jobs;
}

// Fails with the status call's own error when the entry cannot be examined. It fails with
// `kNotRealPathPrefix` followed by the path when the entry's kind is not the wanted directory or
// regular file.
std::expected<void, std::string> ensure_real_path(const fs::path& path, bool want_directory) {
  auto status = platform::status_no_follow(path);
  if (!status) return std::unexpected(status.error().message);
  const auto wanted =
      want_directory ? platform::EntryKind::directory : platform::EntryKind::regular;
  if (status->kind != wanted) {
    return std::unexpected(std::string(kNotRealPathPrefix) + path.string());
  }
  return {};
}

// The parent is checked first and the child only created when nothing exists at that name. The
// child is then checked again, so an existing entry of another kind is refused rather than used.
std::expected<fs::path, std::string> ensure_real_subdirectory(const fs::path& parent,
                                                              std::string_view name) {
  if (auto real = ensure_real_path(parent, true); !real) return std::unexpected(real.error());
  auto child = parent / name;
  if (!platform::entry_exists(child)) {
    if (auto made = platform::create_directories(child); !made) {
      return std::unexpected(made.error().message);
    }
  }
  if (auto real = ensure_real_path(child, true); !real) return std::unexpected(real.error());
  return child;
}

// The catalog lookup comes first, so an id outside the catalog never becomes a path component.
// After that come the engines folder, its `.downloads` folder and the package folder, each created
// if absent and each checked to be a real directory.
std::expected<fs::path, std::string> download_job_directory(const DownloadManager& manager,
                                                            std::string_view package_id) {
  if (!manager.catalog.find(package_id))
    return std::unexpected(std::string(kUnknownPackageMessage));
  const auto& engine_directory = manager.registry->engine_directory;
  if (!engine_directory) return std::unexpected(std::string(kNoEngineDirectoryMessage));
  // Every job record and every file of a download is written below this folder.
  if (auto held = manager.registry->data_directory.refuse_if_lost(*engine_directory); !held) {
    return std::unexpected(held.error());
  }
  if (!platform::create_directories(*engine_directory)) {
    return std::unexpected(std::string(kCreateEngineDirectoryMessage));
  }
  if (auto real = ensure_real_path(*engine_directory, true); !real) {
    return std::unexpected(real.error());
  }
  auto downloads = ensure_real_subdirectory(*engine_directory, registry::kDownloadsFolderName);
  if (!downloads) return std::unexpected(downloads.error());
  return ensure_real_subdirectory(*downloads, package_id);
}

// Writes the record to `job.next`, then renames it over `job.json`, so `job.json` holds either the
// previous record or the new one, never a partial write.
std::expected<void, std::string> save_download_job(const DownloadManager& manager, const Job& job) {
  auto folder = download_job_directory(manager, job.id);
  if (!folder) return std::unexpected(folder.error());
  const auto next = *folder / kJobNextFileName;
  // A `job.next` left by an interrupted save is removed first, since the write below makes a new
  // file. It must be a regular file before it is removed.
  if (platform::entry_exists(next)) {
    if (auto real = ensure_real_path(next, false); !real) return std::unexpected(real.error());
    if (auto removed = platform::remove_file(next); !removed) {
      return std::unexpected(removed.error().message);
    }
  }
  if (auto written = platform::write_new_file_synced(next, write_job_json(job)); !written) {
    return std::unexpected(written.error().message);
  }
  if (auto renamed = platform::rename_replace(next, *folder / kJobFileName); !renamed) {
    return std::unexpected(renamed.error().message);
  }
  // The hook runs only after the rename succeeds, so it sees each record once it is in place.
  if (manager.job_saved) manager.job_saved(job);
  return {};
}

std::optional<std::uint64_t> estimate_seconds(std::uint64_t total, std::uint64_t downloaded,
                                              double speed) {
  if (!(speed > 0)) return std::nullopt;
  const std::uint64_t left = downloaded > total ? 0 : total - downloaded;
  const double seconds = std::ceil(static_cast<double>(left) / speed);
  // 2^64 as a double; anything at or beyond it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  // A tiny positive speed can make the quotient infinite or at least 2^64. Such a value returns
  // the largest count, avoiding an out-of-range conversion.
  if (!(seconds < kLimit)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

// Takes `jobs_mutex` for the change and the save, so file writes follow the same order as the
// table's changes.
std::expected<void, std::string> update_download_job(DownloadManager& manager,
                                                     std::string_view package_id,
                                                     std::string_view phase,
                                                     std::string_view message,
                                                     std::optional<Progress> progress) {
  std::lock_guard lock(manager.jobs_mutex);
  return update_locked_download_job(manager, package_id, phase, message, progress);
}

// Fails with `kDownloadGoneMessage` when the job is not in the table. Progress replaces the byte
// count and speed and recomputes the estimate from the stored total.
std::expected<void, std::string> update_locked_download_job(DownloadManager& manager,
                                                            std::string_view package_id,
                                                            std::string_view phase,
                                                            std::string_view message,
                                                            std::optional<Progress> progress) {
  auto found = manager.jobs.find(std::string(package_id));
  if (found == manager.jobs.end()) return std::unexpected(std::string(kDownloadGoneMessage));
  Job& job = found->second;
  job.phase = phase;
  job.message = message;
  if (progress) {
    job.downloaded = progress->downloaded;
    job.speed = progress->speed;
    job.eta_seconds = estimate_seconds(job.total, job.downloaded, job.speed);
  }
  // Any phase other than downloading clears the rate and estimate, even when progress was given,
  // so a paused or ready record never shows a stale speed.
  if (job.phase != kPhaseDownloading) {
    job.speed = 0;
    job.eta_seconds.reset();
  }
  return save_download_job(manager, job);
}

// A job missing from the table counts as cancelled, so work for a removed job stops as well.
bool is_download_cancelled(const DownloadManager& manager, std::string_view package_id) {
  std::lock_guard lock(manager.jobs_mutex);
  auto found = manager.jobs.find(std::string(package_id));
  return found == manager.jobs.end() || found->second.cancelled;
}

// A stop outranks a cancel, so a job that is both shows the stop text.
std::optional<std::string> download_interruption(const DownloadManager& manager,
                                                 std::string_view package_id, bool stopping) {
  if (stopping) return std::string(kStoppedMessage);
  if (is_download_cancelled(manager, package_id)) return std::string(kCancelledMessage);
  return std::nullopt;
}

}  // namespace pellucor::downloads
