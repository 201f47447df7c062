// Install mode of the update helper: verification, hand-over from the stopping service, the
// folder swap and its rollback.
#include "update_helper/install_mode.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "archive/sqlite.hpp"
#include "errors/failure.hpp"
#include "host/command_line.hpp"
#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "json/json.hpp"
#include "platform/fd.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "text/ids.hpp"
#include "text/unicode.hpp"
#include "update_helper/check_mode.hpp"
#include "update_helper/json_members.hpp"
#include "update_helper/release_manifest.hpp"
#include "update_helper/release_package.hpp"
#include "updates/helper_interface.hpp"
#include "updates/work_folder.hpp"

namespace pellucor::update_helper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// This bounds each archive backup or restore run of the server program.
constexpr std::chrono::milliseconds kCommandWait{120'000};
// This bounds each single healthcheck run of the new server.
constexpr std::chrono::milliseconds kHealthCheckWait{10'000};
// This is the pause between attempts on the data-directory lock while waiting for the old service.
constexpr std::chrono::milliseconds kLockPoll{100};

// The random part of a work name; the generator's failure text when it fails, never an empty
// part (two names without one would collide).
std::expected<std::string, std::string> random_name_part() {
  // text::kIdBytes random bytes become the hex text used in recovery, stage and restore names.
  auto random = text::random_hex(text::kIdBytes);
  if (!random) return std::unexpected(random.error().message);
  return std::move(*random);
}

// If the path cannot be made absolute, it is only normalised as given.
fs::path absolute_normal(const fs::path& path) {
  std::error_code error;
  auto out = fs::absolute(path, error);
  if (error) out = path;
  // lexically_normal resolves "." and ".." by text alone, so "/srv/x/../app" becomes "/srv/app"
  // without looking at the disk.
  out = out.lexically_normal();
  // "a/b/" and "a/b" name the same folder.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) {
    out = out.parent_path();
  }
  return out;
}

// Path comparisons ignore letter case, so "/Srv/App" and "/srv/app" count as the same folder.
std::string folded(const fs::path& path) { return text::unicode_lower(path.generic_string()); }

bool same_or_inside(const fs::path& inner, const fs::path& outer) {
  const auto a = folded(inner);
  const auto b = folded(outer);
  // The prefix must end at a separator, so "/srv/app2" is not inside "/srv/app". An outer path
  // ending in '/', such as the root, contains everything below it.
  return a == b ||
         (a.size() > b.size() && a.starts_with(b) && (b.ends_with('/') || a[b.size()] == '/'));
}

// The work folder is where the helper and the verified release live: a link, another user's
// folder or one others may write to could put a different program in their place.
std::expected<void, std::string> check_work_folder(const fs::path& work) {
  // The status is read without following links, so a link is seen as a link and not as its target.
  auto status = platform::status_no_follow(work);
  if (!status) return std::unexpected(status.error().message);
  if (status->kind == platform::EntryKind::symlink) return errors::fail(kFolderLinks);
  // Any group or other permission bit fails the check: 0700 passes, while 0750 or 0701 do not.
  if (status->kind != platform::EntryKind::directory || status->owner != ::geteuid() ||
      (status->mode & 077) != 0) {
    return errors::fail(kWorkFolderNotPrivate);
  }
  return {};
}

// Waits for the old service: first its process (through a pidfd, so a reused pid is never
// mistaken for it), then its data-directory lock, which it holds to its very end.
std::expected<void, std::string> wait_for_old_service(std::int64_t pid, const fs::path& data) {
  // One deadline, kStopWait from now, covers both the process wait and the lock wait. remaining()
  // clamps at zero so the poll timeout is never negative.
  const auto deadline = Clock::now() + kStopWait;
  const auto remaining = [&] {
    return std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  };
  // A process that is already gone (ESRCH), or no pidfd at all, leaves the lock alone to tell
  // when the service has let go of the data.
  if (pid > 0 && pid != ::getpid()) {
    platform::UniqueFd process(
        static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (process) {
      // A pidfd becomes readable (POLLIN) when its process ends.
      pollfd watch{process.get(), POLLIN, 0};
      while (true) {
        // An EINTR retry recomputes the timeout from the shared deadline, so interruptions do not
        // extend the wait.
        const int ready = ::poll(&watch, 1, static_cast<int>(remaining()));
        if (ready > 0) break;
        if (ready == 0) return errors::fail(kDidNotStop);
        if (errno != EINTR) return std::unexpected(platform::last_os_error().message);
      }
    }
  }
  const auto lock_path = data / host::kLockFileName;
  while (true) {
    auto lock = platform::FileLock::acquire(lock_path);
    if (lock) return {};
    // Only "lock in use" is retried; any other lock error ends the wait at once.
    if (!lock.error().in_use) return std::unexpected(lock.error().error.message);
    // Polls every 100 ms until the deadline, then fails with kDidNotStop.
    if (remaining() == 0) return errors::fail(kDidNotStop);
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Runs one of our own programs with its output discarded; its exit code, -1 when it had to be
// stopped or ended by a signal.
std::expected<int, std::string> run_program(const fs::path& program,
                                            std::initializer_list<std::string_view> args,
                                            std::chrono::milliseconds timeout) {
  platform::SpawnRequest request;
  request.program = program;
  request.args.assign(args.begin(), args.end());
  // The child runs in its own program's folder with standard streams discarded.
  request.working_directory = program.parent_path();
  request.null_stdio = true;
  auto child = platform::spawn_child(request);
  if (!child) return std::unexpected(child.error().message);
  auto ended = child->wait_for_exit(timeout);
  if (!ended) return std::unexpected(ended.error().message);
  // On timeout the child is killed and reaped so no stray process remains. An exit without a code,
  // such as by signal, also gives -1.
  if (!*ended) {
    child->kill_and_reap();
    return -1;
  }
  return child->exit_code().value_or(-1);
}

std::expected<platform::ChildProcess, std::string> start_ostrabine(
    const fs::path& folder, const InstallRequest& request, const std::optional<fs::path>& pending) {
  // Only the two executables of a release are ever started, whatever else the request says.
  if (request.executable != host::kServerExecutable &&
      request.executable != host::kWindowedExecutable) {
    return errors::fail(kInvalidRestartExecutable);
  }
  platform::SpawnRequest spawn;
  // The executable is looked up in the given folder, either the release being installed or the old
  // one.
  spawn.program = folder / request.executable;
  spawn.args = request.args;
  // When a pending marker is given, its option and path are appended after the request's own
  // arguments.
  if (pending) {
    spawn.args.emplace_back(host::kUpdatePendingOption);
    spawn.args.push_back(pending->string());
  }
  spawn.working_directory = folder;
  // The child is started detached; callers release() it to leave it running or kill_and_reap() it.
  spawn.detached = true;
  auto child = platform::spawn_child(spawn);
  if (!child) return std::unexpected(child.error().message);
  return std::move(*child);
}

// A child counts as running while try_reap finds nothing to reap.
bool still_running(platform::ChildProcess& process) { return !process.try_reap(); }

bool test_ready(const fs::path& executable, const std::string& address,
                platform::ChildProcess& process) {
  // Each attempt first requires the process to be alive, then runs the new server's healthcheck
  // against the request's address. Success needs exit 0, a live process, and a process still alive
  // one second later. A failed attempt waits 500 ms; after kReadyAttempts failures the start
  // counts as failed.
  for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
    if (!still_running(process)) return false;
    auto code = run_program(
        executable, {host::command_word(host::Command::healthcheck), host::kAddressOption, address},
        kHealthCheckWait);
    if (code && *code == 0 && still_running(process)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1'000));
      return still_running(process);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

std::expected<void, std::string> copy_new_private(const fs::path& from, const fs::path& to) {
  // The whole file is read into memory and written as a new synced file.
  auto bytes = platform::read_file(from);
  if (!bytes) return std::unexpected(bytes.error().message);
  if (auto written = platform::write_new_file_synced(to, *bytes); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

// Puts a saved file back in place through a new file and a rename, so a crash leaves either the
// old or the restored bytes, never a mix.
std::expected<void, std::string> copy_back(const fs::path& from, const fs::path& to) {
  const auto random = random_name_part();
  if (!random) return std::unexpected(random.error());
  // The temporary file sits beside the target so the rename stays on one file system, and its
  // random name keeps it clear of other files.
  const auto temporary = to.parent_path() / (".update-restore-" + *random);
  if (auto copied = copy_new_private(from, temporary); !copied) return copied;
  if (auto renamed = platform::rename_replace(temporary, to); !renamed) {
    (void)platform::remove_file(temporary);
    return std::unexpected(renamed.error().message);
  }
  return {};
}

// This holds the recovery folder, the original locations of the config and owner token, and the
// archive path only when the config names an archive.
struct SavedData {
  fs::path recovery;
  fs::path config;
  fs::path credential;
  std::optional<fs::path> archive;
};

std::expected<SavedData, std::string> save_data(const InstallRequest& request, const fs::path& data,
                                                const fs::path& install) {
  SavedData saved;
  const auto random = random_name_part();
  if (!random) return std::unexpected(random.error());
  saved.recovery = data / (std::string(kRecoveryFolderPrefix) + *random);
  // chmod sets 0700 exactly, whatever the umask did to mkdir's mode.
  if (::mkdir(saved.recovery.c_str(), 0700) != 0 || ::chmod(saved.recovery.c_str(), 0700) != 0) {
    return std::unexpected(platform::last_os_error().message);
  }
  saved.config = absolute_normal(request.config);
  if (auto copied = copy_new_private(saved.config, saved.recovery / host::kConfigFileName);
      !copied) {
    return std::unexpected(copied.error());
  }
  // The saved copy is parsed rather than the original, so the token and archive paths come from
  // the same bytes that were saved.
  auto text = platform::read_file(saved.recovery / host::kConfigFileName);
  if (!text) return std::unexpected(text.error().message);
  auto config = host::parse_config(*text);
  if (!config) return std::unexpected(config.error());
  // An empty token_file falls back to the default owner-token name. Relative names resolve against
  // the data folder.
  const fs::path token_file = config->token_file.empty() ? fs::path(host::kOwnerTokenFileName)
                                                         : fs::path(config->token_file);
  saved.credential = resolve_data_path(data, token_file);
  if (auto copied = copy_new_private(saved.credential, saved.recovery / host::kOwnerTokenFileName);
      !copied) {
    return std::unexpected(copied.error());
  }
  if (config->archive) {
    saved.archive = resolve_data_path(data, *config->archive);
    // The backup runs with the server program still in `install`, the old release, since the
    // switch has not happened yet. A non-zero exit or a failed run ends with kSnapshotFailed.
    auto code = run_program(install / host::kServerExecutable,
                            {host::command_word(host::Command::archive_backup), host::kConfigOption,
                             saved.config.string(), host::kOutputOption,
                             (saved.recovery / host::kArchiveDatabaseName).string()},
                            kCommandWait);
    if (!code || *code != 0) return errors::fail(kSnapshotFailed);
  }
  return saved;
}

std::expected<void, std::string> restore_data(const SavedData& saved, const fs::path& install) {
  // The config and token are restored before the archive, each by copy and rename.
  if (auto restored = copy_back(saved.recovery / host::kConfigFileName, saved.config); !restored) {
    return restored;
  }
  if (auto restored = copy_back(saved.recovery / host::kOwnerTokenFileName, saved.credential);
      !restored) {
    return restored;
  }
  if (!saved.archive) return {};
  // Each archive failure message carries the recovery folder's path, so the saved copies can still
  // be found.
  const auto recovery_failed = [&] {
    return std::unexpected(std::string(kArchiveRecoveryFailedPrefix) + saved.recovery.string());
  };
  const auto failed = saved.recovery / kFailedDatabaseFolder;
  // An existing failed-database folder is accepted, so earlier moved files do not block this step.
  if (::mkdir(failed.c_str(), 0700) != 0 && errno != EEXIST) return recovery_failed();
  // The log and its index belong to the database: they are moved with it.
  for (const std::string_view suffix :
       {std::string_view(), archive::kWalSuffix, archive::kShmSuffix}) {
    fs::path file = *saved.archive;
    file += suffix;
    if (!platform::entry_exists(file)) continue;
    if (!platform::rename_no_replace(file, failed / file.filename())) return recovery_failed();
  }
  // switch_release calls this after moving the previous release back, so `install` again holds the
  // old server program that runs the restore.
  auto code = run_program(install / host::kServerExecutable,
                          {host::command_word(host::Command::archive_restore), host::kConfigOption,
                           saved.config.string(), host::kInputOption,
                           (saved.recovery / host::kArchiveDatabaseName).string()},
                          kCommandWait);
  if (!code || *code != 0) return recovery_failed();
  return {};
}

// Moves the old application away, puts the staged one in its place and starts it; any failure
// of the start puts everything back.
std::expected<void, std::string> switch_release(
    const fs::path& install, const fs::path& stage, const fs::path& previous,
    const std::function<std::expected<void, std::string>()>& start,
    const std::function<std::expected<void, std::string>()>& restore) {
  // The order is: old release to `previous`, staged release to `install`, then start. A failure
  // here has moved nothing yet.
  if (auto moved = platform::rename_no_replace(install, previous); !moved) {
    return std::unexpected(moved.error().message);
  }
  std::expected<void, std::string> started;
  if (auto moved = platform::rename_no_replace(stage, install); !moved) {
    started = std::unexpected(moved.error().message);
  } else {
    started = start();
  }
  if (started) return {};
  // `install` exists only if the staged release was moved in. It is kept beside the stage with
  // kFailedSuffix rather than deleted.
  if (platform::entry_exists(install)) {
    if (auto kept =
            platform::rename_no_replace(install, stage.string() + std::string(kFailedSuffix));
        !kept) {
      return std::unexpected(kept.error().message);
    }
  }
  // The old release must be back in `install` before restore runs, because restore uses its server
  // program.
  if (auto back = platform::rename_no_replace(previous, install); !back) {
    return std::unexpected(back.error().message);
  }
  if (auto restored = restore(); !restored) return restored;
  // After a full rollback the start's own error is returned.
  return started;
}

}  // namespace

fs::path resolve_data_path(const fs::path& data, const fs::path& value) {
  // An absolute value is kept, while a relative one is taken under the data folder. With data
  // "/var/lib/p", "token" becomes "/var/lib/p/token" and "../t" becomes "/var/lib/t".
  if (value.is_absolute()) return absolute_normal(value);
  return absolute_normal(data / value);
}

std::expected<InstallRequest, std::string> parse_install_request(std::string_view text) {
  auto value = json::read_json(text);
  if (!value || !value->is_object()) return errors::fail(kInvalidRequest);
  const auto& object = *value;
  InstallRequest request;
  const auto address = string_member(object, updates::kRequestAddress);
  const auto certificate = string_member(object, updates::kRequestCertificate);
  const auto config = string_member(object, updates::kRequestConfig);
  const auto data = string_member(object, updates::kRequestData);
  const auto install = string_member(object, updates::kRequestInstall);
  const auto public_key = string_member(object, updates::kRequestPublicKey);
  const auto trust_mode = string_member(object, updates::kRequestTrustMode);
  const auto args = object.find(updates::kRequestArguments);
  const auto pid = object.find(updates::kRequestPid);
  // Every string member must be present, and `pid` must be an integer. Only config, data and
  // install must also be non-empty (checked below).
  if (!address || !certificate || !config || !data || !install || !public_key || !trust_mode ||
      args == object.end() || !args->is_array() || pid == object.end() ||
      !pid->is_number_integer()) {
    return errors::fail(kInvalidRequest);
  }
  for (const auto& argument : *args) {
    // A single non-string argument rejects the whole request.
    if (!argument.is_string()) return errors::fail(kInvalidRequest);
    request.args.push_back(argument.get<std::string>());
  }
  // `executable` is checked where it is used, so a wrong one still lets the rollback run.
  request.executable = string_member(object, updates::kRequestExecutable).value_or("");
  request.address = *address;
  request.certificate = *certificate;
  request.config = *config;
  request.data = *data;
  request.install = *install;
  request.pid = pid->get<std::int64_t>();
  request.public_key = *public_key;
  request.trust_mode = *trust_mode;
  if (request.config.empty() || request.data.empty() || request.install.empty()) {
    return errors::fail(kInvalidRequest);
  }
  return request;
}

std::expected<void, std::string> run_install(const HelperArguments& arguments,
                                             const HelperBuild& build) {
  const fs::path work = absolute_normal(arguments.work);
  if (auto private_work = check_work_folder(work); !private_work) return private_work;
  // The request file is read with a limit of 1 << 20 = 1,048,576 bytes.
  auto request_text = platform::read_file(work / updates::kRequestFile, 1 << 20);
  if (!request_text) return std::unexpected(request_text.error().message);
  auto request = parse_install_request(*request_text);
  if (!request) return std::unexpected(request.error());

  // 1-2: everything verified again; the folder unpacked by the check is not trusted.
  const TrustPolicy given{request->trust_mode, request->certificate, request->public_key};
  // This time the caller's policy comes from the request file, not from the command line as in
  // check mode.
  auto manifest =
      read_verified_manifest(work, given, TrustPolicy{build.trust_mode, {}, build.public_key},
                             std::chrono::system_clock::now());
  if (!manifest) return std::unexpected(manifest.error());
  const auto archive = work / kReleaseArchiveFile;
  if (auto same = assert_release_archive(archive, *manifest); !same) return same;
  const auto random = random_name_part();
  if (!random) return std::unexpected(random.error());
  // The stage has a fresh random name, so an earlier unpacked folder is never reused.
  const auto stage = work / (std::string(kInstallFolderPrefix) + *random);
  if (auto expanded = expand_release(archive, stage); !expanded) return expanded;
  if (auto content = assert_release_content(stage, *manifest, given); !content) return content;

  // 3-4: the folders.
  const auto install = absolute_normal(request->install);
  const auto data = absolute_normal(request->data);
  // The install folder must share the work folder's parent. The data folder must not be the
  // install folder or lie inside it, or the swap would move the data along with the release.
  if (folded(install.parent_path()) != folded(work.parent_path()) ||
      same_or_inside(data, install)) {
    return errors::fail(kKeepDataOutside);
  }
  {
    // The same test is repeated on resolved real paths, so a link cannot hide the data folder
    // inside the install folder.
    auto real_install = platform::canonical_path(install);
    auto real_data = platform::canonical_path(data);
    if (!real_install) return std::unexpected(real_install.error().message);
    if (!real_data) return std::unexpected(real_data.error().message);
    if (same_or_inside(*real_data, *real_install)) return errors::fail(kKeepDataOutside);
  }
  for (const auto& folder : {install, work, stage}) {
    if (platform::is_symlink(folder)) return errors::fail(kFolderLinks);
  }

  // 5-6: the service stops itself once it sees the marker.
  if (auto ready = write_text_file(work / updates::kReadyToStopFile, kReadyToStopText); !ready)
    return ready;
  // The old service is waited on only after the marker is written, and the data is saved only once
  // it has let go.
  if (auto stopped = wait_for_old_service(request->pid, data); !stopped) return stopped;

  // 7: from here on a failure restarts the old release.
  const auto restart_old = [&] {
    // The old release is started only if its executable is a real file in `install`. Any start
    // error is ignored, and a started process is released to run on.
    if (!platform::is_real_file(install / request->executable)) return;
    if (auto old = start_ostrabine(install, *request, std::nullopt)) old->release();
  };

  auto saved = save_data(*request, data, install);
  if (!saved) {
    restart_old();
    return std::unexpected(saved.error());
  }
  const auto pending = work / kStartupPendingFile;
  const auto previous = work / kPreviousFolder;
  // The pending marker is written before the swap and removed only after the health check passes,
  // so it remains if installation stops part-way.
  if (auto marked = write_text_file(pending, kStartupPendingText); !marked) {
    restart_old();
    return marked;
  }
  const auto start = [&]() -> std::expected<void, std::string> {
    auto process = start_ostrabine(install, *request, pending);
    if (!process) return std::unexpected(process.error());
    // The server executable is health-checked even when the restarted program is the windowed one.
    if (!test_ready(install / host::kServerExecutable, request->address, *process)) {
      process->kill_and_reap();
      return errors::fail(kHealthCheckFailed);
    }
    process->release();
    if (auto removed = platform::remove_file(pending); !removed) {
      return std::unexpected(removed.error().message);
    }
    return {};
  };
  const auto restore = [&] { return restore_data(*saved, install); };
  auto switched = switch_release(install, stage, previous, start, restore);
  const auto last_update = data / host::kLastUpdateFileName;
  if (!switched) {
    (void)write_text_file(last_update, std::string(kRolledBackPrefix) + switched.error());
    // After a completed rollback `install` holds the old release again, so this restarts it.
    restart_old();
    return std::unexpected(switched.error());
  }
  // The success note names the new version and the folder where the previous release is kept.
  return write_text_file(last_update, std::string(kUpdatedPrefix) + manifest->version +
                                          std::string(kRetainedAt) + previous.string());
}

}  // namespace pellucor::update_helper
