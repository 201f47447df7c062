// Stand-in for the self-update until it is built: the context stays "unsupported", so checks
// and installs are refused with the texts of the real state machine.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pellucor::frame {
struct SharedHandles;
}

namespace pellucor::updates {

inline constexpr std::string_view kCheckUnavailable =
    "Update checking is unavailable or already running.";
inline constexpr std::string_view kContextUnavailable = "Ostrabine update context is unavailable.";
inline constexpr std::string_view kCheckFirst = "Check for an available update first.";

struct InstallTarget {
  std::filesystem::path data_directory;
  std::filesystem::path config_path;
  std::string listen_address;
};

struct UpdateStatus {
  std::string state;
  std::string message;
  std::string management;
  std::optional<std::string> available_version;
  bool can_check = false;
  bool can_install = false;
};

struct UpdateContext {
  std::mutex mutex;
  std::string state{"unsupported"};
  std::string message{"Updates are managed outside Ostrabine."};
  std::string management{"external"};
  std::optional<std::string> available_version;
  bool can_check = false;
  std::optional<InstallTarget> target;
};

[[nodiscard]] std::shared_ptr<UpdateContext> new_update_context();
void configure_updates(const frame::SharedHandles& handles, InstallTarget target, bool native,
                       bool container);
[[nodiscard]] UpdateStatus update_status(const frame::SharedHandles& handles);
[[nodiscard]] std::expected<void, std::string> start_update_check(
    const frame::SharedHandles& handles);
[[nodiscard]] std::expected<void, std::string> start_update_install(
    const frame::SharedHandles& handles);
// The compact JSON body, keys in declaration order.
[[nodiscard]] std::string update_status_json(const UpdateStatus& status);

}  // namespace pellucor::updates
