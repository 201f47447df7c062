// The update state machine in-process, with a stand-in for the running service's permits: the
// management modes, the order of the refusals (also those that no route can provoke, since the
// state that would lead to them never arises there), the permits of a refused or failed install,
// and the check and install of a build without a signed channel.
#include "updates/update_context.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/wait.hpp"
#include "updates/channel.hpp"
#include "updates/helper_runner.hpp"

namespace pellucor::updates {
namespace {

using namespace std::chrono_literals;

// Counts the quiescence holds alive; `quiet` decides whether they can be had.
struct FakeService final : ServiceControl {
  // Hold raises the shared counter when made and lowers it when destroyed, so `held` is the number
  // of live holds and a hold that the context kept or leaked shows as nonzero.
  struct Hold final : QuiescenceHold {
    explicit Hold(std::atomic<int>& held) : held_(held) { ++held_; }
    ~Hold() override { --held_; }
    std::atomic<int>& held_;
  };

  bool quiet_now() const override { return quiet; }
  // Every attempt is counted, refused ones too, so a test can prove that no permit was even asked
  // for.
  std::unique_ptr<QuiescenceHold> try_acquire_quiescence() override {
    ++attempts;
    if (!quiet) return nullptr;
    return std::make_unique<Hold>(held);
  }
  // Only counts the requests; the process never stops.
  void request_shutdown() override { ++shutdowns; }

