// The update state machine's view of the running service, built from a copy of the shared
// handles without the update context (the install thread keeps that copy until it ends).
#include "runtime/update_control.hpp"

#include "runtime/shared_handles.hpp"

namespace pellucor::runtime {
namespace {

class QuiescencePermits final : public updates::QuiescenceHold {
 public:
  explicit QuiescencePermits(UpdateQuiescence permits) : permits_(std::move(permits)) {}

 private:
  UpdateQuiescence permits_;
};

class HandlesControl final : public updates::ServiceControl {
 public:
  explicit HandlesControl(SharedHandles handles) : handles_(std::move(handles)) {}

  bool quiet_now() const override {
    return handles_.engine_slots->available() >= handles_.max_processes &&
           handles_.engine_setup_permit->available() >= 1 &&
           handles_.import_queue.import_permit->available() >= 1 && !is_shutting_down(handles_);
  }

  std::unique_ptr<updates::QuiescenceHold> try_acquire_quiescence() override {
    auto permits = try_acquire_update_quiescence(handles_);
    if (!permits) return nullptr;
    return std::make_unique<QuiescencePermits>(std::move(*permits));
  }

  void request_shutdown() override { handles_.shutdown->set(); }

 private:
  SharedHandles handles_;
};

}  // namespace

void configure_updates(const SharedHandles& handles, updates::InstallTarget target, bool native,
                       bool container) {
  target.native = native;
  target.container = container;
  updates::configure_updates(*handles.update_context, std::move(target));
}

updates::UpdateStatus update_status(const SharedHandles& handles) {
  const HandlesControl control(handles);
  return updates::update_status(*handles.update_context, control);
}

std::expected<void, std::string> start_update_check(const SharedHandles& handles) {
  return updates::start_update_check(handles.update_context);
}

std::expected<void, std::string> start_update_install(const SharedHandles& handles) {
  // The install's thread belongs to the update context and keeps this copy until it ends; with
  // the context in it, that thread could be the context's last owner and would then have to
  // join itself.
  auto copy = clone_shared_handles(handles);
  copy.update_context.reset();
  return updates::start_update_install(handles.update_context,
                                       std::make_shared<HandlesControl>(std::move(copy)));
}

}  // namespace pellucor::runtime
