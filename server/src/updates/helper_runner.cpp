// The update helper runner. The helper is our own executable, copied from beside the running
// executable into each check's work folder and run from there by absolute path with argv only,
// so neither a shell nor the search path can choose what runs.
#include "updates/helper_runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "host/command_line.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "text/ascii.hpp"
#include "updates/channel.hpp"
#include "updates/helper_interface.hpp"
#include "updates/work_folder.hpp"

namespace pellucor::updates {
namespace {

namespace fs = std::filesystem;

// The helper's messages are a sentence; anything far longer is not a message.
constexpr std::uint64_t kMaxHelperText = 64 * 1024;

std::string system_text(const std::error_code& error) { return error.message(); }

// The parent folder, or nothing at the root (a path without a parent of its own).
std::optional<fs::path> parent_folder(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::nullopt;
  return parent;
}

std::optional<std::string> read_helper_file(const fs::path& path) {
  auto text = platform::read_file(path, kMaxHelperText);
  if (!text) return std::nullopt;
  return json::replace_invalid_utf8(*text);
}

// A folder the helper will run from must be ours alone: a real folder (no link), owned by the
// service's user, writable by nobody else.
bool private_folder(const fs::path& folder) {
  auto status = platform::status_no_follow(folder);
  return status && status->kind == platform::EntryKind::directory && status->owner == ::geteuid() &&
         (status->mode & 077) == 0;
}

bool private_file(const fs::path& file) {
  auto status = platform::status_no_follow(file);
  return status && status->kind == platform::EntryKind::regular && status->owner == ::geteuid() &&
         (status->mode & 022) == 0;
}

std::expected<fs::path, std::string> make_work_folder(const fs::path& staging) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  fs::path work = staging / (std::string(kWorkFolderPrefix) + std::to_string(::getpid()) + "-" +
                             std::to_string(nanoseconds));
  std::error_code error;
  // A fresh folder only: an existing entry of that name (a planted link included) fails.
  if (!fs::create_directory(work, error)) {
    return std::unexpected(error ? system_text(error)
                                 : system_text(std::make_error_code(std::errc::file_exists)));
  }
  if (auto protect = platform::protect_directory(work); !protect) {
    return std::unexpected(protect.error().error.message);
  }
  return work;
}

// The helper sits next to the running executable; each check runs a copy of it in its own work
// folder.
std::expected<void, std::string> copy_helper(const fs::path& application, const fs::path& work) {
  const fs::path source = application / host::kUpdateHelperExecutable;
  const fs::path target = work / host::kUpdateHelperExecutable;
  std::error_code error;
  if (!fs::copy_file(source, target, fs::copy_options::none, error) || error) {
    return std::unexpected(system_text(error));
  }
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return std::unexpected(system_text(error));
  return {};
}

platform::SpawnRequest helper_request(const fs::path& work,
                                      std::initializer_list<std::string_view> args) {
  return platform::SpawnRequest{.program = work / host::kUpdateHelperExecutable,
                                .args = std::vector<std::string>(args.begin(), args.end()),
                                .working_directory = work,
                                .null_stdio = true,
                                .detached = false};
}

std::string request_json(const fs::path& install, const fs::path& data, const fs::path& config,
                         const std::string& address, const std::string& executable,
                         const UpdateChannel& channel) {
  // nlohmann's object keeps its keys in byte order, which is the order the helper expects.
  nlohmann::json request = nlohmann::json::object();
  const std::string config_text = display_path(config);
  request[kRequestAddress] = address;
  request[kRequestArguments] =
      nlohmann::json::array({host::command_word(host::Command::serve), host::kConfigOption,
                             config_text, host::kTrayOption});
  request[kRequestCertificate] = channel.certificate;
  request[kRequestConfig] = config_text;
  request[kRequestData] = display_path(data);
  request[kRequestExecutable] = executable;
  request[kRequestInstall] = display_path(install);
  request[kRequestPid] = static_cast<std::int64_t>(::getpid());
  request[kRequestPublicKey] = channel.public_key;
  request[kRequestTrustMode] = channel.trust_mode;
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Replaces any earlier request; a new file of mode 0600 that is never a followed link.
std::expected<void, std::string> write_request(const fs::path& work, const std::string& text) {
  const fs::path path = work / kRequestFile;
  if (platform::entry_exists(path)) {
    if (auto removed = platform::remove_file(path); !removed) {
      return std::unexpected(removed.error().message);
    }
  }
  if (auto written = platform::write_new_file_synced(path, text); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

}  // namespace

std::string display_path(const fs::path& path) { return json::replace_invalid_utf8(path.native()); }

std::expected<std::optional<AvailableUpdate>, std::string> check_for_update(
    const UpdateChannel& channel, std::stop_token stop) {
  if (!channel_configured(channel)) return std::unexpected(std::string(kNoChannel));

  auto exe = platform::running_executable();
  if (!exe) return std::unexpected(exe.error().message);
  auto application = parent_folder(*exe);
  if (!application) return std::unexpected(std::string(kMissingApplicationFolder));
  auto staging = parent_folder(*application);
  if (!staging) return std::unexpected(std::string(kMissingStagingFolder));

  auto work = make_work_folder(*staging);
  if (!work) return std::unexpected(work.error());
  if (auto copied = copy_helper(*application, *work); !copied) {
    return std::unexpected(copied.error());
  }

  auto child = platform::spawn_child(helper_request(
      *work, {kModeParameter, kCheckMode, kWorkParameter, display_path(*work), kFeedParameter,
              channel.feed, kTrustModeParameter, channel.trust_mode, kCurrentVersionParameter,
              channel.version, kPublicKeyParameter, channel.public_key}));
  if (!child) return std::unexpected(child.error().message);
  // Waited for in slices, so that a stopping service never waits for a stalled helper.
  const auto deadline = std::chrono::steady_clock::now() + kCheckLimit;
  for (;;) {
    auto ended = child->wait_for_exit(kPreparationPoll);
    if (!ended) return std::unexpected(ended.error().message);
    if (*ended) break;
    if (stop.stop_requested()) {
      child->kill_and_reap();
      return std::unexpected(std::string(kRunnerStopped));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child->kill_and_reap();
      return std::unexpected(std::string(kCheckTimedOut));
    }
  }

  if (child->exit_code() != 0) {
    auto error = read_helper_file(*work / kErrorFile);
    if (!error) return std::unexpected(std::string(kCheckFailed));
    return std::unexpected(std::move(*error));
  }
  std::string version(
      text::trim_chars(read_helper_file(*work / kAvailableFile).value_or(""), text::kAsciiSpace));
  if (version.empty()) return std::optional<AvailableUpdate>{};
  return std::optional<AvailableUpdate>(AvailableUpdate{*work, std::move(version)});
}

std::expected<void, std::string> install_update(
    const fs::path& data_folder, const fs::path& config_path, const std::string& listen_address,
    const AvailableUpdate& available, const UpdateChannel& channel, std::stop_token stop) {
  auto exe = platform::running_executable();
  if (!exe) return std::unexpected(exe.error().message);
  auto install = parent_folder(*exe);
  if (!install) return std::unexpected(std::string(kMissingInstallDirectory));

  auto blank = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isspace(c) != 0; });
  };
  if (!blank(channel.certificate) || blank(channel.public_key)) {
    return std::unexpected(std::string(kMissingSigningPolicy));
  }