  bool quiet = true;
  // These counters are atomic because the context's own thread takes and releases holds while the
  // test thread reads them.
  std::atomic<int> held{0};
  std::atomic<int> attempts{0};
  std::atomic<int> shutdowns{0};
};

// The paths and address are fixed; only the native and container flags vary, and the management
// mode follows those two.
InstallTarget target(bool native, bool container) {
  return InstallTarget{"/tmp/data", "/tmp/data/config.json", "127.0.0.1:8790", native, container};
}

// Returns the last status read even when the wait timed out, since the wait's result is ignored,
// so the caller's expectations report that status.
UpdateStatus wait_until_not(UpdateContext& context, const ServiceControl& service,
                            std::string_view state) {
  UpdateStatus status;
  (void)test::wait_until([&] {
    status = update_status(context, service);
    return status.state != state;
  });
  return status;
}

// With the address space capped just above what the process uses, no thread stack can be
// mapped: each command must then leave the state, the update and the permits as they were.
// First in the file: glibc reuses the stacks of ended threads, which the later tests leave.
TEST(UpdateContext, ACommandWhoseThreadCannotStartChangesNothing) {
  // The address-space cap is set inside a child process so it never limits the test process; the
  // codes 10 to 15 name the check that failed, and 0 means all held.
  const int code = test::in_child_process([] {
    auto service = std::make_shared<FakeService>();
    auto context = new_update_context();
    configure_updates(*context, target(true, false));
    // The context is made to look as if a check had found 2.0.0, so on a native target with a
    // quiet service both commands would otherwise be accepted.
    context->state = std::string(kStateAvailable);
    context->message = "Version 2.0.0 is ready.";
    context->available_version = "2.0.0";
    context->available = AvailableUpdate{"/tmp/work", "2.0.0"};

    std::size_t pages = 0;
    // The first field of statm is the program's total size in pages; e.g. 50,000 pages × 4,096
    // bytes = 204,800,000 bytes used, so the cap is 204,800,000 + 1,048,576 (1u << 20) =
    // 205,848,576.
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit cap{used + (1u << 20), used + (1u << 20)};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) return 10;

    auto check = start_update_check(context);
    auto install = start_update_install(context, service);
    // Each command must fail, and with a non-empty error text.
    if (check || check.error().empty()) return 11;
    if (install || install.error().empty()) return 12;
    if (context->state != kStateAvailable || context->message != "Version 2.0.0 is ready.") {
      return 13;
    }
    if (context->available_version != "2.0.0" || !context->available || !context->can_check) {
      return 14;
    }
    // No hold may be left over and no shutdown may have been asked for.
    if (service->held != 0 || service->shutdowns != 0) return 15;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(UpdateContext, ManagementFollowsTheTrayAndContainerFlags) {
  // A precondition: with no built-in channel, a native target can only reach not_configured.
  ASSERT_FALSE(channel_configured(built_in_channel())) << "release builds carry no channel";
  struct Case {
    bool native;
    bool container;
    std::string_view management;
    std::string_view state;
    std::string_view message;
    bool can_check;
  };
  // The container flag wins over the native flag: with both set, the management is container and
  // nothing can be checked.
  const Case cases[] = {
      {false, false, kManagementExternal, kStateUnsupported, kMessageExternal, false},
      {true, false, kManagementNative, kStateNotConfigured, kMessageNoChannel, true},
      {false, true, kManagementContainer, kStateUnsupported, kMessageContainer, false},
      {true, true, kManagementContainer, kStateUnsupported, kMessageContainer, false},
  };
  FakeService service;
  for (const auto& c : cases) {
    auto context = new_update_context();
    configure_updates(*context, target(c.native, c.container));
    const auto status = update_status(*context, service);
    EXPECT_EQ(status.management, c.management);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.can_check, c.can_check);
    // No case reaches "available", so none can install and none reports a version.
    EXPECT_FALSE(status.can_install);
    EXPECT_FALSE(status.available_version);
  }
}

TEST(UpdateContext, RefusalsComeInOrderAndChangeNothing) {
  FakeService service;
  auto context = new_update_context();
  // A context that configure_updates never saw cannot check at all.
  EXPECT_EQ(start_update_check(context).error(), kCheckUnavailable);
  // With can_check forced on, the next refusal is that the context was never configured, and the
  // state stays unsupported.
  context->can_check = true;
  EXPECT_EQ(start_update_check(context).error(), kContextUnavailable);
  EXPECT_EQ(context->state, kStateUnsupported);

  // start_update_install takes a shared_ptr, so the stack FakeService is wrapped with a deleter
  // that does nothing; it must outlive every use.
  auto service_ptr = std::shared_ptr<FakeService>(&service, [](FakeService*) {});
  // The state is still unsupported, so the install is refused before any permit is asked for.
  EXPECT_EQ(start_update_install(context, service_ptr).error(), kCheckFirst);
  EXPECT_EQ(service.attempts, 0) << "the state is tested before any permit is taken";

  context->state = std::string(kStateAvailable);
  service.quiet = false;
  // A service that is not quiet refuses the permits, which comes before the test for a verified
  // update.
  EXPECT_EQ(start_update_install(context, service_ptr).error(), kNotQuiet);
  service.quiet = true;
  // The permits were granted here, so the refusal for a missing update must hand them back.
  EXPECT_EQ(start_update_install(context, service_ptr).error(), kNoVerifiedUpdate);
  EXPECT_EQ(service.held, 0) << "permits given back";
  context->available = AvailableUpdate{"/tmp/work", "2.0.0"};
  // Even with an update, an unconfigured context is refused, after the same permit round trip, and
  // its state and can_check stay as they were.
  EXPECT_EQ(start_update_install(context, service_ptr).error(), kUpdaterNotConfigured);
  EXPECT_EQ(service.held, 0) << "permits given back";
  EXPECT_EQ(context->state, kStateAvailable);
  EXPECT_TRUE(context->can_check);
}

// can_install needs both the "available" state and a quiet service; the context needs no
// configuring for this.
TEST(UpdateContext, CanInstallNeedsAnAvailableUpdateAndAQuietService) {
  FakeService service;
  auto context = new_update_context();
  context->state = std::string(kStateAvailable);
  EXPECT_TRUE(update_status(*context, service).can_install);
  service.quiet = false;
  EXPECT_FALSE(update_status(*context, service).can_install);
  service.quiet = true;
  context->state = std::string(kStateUpToDate);
  EXPECT_FALSE(update_status(*context, service).can_install);
}

TEST(UpdateContext, ACheckWithoutChannelEndsNotConfigured) {
  FakeService service;
  auto context = new_update_context();
  configure_updates(*context, target(true, false));
  // Starts from a found 2.0.0 to show that a check clears it even though the check ends without
  // reaching the helper.
  context->state = std::string(kStateAvailable);
  context->available_version = "2.0.0";
  context->available = AvailableUpdate{"/tmp/work", "2.0.0"};
  ASSERT_TRUE(start_update_check(context));
  const auto status = wait_until_not(*context, service, kStateChecking);
  EXPECT_EQ(status.state, kStateNotConfigured);
  EXPECT_EQ(status.message, kNoChannel);
  EXPECT_FALSE(status.failed) << "the build's normal state is no fault";
  EXPECT_TRUE(status.can_check);
  EXPECT_FALSE(status.available_version);
  // `available` is read under the context's mutex because the check's thread writes it.
  std::lock_guard lock(context->mutex);
  EXPECT_FALSE(context->available) << "a new check forgets the earlier update";
}

TEST(UpdateContext, AFailedPreparationGivesThePermitsBackAndKeepsTheUpdate) {
  auto service = std::make_shared<FakeService>();
  auto context = new_update_context();
  configure_updates(*context, target(true, false));
  context->state = std::string(kStateAvailable);
  context->available_version = "2.0.0";
  context->available = AvailableUpdate{"/tmp/work", "2.0.0"};
  // Accepted from "available"; the install runs on the context's thread and waits_until_not waits
  // out "installing".
  ASSERT_TRUE(start_update_install(context, service));
  const auto status = wait_until_not(*context, *service, kStateInstalling);
  EXPECT_EQ(status.state, kStateAvailable);
  // This build has no signing key, so the runner stops before anything is written or run.
  EXPECT_EQ(status.message,
            std::string(kMessagePreparationFailedPrefix) + std::string(kMissingSigningPolicy));
  EXPECT_EQ(status.available_version, "2.0.0");
  EXPECT_TRUE(status.can_check);
  EXPECT_TRUE(status.failed);
  // The permits are released on the install's thread, so the test waits before it checks the
  // count.
  EXPECT_TRUE(test::wait_until([&] { return service->held == 0; }));
  EXPECT_EQ(service->held, 0);
  EXPECT_EQ(service->shutdowns, 0);
}

TEST(UpdateContext, StatusJsonKeepsItsKeyOrder) {
  // The fields in order: state, message, management, available_version, can_check, can_install;
  // the exact string compare checks that the JSON keeps this order.
  UpdateStatus status{"available", "Version 2.0.0 is ready.", "native_windows", "2.0.0", true,
                      false};
  EXPECT_EQ(update_status_json(status),
            R"({"state":"available","message":"Version 2.0.0 is ready.",)"
            R"("management":"native_windows","available_version":"2.0.0","can_check":true,)"
            R"("can_install":false})");
  // An empty available_version is written as null, not left out.
  status.available_version.reset();
  EXPECT_NE(update_status_json(status).find(R"("available_version":null)"), std::string::npos);
}

TEST(DisplayPath, IsThePathAsTextWithInvalidUtf8Replaced) {
  EXPECT_EQ(display_path("/srv/Pellucor/Ostrabine/config.json"),
            "/srv/Pellucor/Ostrabine/config.json");
  EXPECT_EQ(display_path("/srv/\xC3\xA9t\xC3\xA9"), "/srv/\xC3\xA9t\xC3\xA9");
  // Valid UTF-8 (the two-byte é) passes unchanged, while the invalid byte 0xFF becomes U+FFFD (EF
  // BF BD) and the byte after it is kept.
  EXPECT_EQ(display_path("/srv/\xFFx"), "/srv/\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace pellucor::updates
