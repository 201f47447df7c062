// The service's self-update state: one shared record behind a mutex, read by the HTTP routes
// and the tray through `update_status`, changed by the two commands (check, install), whose
// work runs on a thread of the record's own so that no request and no runtime worker waits for
// the helper; the serving run stops and joins that thread at shutdown. Needs nothing of the
// network stack: what it uses of the running service (permits, shutdown) comes through
// `ServiceControl`.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "updates/channel.hpp"
#include "updates/helper_runner.hpp"

namespace pellucor::updates {

// States.
inline constexpr std::string_view kStateUnsupported = "unsupported";
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateNotConfigured = "not_configured";
inline constexpr std::string_view kStateChecking = "checking";
inline constexpr std::string_view kStateUpToDate = "up_to_date";
inline constexpr std::string_view kStateAvailable = "available";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateInstalling = "installing";

// Management.
inline constexpr std::string_view kManagementNative = "native_windows";
inline constexpr std::string_view kManagementContainer = "container";
inline constexpr std::string_view kManagementExternal = "external";

// Messages.
inline constexpr std::string_view kMessageExternal = "Updates are managed outside Ostrabine.";
inline constexpr std::string_view kMessageContainer =
    "Update the Docker image through Container Station or your container manager, retaining the "
    "mounted data folders.";
inline constexpr std::string_view kMessageReady = "Ready to check for updates.";
inline constexpr std::string_view kMessageNoChannel = kChannelNotConfigured;
inline constexpr std::string_view kMessageChecking = "Checking for a signed update\u2026";
inline constexpr std::string_view kMessageUpToDate = "Ostrabine is up to date.";
inline constexpr std::string_view kMessageAvailablePrefix = "Version ";
inline constexpr std::string_view kMessageAvailableSuffix =
    " is ready. Finish any game or analysis and close engine sessions before updating.";
inline constexpr std::string_view kMessageInstalling =
    "Preparing the verified update. Ostrabine will restart when preparation completes\u2026";
inline constexpr std::string_view kMessagePreparationFailedPrefix = "Update preparation failed: ";

// Refusals of the two commands.
inline constexpr std::string_view kCheckUnavailable =
    "Update checking is unavailable or already running.";
inline constexpr std::string_view kContextUnavailable = "Ostrabine update context is unavailable.";
inline constexpr std::string_view kCheckFirst = "Check for an available update first.";
inline constexpr std::string_view kNotQuiet =
    "Finish the game or analysis and close engine sessions and engine validation before "
    "updating.";
inline constexpr std::string_view kNoVerifiedUpdate = "No verified update is available.";
inline constexpr std::string_view kUpdaterNotConfigured = "Updater is not configured.";

// Handed over once by the serving run after the listener is bound.
struct InstallTarget {
  std::filesystem::path data_directory;
  std::filesystem::path config_path;
  // The bound listening address, such as 127.0.0.1:8790.
  std::string listen_address;
  // The tray is on and the service does not run in a container.
  bool native = false;
  // Started with --docker.
  bool container = false;
};

// A copy of the state; `can_install` is computed on every read.
struct UpdateStatus {
  std::string state;
  std::string message;
  std::string management;
  std::optional<std::string> available_version;
  bool can_check = false;
  bool can_install = false;
  // The last command failed (a check against a signed channel, or a preparation): `message`
  // is then a fault to show as one, not a state.
  bool failed = false;
};

struct UpdateContext {
  explicit UpdateContext(UpdateChannel channel) : channel(std::move(channel)) {}

  // Where the checks look and what they report as installed; fixed for the run, read without
  // the mutex.
  const UpdateChannel channel;
  std::mutex mutex;
  std::string state{kStateUnsupported};
  std::string message{kMessageExternal};
  std::string management{kManagementExternal};
  std::optional<std::string> available_version;
  bool can_check = false;
  bool failed = false;  // see UpdateStatus::failed; cleared when a command is accepted
  std::optional<InstallTarget> target;
  std::optional<AvailableUpdate> available;
  // The thread of the last accepted command. Its body reaches the record by reference only, so
  // the record's last owner is never its own thread. A new command joins the earlier thread
  // (whose work is over once `can_check` is true again); `stop_update_work` and the destructor
  // stop and join it. Last member, so it is stopped and joined before the fields it writes go.
  std::jthread worker;
};

// The permits an install holds from its acceptance to the end of its thread; dropping the
// object gives them back.
class QuiescenceHold {
 public:
  virtual ~QuiescenceHold() = default;
};

// What the state machine uses of the running service. The install's thread keeps one until it
// ends, so an implementation must not own the update context.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Every engine-process slot, the engine-setup permit and the import permit are free and the
  // service is not stopping.
  [[nodiscard]] virtual bool quiet_now() const = 0;
  // All of those permits at once, without waiting, or nothing (also while stopping or while a
  // backup or restore runs).
  [[nodiscard]] virtual std::unique_ptr<QuiescenceHold> try_acquire_quiescence() = 0;
  // Asks the service to stop; never fails, never blocks for long.
  virtual void request_shutdown() = 0;
};

// The run's update state over `channel` (the build's own except in test-hook builds).
[[nodiscard]] std::shared_ptr<UpdateContext> new_update_context(
    UpdateChannel channel = built_in_channel());
void configure_updates(UpdateContext& context, InstallTarget target);
[[nodiscard]] UpdateStatus update_status(UpdateContext& context, const ServiceControl& service);
// Never blocks beyond the mutex; the refusal text, or the system's text when no thread could be
// started (the state is then as it was).
[[nodiscard]] std::expected<void, std::string> start_update_check(
    const std::shared_ptr<UpdateContext>& context);
[[nodiscard]] std::expected<void, std::string> start_update_install(
    const std::shared_ptr<UpdateContext>& context, std::shared_ptr<ServiceControl> service);

// Asks the running command to stop (its helper is killed unless it has already been handed
// over for the install) and joins its thread. Called by the serving run after the shutdown
// drain; a later command starts a thread that the context's destructor stops and joins.
void stop_update_work(UpdateContext& context);

// The bodies of the two worker threads.
void update_check_thread(std::stop_token stop, UpdateContext& context);
void update_install_thread(std::stop_token stop, UpdateContext& context,
                           std::shared_ptr<ServiceControl> service,
                           std::unique_ptr<QuiescenceHold> quiescence, InstallTarget target,
                           AvailableUpdate available);

// The compact JSON body, keys in declaration order.
[[nodiscard]] std::string update_status_json(const UpdateStatus& status);

}  // namespace pellucor::updates
