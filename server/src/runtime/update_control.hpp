// The running service as the update state machine sees it: the update commands and status over
// the shared handles, with the quiescence permits, the permit counts and the shutdown request
// that an install needs of the service.
#pragma once

#include <expected>
#include <string>

#include "updates/update_context.hpp"

namespace pellucor::runtime {

struct SharedHandles;

// Stores the target in the context of the handles; `native` when the tray is on outside a
// container, `container` for --docker.
void configure_updates(const SharedHandles& handles, updates::InstallTarget target, bool native,
                       bool container);
[[nodiscard]] updates::UpdateStatus update_status(const SharedHandles& handles);
[[nodiscard]] std::expected<void, std::string> start_update_check(const SharedHandles& handles);
[[nodiscard]] std::expected<void, std::string> start_update_install(const SharedHandles& handles);

}  // namespace pellucor::runtime
