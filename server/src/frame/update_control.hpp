// The frame's side of the self-update: the update commands and status over the shared handles,
// with the quiescence permits, the permit counts and the shutdown request that the update state
// machine needs of the running service.
#pragma once

#include <expected>
#include <string>

#include "updates/update_context.hpp"

namespace pellucor::frame {
struct SharedHandles;
}

namespace pellucor::updates {

// Stores the target in the context of the handles; `native` when the tray is on outside a
// container, `container` for --docker.
void configure_updates(const frame::SharedHandles& handles, InstallTarget target, bool native,
                       bool container);
[[nodiscard]] UpdateStatus update_status(const frame::SharedHandles& handles);
[[nodiscard]] std::expected<void, std::string> start_update_check(
    const frame::SharedHandles& handles);
[[nodiscard]] std::expected<void, std::string> start_update_install(
    const frame::SharedHandles& handles);

}  // namespace pellucor::updates
