// The import folders of the data directory ("Import", "Reports", ".processing", "Failed", named in
// host/data_directory.hpp), the
// import job and its recovery record `job.json`, the claim of the next job, and the small file
// helpers every import step uses. Failures are plain English texts.
//
// A job folder `.processing/<id>` goes through: created (0700), holding `job.json`, holding
// `job.json` and `source.<kind>` (claimed). A folder with both is a recovery folder and is
// resumed before any new file. Leftovers of a crash between these steps, or after a finished
// job removed its source, hold no source: the next claim removes them (only `job.json` and
// hidden `.*.tmp` files; anything else keeps the folder as it is).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/data_directory.hpp"
#include "import/file_ops.hpp"
#include "platform/error.hpp"

namespace pellucor::import {

inline constexpr std::string_view kJobRecordName = "job.json";

inline constexpr std::uint64_t kJobRecordLimit = 16'384;
inline constexpr std::uint64_t kSourceLimit = 67'108'864;

// A file is claimed once a scan finds it as the scan before did. When the writer test cannot
// tell whether another program still writes it, the file must stay unchanged over this many
// scans in a row instead (at least 30 s at the queue's two-second poll): a copy that pauses for
// a few seconds, as a slow network copy does, is not taken in the pause.
inline constexpr std::uint32_t kUnchangedScansWithoutWriterTest = 15;

inline constexpr std::string_view kQueuePathsMustBeReal = host::kQueuePathNotReal;
inline constexpr std::string_view kInputTooLarge = "Input exceeds the supported size limit";
inline constexpr std::string_view kMissingReportDirectory = "Missing report directory";
inline constexpr std::string_view kInvalidRecoveryRecord =
    "Invalid import recovery record; source retained";
inline constexpr std::string_view kFileMayStillBeCopying = "File may still be copying: ";
inline constexpr std::string_view kFailedToWriteWholeBuffer = "failed to write whole buffer";

using Text = std::string;

// A file's size and last-write time; a file whose state is equal is taken as unchanged.
struct FileState {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

struct Observation {
  FileState state;
  // Scans in a row since the first sight that found the same state.
  std::uint32_t unchanged_scans = 0;
};

struct QueueFolders {
  // The data directory as the service locked it: the folders are reached by path, and once the
  // data directory is no longer the locked one they name another directory, or nothing.
  host::DataDirectoryIdentity data_directory;
  std::filesystem::path root;
  std::filesystem::path import_dir;
  std::filesystem::path reports_dir;
  std::filesystem::path processing_dir;
  std::filesystem::path failed_dir;
  std::map<std::filesystem::path, Observation> observations;
};

// What a claimed source is, by its extension; its text ("pgn", "zip", "7z") is written only into
// `job.json` and the source's name.
enum class JobKind : std::uint8_t { pgn, zip, sevenz };

// "pgn", "zip" or "7z".
[[nodiscard]] std::string_view job_kind_text(JobKind kind);
// The kind a text names, compared exactly; nothing for any other text.
[[nodiscard]] std::optional<JobKind> job_kind_from_text(std::string_view text);

struct Job {
  std::string id;
  std::string filename;
  JobKind kind = JobKind::pgn;
  std::uint64_t started = 0;
  std::string hash;  // lower-case hex SHA-256, empty until recorded
  std::filesystem::path job_dir;
  // The source's state when it was claimed (or taken up again after a restart): the source is
  // removed at the end only while it still has it. Not stored in `job.json`.
  FileState claimed_state;
};

// "<system message> (os error N)".
[[nodiscard]] Text io_error_text(const platform::OsError& error);
// `return fail_os(error);` from a function whose error is a Text.
[[nodiscard]] std::unexpected<Text> fail_os(const platform::OsError& error);
// "Queue paths must be real files/directories: <path>".
[[nodiscard]] Text queue_path_text(const std::filesystem::path& path);

// The path itself (no link followed) is a regular file, or a directory when `directory`.
[[nodiscard]] std::expected<void, Text> ensure_real_path(const std::filesystem::path& path,
                                                         bool directory);
// The data directory is still the one the service locked (else `host::kDataDirectoryGone`), and
// every folder of the queue is a real folder.
[[nodiscard]] std::expected<void, Text> check_queue_folders(const QueueFolders& folders);
// The child folder, created (0700) when missing; it must be a real folder.
[[nodiscard]] std::expected<std::filesystem::path, Text> ensure_real_subdirectory(
    const std::filesystem::path& parent, std::string_view name);
// The whole regular file, at most `limit` bytes.
[[nodiscard]] std::expected<std::string, Text> read_file_limited(const std::filesystem::path& path,
                                                                 std::uint64_t limit);
// Through ".<id>.tmp" in the same folder (0600, flushed), then moved over the target.
[[nodiscard]] std::expected<void, Text> write_file_atomically(const std::filesystem::path& path,
                                                              std::string_view bytes);

[[nodiscard]] std::string serialize_job_record(const Job& job);
// The record of `job.json` in the folder named `folder_name`, or nothing when invalid.
[[nodiscard]] std::optional<Job> read_job_record(std::string_view text,
                                                 std::string_view folder_name);
[[nodiscard]] std::expected<void, Text> write_import_job_record(const Job& job);
[[nodiscard]] std::filesystem::path job_source_path(const Job& job);

// The kind of a file name's importable extension ("7z", "pgn", "zip" in any letter case), or
// nothing.
[[nodiscard]] std::optional<JobKind> importable_kind(std::string_view name);
[[nodiscard]] bool is_importable_file(std::string_view name);

// Milliseconds since the Unix epoch; 0 before 1970.
[[nodiscard]] std::uint64_t unix_time_ms();
// "<unix_time_ms>-<24 lower-case hex digits>"; the generator's failure text when it fails.
[[nodiscard]] std::expected<std::string, Text> new_import_job_id();

// The state of a file as the claim and the finish compare it (links followed).
[[nodiscard]] std::expected<FileState, Text> file_state(const std::filesystem::path& path);

// The next job: a recovery folder of ".processing" first (in name order), else the oldest file
// of "Import" that was stable over two scans (over `kUnchangedScansWithoutWriterTest` scans
// when `writer_probe` cannot tell whether the file is still being written). Nothing when there
// is no work.
[[nodiscard]] std::expected<std::optional<Job>, Text> claim_next_import_job(
    QueueFolders& folders, const WriterProbe& writer_probe = has_open_writer);

// The claimed source read whole (at most 64 MiB) and hashed.
[[nodiscard]] std::expected<std::string, Text> hash_claimed_source(
    const std::filesystem::path& path);

}  // namespace pellucor::import
