// The import folders, job records, the claim and the file helpers (see folders.hpp).
#include "import/folders.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "errors/failure.hpp"
#include "import/file_ops.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "text/ids.hpp"
#include "text/sha256.hpp"

namespace pellucor::import {

namespace fs = std::filesystem;

namespace {

// Twelve random bytes become the 24 hex digits after the dash in a job id.
constexpr std::uint64_t kIdRandomBytes = 12;
// A 13-digit millisecond time, a dash and 24 hex digits make 38 bytes, well inside this bound.
constexpr std::size_t kMaxIdBytes = 79;

// This matches the ".<id>.tmp" names of write_file_atomically. The length rule needs at least one
// character between the leading dot and ".tmp", so ".tmp" and "..tmp" do not match.
bool is_hidden_temporary(std::string_view name) {
  return name.size() > 5 && name.front() == '.' && name.ends_with(".tmp");
}

// Decimal digits, hex letters of either case and dashes cover every id that new_import_job_id
// makes. Anything else, such as "/" or "..", makes a record invalid.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// Removes what a crash can leave in a job folder: hidden temporary files of the atomic writer,
// and, when the folder holds no source any more, its record and the folder itself. Anything it
// does not know keeps the folder.
void remove_leftovers(const fs::path& dir, bool has_source) {
  // Every failure here is ignored: a folder that cannot be listed or cleaned is left for a later
  // claim.
  auto names = platform::list_directory(dir);
  if (!names) return;
  for (const auto& name : *names) {
    // Only regular files with the temporary pattern are removed, never links or folders.
    if (is_hidden_temporary(name) && platform::is_real_file(dir / name)) {
      (void)platform::remove_file(dir / name);
    }
  }
  // A folder that still holds its source is a job in progress, so its record and the folder must
  // stay.
  if (has_source) return;
  const fs::path record = dir / kJobRecordName;
  // The rmdir after this fails while any unknown entry remains, which keeps such a folder.
  if (platform::is_real_file(record)) (void)platform::remove_file(record);
  (void)remove_directory_synced(dir);
}

// The claim sorts these entries by mtime_ns and then by name.
struct ImportEntry {
  fs::path path;
  std::string name;
  std::uint64_t mtime_ns = 0;
};

}  // namespace

// The result looks like "No such file or directory (os error 2)".
Text io_error_text(const platform::OsError& error) {
  return error.message + " (os error " + std::to_string(error.code) + ")";
}

std::unexpected<Text> fail_os(const platform::OsError& error) {
  return std::unexpected(io_error_text(error));
}

// Invalid UTF-8 in the path is replaced, so the text stays valid for JSON and reports.
Text queue_path_text(const fs::path& path) {
  return Text(kQueuePathsMustBeReal) + json::replace_invalid_utf8(path.native());
}

std::expected<void, Text> ensure_real_path(const fs::path& path, bool directory) {
  // The status is taken without following links, so a link to a folder or file counts as not real.
  auto status = platform::status_no_follow(path);
  if (!status) return fail_os(status.error());
  const auto wanted = directory ? platform::EntryKind::directory : platform::EntryKind::regular;
  if (status->kind != wanted) return std::unexpected(queue_path_text(path));
  return {};
}

std::expected<void, Text> check_queue_folders(const QueueFolders& folders) {
  // Before any claim or finish: a job must not be taken from, or its source and report moved
  // into, the folders of a data directory that another service may hold by now.
  if (auto held = folders.data_directory.refuse_if_lost(folders.root); !held) {
    return std::unexpected(held.error());
  }
  // The root is checked before its children, so a replaced root fails before the folders inside it
  // are named.
  for (const fs::path* dir : {&folders.root, &folders.import_dir, &folders.reports_dir,
                              &folders.processing_dir, &folders.failed_dir}) {
    if (auto real = ensure_real_path(*dir, true); !real) return real;
  }
  return {};
}

std::expected<fs::path, Text> ensure_real_subdirectory(const fs::path& parent,
                                                       std::string_view name) {
  if (auto real = ensure_real_path(parent, true); !real) return std::unexpected(real.error());
  // The name is joined as one component; callers pass ids that valid_id accepts, or fixed names.
  fs::path child = parent / std::string(name);
  if (!platform::exists_following(child)) {
    if (auto made = make_directory_synced(child); !made) return fail_os(made.error());
  }
  // This check runs again after creation, because an entry that already existed may be a file or a
  // link.
  if (auto real = ensure_real_path(child, true); !real) return std::unexpected(real.error());
  return child;
}

std::expected<std::string, Text> read_file_limited(const fs::path& path, std::uint64_t limit) {
  // The path is checked before opening, and read_regular_file_limited checks again on the
  // descriptor, so a swap in between is still caught.
  if (auto real = ensure_real_path(path, false); !real) return std::unexpected(real.error());
  auto bytes = read_regular_file_limited(path, limit);
  if (bytes) return std::move(*bytes);
  // Each read failure becomes its own text: too large, not a real file, or the OS error.
  switch (bytes.error().kind) {
    case ReadFailure::too_large:
      return errors::fail(kInputTooLarge);
    case ReadFailure::not_regular:
      return std::unexpected(queue_path_text(path));
    case ReadFailure::os:
      break;
  }
  return fail_os(bytes.error().error);
}

std::expected<void, Text> write_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  // A bare file name has no folder for the temporary file, so it is refused.
  if (parent.empty()) return errors::fail(kMissingReportDirectory);
  if (auto real = ensure_real_path(parent, true); !real) return real;
  // An existing target must itself be a regular file; a link or folder there is refused rather
  // than replaced.
  if (platform::exists_following(path)) {
    if (auto real = ensure_real_path(path, false); !real) return real;
  }
  // A fresh job id gives the temporary file a name that is unique in practice. Its format keeps it
  // inside the pattern that remove_leftovers cleans.
  const auto temp_id = new_import_job_id();
  if (!temp_id) return std::unexpected(temp_id.error());
  std::string temp_name = ".";
  temp_name.append(*temp_id).append(".tmp");
  const fs::path temp = parent / temp_name;
  // EEXIST means the name already belonged to another file, so that file is kept.
  if (auto written = platform::write_new_file_synced(temp, bytes); !written) {
    // A file that the writer created stays behind on failure; ours is removed.
    if (written.error().code != EEXIST) (void)platform::remove_file(temp);
    return fail_os(written.error());
  }
  // Readers see either the old whole file or the new one, never a partial write.
  if (auto moved = platform::rename_replace(temp, path); !moved) {
    (void)platform::remove_file(temp);
    return fail_os(moved.error());
  }
  return {};
}