  auto data = platform::canonical_path(data_folder);
  if (!data) return std::unexpected(data.error().message);
  auto config = platform::canonical_path(config_path);
  if (!config) return std::unexpected(config.error().message);
  const std::string executable = exe->filename().string();
  // The two executables an installed release restarts.
  if (executable != host::kServerExecutable && executable != host::kWindowedExecutable) {
    return std::unexpected(std::string(kUnsupportedExecutable));
  }

  // The helper runs from this folder with the service's rights: it must still be the private
  // folder the check made, with the helper copy in it.
  const fs::path& work = available.work_folder;
  if (!private_folder(work) || !private_file(work / host::kUpdateHelperExecutable)) {
    return std::unexpected(std::string(kWorkFolderNotPrivate));
  }

  if (auto written = write_request(
          work, request_json(*install, *data, *config, listen_address, executable, channel));
      !written) {
    return std::unexpected(written.error());
  }
  // Markers of an earlier attempt must not be read as this one's: a stale `ready-to-stop` would
  // stop the service before anything is verified, a stale `error.txt` would report an old
  // failure for a helper that wrote nothing.
  const fs::path ready = work / kReadyToStopFile;
  for (const fs::path& stale : {ready, work / kErrorFile}) {
    if (!platform::entry_exists(stale)) continue;
    if (auto removed = platform::remove_file(stale); !removed) {
      return std::unexpected(removed.error().message);
    }
  }

  auto request =
      helper_request(work, {kModeParameter, kInstallMode, kWorkParameter, display_path(work)});
  // It must outlive the service it is about to replace.
  request.detached = true;
  auto child = platform::spawn_child(request);
  if (!child) return std::unexpected(child.error().message);

  const auto deadline = std::chrono::steady_clock::now() + kPreparationLimit;
  while (true) {
    if (platform::entry_exists(ready)) {
      child->release();
      return {};
    }
    if (child->try_reap()) {
      auto error = read_helper_file(work / kErrorFile);
      if (!error) return std::unexpected(std::string(kHelperCouldNotStart));
      return std::unexpected(std::move(*error));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child->kill_and_reap();
      return std::unexpected(std::string(kPreparationTimedOut));
    }
    // Not yet handed over: the helper must not go on to replace a service that stops.
    if (stop.stop_requested()) {
      child->kill_and_reap();
      return std::unexpected(std::string(kRunnerStopped));
    }
    std::this_thread::sleep_for(kPreparationPoll);
  }
}

}  // namespace pellucor::updates
