// The update state machine. The mutex is held only to copy and set fields; the helper runs on
// the context's worker thread, one per command, which holds (for an install) the quiescence
// permits until it ends.
#include "updates/update_context.hpp"

#include <system_error>
#include <thread>

#include "json/json.hpp"

namespace pellucor::updates {
namespace {

// The fields a command changes, so that a thread that cannot start leaves them as they were.
struct Snapshot {
  std::string state;
  std::string message;
  std::optional<std::string> available_version;
  bool can_check = false;
  bool failed = false;
  std::optional<AvailableUpdate> available;
};

Snapshot take_snapshot(const UpdateContext& context) {
  return Snapshot{context.state,     context.message, context.available_version,
                  context.can_check, context.failed,  context.available};
}

void restore(UpdateContext& context, Snapshot snapshot) {
  context.state = std::move(snapshot.state);
  context.message = std::move(snapshot.message);
  context.available_version = std::move(snapshot.available_version);
  context.can_check = snapshot.can_check;
  context.failed = snapshot.failed;
  context.available = std::move(snapshot.available);
}

}  // namespace

std::shared_ptr<UpdateContext> new_update_context(UpdateChannel channel) {
  return std::make_shared<UpdateContext>(std::move(channel));
}

void configure_updates(UpdateContext& context, InstallTarget target) {
  std::lock_guard lock(context.mutex);
  if (target.container) {
    context.management = std::string(kManagementContainer);
    context.message = std::string(kMessageContainer);
  } else if (target.native) {
    context.management = std::string(kManagementNative);
    const bool configured = channel_configured(context.channel);
    context.state = std::string(configured ? kStateIdle : kStateNotConfigured);
    context.message = std::string(configured ? kMessageReady : kMessageNoChannel);
    context.can_check = true;
  } else {
    context.management = std::string(kManagementExternal);
  }
  context.target = std::move(target);
}

UpdateStatus update_status(UpdateContext& context, const ServiceControl& service) {
  std::lock_guard lock(context.mutex);
  UpdateStatus status{
      context.state,     context.message, context.management, context.available_version,
      context.can_check, false,           context.failed};
  status.can_install = context.state == kStateAvailable && service.quiet_now();
  return status;
}

std::expected<void, std::string> start_update_check(const std::shared_ptr<UpdateContext>& context) {
  // Declared before the lock: the earlier command's thread is joined after the lock is released,
  // since its last step may still be leaving it.
  std::jthread finished;
  std::lock_guard lock(context->mutex);
  if (!context->can_check) return std::unexpected(std::string(kCheckUnavailable));
  if (!context->target) return std::unexpected(std::string(kContextUnavailable));
  Snapshot before = take_snapshot(*context);
  context->state = std::string(kStateChecking);
  context->message = std::string(kMessageChecking);
  context->can_check = false;
  context->failed = false;
  context->available_version.reset();
  context->available.reset();
  finished = std::move(context->worker);
  try {
    // The thread takes the mutex only after this function has released it.
    context->worker = std::jthread(update_check_thread, std::ref(*context));
  } catch (const std::system_error& error) {
    restore(*context, std::move(before));
    return std::unexpected(error.code().message());
  }
  return {};
}

namespace {

void record_check_end(UpdateContext& context,
                      std::expected<std::optional<AvailableUpdate>, std::string> result) {
  // Everything that allocates is made first; the moves under the lock cannot fail, so a check
  // that runs out of memory here leaves no half-recorded end (a version shown for an error).
  bool failed = false;
  std::string state;
  std::string message;
  std::optional<std::string> version;
  std::optional<AvailableUpdate> available;
  if (!result) {
    // Without a signed channel the check cannot succeed: that is the build's normal state.
    failed = channel_configured(context.channel);
    state = failed ? kStateError : kStateNotConfigured;
    message = std::move(result.error());
  } else if (!*result) {
    state = kStateUpToDate;
    message = kMessageUpToDate;
  } else {
    state = kStateAvailable;
    version = (*result)->version;
    message =
        std::string(kMessageAvailablePrefix) + *version + std::string(kMessageAvailableSuffix);
    available = std::move(**result);
  }
  std::lock_guard lock(context.mutex);
  context.can_check = true;
  context.failed = failed;
  context.state = std::move(state);
  context.message = std::move(message);
  context.available_version = std::move(version);
  context.available = std::move(available);
}

// The end of a command whose thread ran out of memory, set without allocating where it can:
// every state word fits the string's own buffer, and a message that cannot be copied is left
// empty. A new check can start either way.
void record_failure(UpdateContext& context, std::string_view state, bool failed,
                    std::string_view prefix, std::string_view message) noexcept {
  std::lock_guard lock(context.mutex);
  context.can_check = true;
  context.failed = failed;
  context.state.assign(state);
  try {
    context.message.assign(prefix);
    context.message.append(message);
  } catch (...) {
    context.message.clear();
  }
}

}  // namespace

void update_check_thread(std::stop_token stop, UpdateContext& context) {
  // Nothing leaves the thread: memory that runs out in the check, or while its end is recorded,
  // fails the check instead.
  try {
    record_check_end(context, check_for_update(context.channel, stop));
  } catch (...) {
    const bool configured = channel_configured(context.channel);
    record_failure(context, configured ? kStateError : kStateNotConfigured, configured, {},
                   kCheckFailed);
  }
}

std::expected<void, std::string> start_update_install(const std::shared_ptr<UpdateContext>& context,
                                                      std::shared_ptr<ServiceControl> service) {
  std::jthread finished;  // as in start_update_check
  std::lock_guard lock(context->mutex);
  if (context->state != kStateAvailable) return std::unexpected(std::string(kCheckFirst));
  auto quiescence = service->try_acquire_quiescence();
  if (!quiescence) return std::unexpected(std::string(kNotQuiet));
  // From here on a refusal drops `quiescence`, which gives the permits back.
  if (!context->available) return std::unexpected(std::string(kNoVerifiedUpdate));
  if (!context->target) return std::unexpected(std::string(kUpdaterNotConfigured));
  Snapshot before = take_snapshot(*context);
  InstallTarget target = *context->target;
  AvailableUpdate available = *context->available;
  context->state = std::string(kStateInstalling);
  context->can_check = false;
  context->failed = false;
  context->message = std::string(kMessageInstalling);
  finished = std::move(context->worker);
  try {
    context->worker = std::jthread(update_install_thread, std::ref(*context), std::move(service),
                                   std::move(quiescence), std::move(target), std::move(available));
  } catch (const std::system_error& error) {
    // The thread's arguments are destroyed with the failed start, the permits with them.
    restore(*context, std::move(before));
    return std::unexpected(error.code().message());
  }
  return {};
}

void update_install_thread(std::stop_token stop, UpdateContext& context,
                           std::shared_ptr<ServiceControl> service,
                           std::unique_ptr<QuiescenceHold> quiescence, InstallTarget target,
                           AvailableUpdate available) {
  // Nothing leaves the thread: memory that runs out in the preparation, or while its end is
  // recorded, fails the preparation, and the permits go back below.
  try {
    auto prepared = install_update(target.data_directory, target.config_path, target.listen_address,
                                   available, context.channel, stop);
    if (prepared) {
      // The permits are kept until after the request, so nothing can start an engine or an
      // import between the verified preparation and the stop.
      service->request_shutdown();
    } else {
      record_failure(context, kStateAvailable, true, kMessagePreparationFailedPrefix,
                     prepared.error());
    }
  } catch (...) {
    record_failure(context, kStateAvailable, true, kMessagePreparationFailedPrefix,
                   kHelperCouldNotStart);
  }
  quiescence.reset();
}

void stop_update_work(UpdateContext& context) {
  std::jthread worker;
  {
    std::lock_guard lock(context.mutex);
    worker = std::move(context.worker);
  }
  worker.request_stop();
  // Joined here, as `worker` goes: at most one poll of the helper after the request.
}

std::string update_status_json(const UpdateStatus& status) {
  json::JsonWriter out;
  out.begin_object();
  out.key("state").string(status.state);
  out.key("message").string(status.message);
  out.key("management").string(status.management);
  out.key("available_version");
  status.available_version ? out.string(*status.available_version) : out.null();
  out.key("can_check").boolean(status.can_check);
  out.key("can_install").boolean(status.can_install);
  out.end_object();
  return out.take();
}

}  // namespace pellucor::updates