// The keys are written in the order of kKeys in read_job_record. job_dir and claimed_state are not
// stored.
std::string serialize_job_record(const Job& job) {
  json::JsonWriter out;
  out.begin_object();
  out.key("id").string(job.id);
  out.key("filename").string(job.filename);
  out.key("kind").string(job_kind_text(job.kind));
  out.key("started").unsigned_integer(job.started);
  out.key("hash").string(job.hash);
  out.end_object();
  return out.take();
}

std::optional<Job> read_job_record(std::string_view text, std::string_view folder_name) {
  auto value = json::read_json(text);
  if (!value) return std::nullopt;
  // Both an object with these five keys and a five-element array in the same order are accepted.
  const nlohmann::json* members[5] = {};
  static constexpr std::string_view kKeys[5] = {"id", "filename", "kind", "started", "hash"};
  if (value->is_array()) {
    if (value->size() != 5) return std::nullopt;
    for (std::size_t i = 0; i < 5; ++i) members[i] = &(*value)[i];
  } else if (value->is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      const auto found = value->find(std::string(kKeys[i]));
      if (found == value->end()) return std::nullopt;
      members[i] = &*found;
    }
  } else {
    return std::nullopt;
  }
  for (int i : {0, 1, 2, 4}) {
    if (!members[i]->is_string()) return std::nullopt;
  }
  Job job;
  // A non-negative integer is accepted whether the parser stored it as unsigned or as signed; a
  // negative number, float or string is invalid.
  if (members[3]->is_number_unsigned()) {
    job.started = members[3]->get<std::uint64_t>();
  } else if (members[3]->is_number_integer() && members[3]->get<std::int64_t>() >= 0) {
    job.started = static_cast<std::uint64_t>(members[3]->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  job.id = members[0]->get<std::string>();
  job.filename = members[1]->get<std::string>();
  const auto kind = job_kind_from_text(members[2]->get<std::string>());
  if (!kind) return std::nullopt;
  job.kind = *kind;
  job.hash = members[4]->get<std::string>();
  // The id must also be the folder's own name, so a record copied into another job folder is
  // rejected. job_dir stays empty for the caller to set.
  if (!valid_id(job.id) || job.id != folder_name) return std::nullopt;
  return job;
}

std::expected<void, Text> write_import_job_record(const Job& job) {
  return write_file_atomically(job.job_dir / kJobRecordName, serialize_job_record(job));
}

std::string_view job_kind_text(JobKind kind) {
  switch (kind) {
    case JobKind::pgn:
      return "pgn";
    case JobKind::zip:
      return "zip";
    case JobKind::sevenz:
      return "7z";
  }
  // This is reached only for a value outside the enumerators.
  return "pgn";
}

// The match is case-sensitive: "PGN" gives nothing here, and importable_kind lower-cases first.
std::optional<JobKind> job_kind_from_text(std::string_view text) {
  for (const JobKind kind : {JobKind::pgn, JobKind::zip, JobKind::sevenz}) {
    if (job_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

// For example, kind sevenz gives "<job_dir>/source.7z".
fs::path job_source_path(const Job& job) {
  std::string name = "source.";
  name.append(job_kind_text(job.kind));
  return job.job_dir / name;
}

std::optional<JobKind> importable_kind(std::string_view name) {
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A name without a dot, or with only a leading dot such as ".pgn", has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  // Only ASCII capitals are lowered, after the UTF-8 check. For example, "games.PGN" gives "pgn",
  // and "a.tar.7Z" gives "7z".
  if (!json::is_valid_utf8(extension)) return std::nullopt;
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return job_kind_from_text(extension);
}

bool is_importable_file(std::string_view name) { return importable_kind(name).has_value(); }

std::uint64_t unix_time_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // Clock values before the epoch are clamped to 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::expected<std::string, Text> new_import_job_id() {
  auto random = text::random_hex(kIdRandomBytes);
  if (!random) return fail_os(random.error());
  // The time comes first, so ids made by one clock in the same digit count sort by creation.
  return std::to_string(unix_time_ms()) + "-" + *random;
}

// Links are followed; callers check with ensure_real_path beforehand.
std::expected<FileState, Text> file_state(const fs::path& path) {
  auto stamp = stamp_follow(path);
  if (!stamp) return fail_os(stamp.error());
  return FileState{stamp->size, stamp->mtime_ns};
}

namespace {

using Claim = std::expected<std::optional<Job>, Text>;

// A job that a stop or a crash left in ".processing", the first in name order, taken up again.
// Folders without a record or without a source are what a crash left of a finished job.
Claim resume_interrupted_job(const QueueFolders& folders) {
  auto processing = platform::list_directory(folders.processing_dir);
  if (!processing) return fail_os(processing.error());
  // Sorting makes the resumed folder the first in byte order of the names.
  std::sort(processing->begin(), processing->end());
  for (const auto& name : *processing) {
    const fs::path dir = folders.processing_dir / name;
    // Any entry of ".processing" that is not a real folder stops the whole claim with an error.
    if (auto real = ensure_real_path(dir, true); !real) return std::unexpected(real.error());
    const fs::path record_path = dir / kJobRecordName;
    // A folder without a record was left by a crash before the record was written, or after a
    // finished job, so it is cleaned and skipped.
    if (!platform::exists_following(record_path)) {
      remove_leftovers(dir, false);
      continue;
    }
    auto text = read_file_limited(record_path, kJobRecordLimit);
    if (!text) return std::unexpected(text.error());
    auto job = read_job_record(*text, name);
    // The source stays in place with this error, so every later claim fails the same way until
    // someone deals with the folder.
    if (!job) return errors::fail(kInvalidRecoveryRecord);
    job->job_dir = dir;
    const fs::path source = job_source_path(*job);
    if (!platform::exists_following(source)) {
      remove_leftovers(dir, false);
      continue;
    }
    if (auto real = ensure_real_path(source, false); !real) return std::unexpected(real.error());
    // The claimed state is read again from the source as it is now, because the state taken at the
    // first claim is not stored.
    auto state = file_state(source);
    if (!state) return std::unexpected(state.error());
    job->claimed_state = *state;
    // Only temporary files are removed here; the record and the source stay.
    remove_leftovers(dir, true);
    return std::optional<Job>(std::move(*job));
  }
  return std::optional<Job>();
}

// The files of "Import" that may be imported, oldest first (by name for equal times).
std::expected<std::vector<ImportEntry>, Text> importable_entries(const QueueFolders& folders) {
  auto listed = platform::list_directory(folders.import_dir);
  if (!listed) return fail_os(listed.error());
  std::vector<ImportEntry> entries;
  for (const auto& name : *listed) {
    if (!is_importable_file(name)) continue;
    const fs::path path = folders.import_dir / name;
    auto stamp = stamp_no_follow(path);
    // An entry that vanished since the listing is skipped. Links stay in the list and make the
    // claim fail later in ensure_real_path.
    if (!stamp) continue;
    entries.push_back(ImportEntry{path, name, stamp->mtime_ns});
  }
  std::sort(entries.begin(), entries.end(), [](const ImportEntry& a, const ImportEntry& b) {
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
    return a.name < b.name;
  });
  return entries;
}

// Records this scan's sight of `path` in `state`: the scans in a row before it that found the
// same state (0 at the first sight and after every change).
std::uint32_t note_unchanged_scans(QueueFolders& folders, const fs::path& path,
                                   const FileState& state) {
  // For example, the first sight gives 0, the next scan with the same state gives 1, and any
  // change in size or time resets the count to 0.
  const auto previous = folders.observations.find(path);
  const std::uint32_t unchanged =
      previous != folders.observations.end() && previous->second.state == state
          ? previous->second.unchanged_scans + 1
          : 0;
  folders.observations[path] = Observation{state, unchanged};
  return unchanged;
}

// Moves a stable file into a new job folder, whose record is written first.
Claim claim_file(QueueFolders& folders, const ImportEntry& entry, const FileState& state) {
  Job job;
  auto id = new_import_job_id();
  if (!id) return std::unexpected(id.error());
  job.id = std::move(*id);
  auto dir = ensure_real_subdirectory(folders.processing_dir, job.id);
  if (!dir) return std::unexpected(dir.error());
  // importable_entries let in only names with an importable kind, so this has a value.
  job.kind = *importable_kind(entry.name);
  job.filename = json::replace_invalid_utf8(entry.name);
  job.started = unix_time_ms();
  job.job_dir = *dir;
  job.claimed_state = state;
  // The record is written before the source moves in. A crash between the two leaves a folder
  // without a source, which the next claim removes.
  if (auto written = write_import_job_record(job); !written) {
    (void)remove_directory_synced(*dir);
    return std::unexpected(written.error());
  }
  // The observation is dropped before the move, so a file that stays after a failed move is
  // counted from zero again.
  folders.observations.erase(entry.path);
  // The move never replaces an entry and moves only the name, so the claimed file keeps its inode
  // and times.
  if (auto moved = platform::rename_no_replace(entry.path, job_source_path(job)); !moved) {
    (void)platform::remove_file(*dir / kJobRecordName);
    (void)remove_directory_synced(*dir);
    return std::unexpected(Text(kFileMayStillBeCopying) + io_error_text(moved.error()));
  }
  (void)make_private_file(job_source_path(job));
  return std::optional<Job>(std::move(job));
}

}  // namespace

std::expected<std::optional<Job>, Text> claim_next_import_job(QueueFolders& folders,
                                                              const WriterProbe& writer_probe) {
  // The data directory and the folders are checked before anything is read or moved.
  if (auto checked = check_queue_folders(folders); !checked)
    return std::unexpected(checked.error());
  // An error or a resumed job ends the claim; new files wait until ".processing" holds no recovery
  // folder.
  if (auto resumed = resume_interrupted_job(folders); !resumed || *resumed) return resumed;

  auto entries = importable_entries(folders);
  if (!entries) return std::unexpected(entries.error());
  // Observations of paths that no longer exist are dropped, so the map does not grow with files
  // that were removed.
  std::erase_if(folders.observations,
                [](const auto& item) { return !platform::exists_following(item.first); });
  for (const auto& entry : *entries) {
    if (auto real = ensure_real_path(entry.path, false); !real) {
      return std::unexpected(real.error());
    }
    auto state = file_state(entry.path);
    if (!state) return std::unexpected(state.error());
    const std::uint32_t unchanged = note_unchanged_scans(folders, entry.path, *state);
    // A file seen for the first time or changed since the last scan waits for the next scan.
    if (unchanged == 0) continue;

    // Linux lets a file that is still being written be renamed; a writer that still holds it
    // open shows in the read lease it keeps us from taking. A file that cannot even be opened is
    // claimed all the same: its job cannot read it either and says why in its report, instead of
    // leaving it in "Import" unexplained.
    auto writer = writer_probe(entry.path);
    // A file that a writer still holds resets its count and ends this claim with an error, so
    // later files are not looked at in this scan.
    if (writer && *writer == WriterCheck::writer) {
      folders.observations.erase(entry.path);
      return std::unexpected(Text(kFileMayStillBeCopying) +
                             io_error_text(platform::os_error(EAGAIN)));
    }
    // For example, when the probe cannot tell, counts 1 to 14 skip to the next file and 15 claims
    // it. A probe error is claimed at once.
    if (writer && *writer == WriterCheck::unknown && unchanged < kUnchangedScansWithoutWriterTest) {
      continue;
    }
    // Each call claims at most one file, the oldest that passed the tests.
    return claim_file(folders, entry, *state);
  }
  return std::optional<Job>();
}

// A source larger than kSourceLimit fails with kInputTooLarge instead of being hashed.
std::expected<std::string, Text> hash_claimed_source(const fs::path& path) {
  auto bytes = read_file_limited(path, kSourceLimit);
  if (!bytes) return std::unexpected(bytes.error());
  return text::sha256_hex(*bytes);
}

}  // namespace pellucor::import
