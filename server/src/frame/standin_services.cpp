// The stand-in services of subsystems that are not built yet (downloads, self-update): each
// does the least that the frame and the serving run rely on, with the real texts, and is replaced
// by its subsystem.
#include <nlohmann/json.hpp>

#include "frame/app_state.hpp"
#include "json/json.hpp"

namespace pellucor::updates {

inline constexpr std::string_view kManagementContainer = "container";
inline constexpr std::string_view kManagementNative = "native_windows";
inline constexpr std::string_view kManagementExternal = "external";

std::shared_ptr<UpdateContext> new_update_context() { return std::make_shared<UpdateContext>(); }

void configure_updates(const frame::SharedHandles& handles, InstallTarget target, bool native,
                       bool container) {
  auto& context = *handles.update_context;
  std::lock_guard lock(context.mutex);
  context.management = std::string(container ? kManagementContainer
                                   : native  ? kManagementNative
                                             : kManagementExternal);
  context.target = std::move(target);
}

UpdateStatus update_status(const frame::SharedHandles& handles) {
  auto& context = *handles.update_context;
  std::lock_guard lock(context.mutex);
  // Installing needs a verified update, which the stand-in never has.
  return UpdateStatus{context.state,      context.message,
                      context.management, context.available_version,
                      context.can_check,  false};
}

std::expected<void, std::string> start_update_check(const frame::SharedHandles& handles) {
  auto& context = *handles.update_context;
  std::lock_guard lock(context.mutex);
  if (!context.can_check) return std::unexpected(std::string(kCheckUnavailable));
  if (!context.target) return std::unexpected(std::string(kContextUnavailable));
  // Checking stays impossible until the release feed is built.
  return std::unexpected(std::string(kCheckUnavailable));
}

std::expected<void, std::string> start_update_install(const frame::SharedHandles& handles) {
  auto& context = *handles.update_context;
  std::lock_guard lock(context.mutex);
  // No check ever finds an update here, so the state is never "available".
  return std::unexpected(std::string(kCheckFirst));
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
