// What the dispatch hands to serving and to the health check, seen through stand-ins for the two
// network commands, in this process.
#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "commands/serve_request.hpp"
#include "support/events.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::host {
namespace {

namespace fs = std::filesystem;
using commands::NetworkCommands;
using commands::run;
using commands::ServeRequest;

struct Seen {
  std::optional<std::string> healthcheck_address;
  std::optional<fs::path> configuration_path;
  std::optional<fs::path> lock_path;
  bool docker = false;
  bool tray = false;
  std::optional<fs::path> update_marker;
  std::string listen;
};

// The first command records the health-check address and succeeds. The second copies the
// ServeRequest fields into `seen` and returns `serve_result`. `seen` is captured by reference, so
// it must outlive the returned commands.
NetworkCommands recording(Seen& seen, std::expected<void, std::string> serve_result = {}) {
  return {
      [&seen](std::string_view address) -> std::expected<void, std::string> {
        seen.healthcheck_address = std::string(address);
        return {};
      },
      [&seen, serve_result](ServeRequest request) {
        seen.configuration_path = request.configuration_path;
        seen.lock_path = request.lock.path;
        seen.docker = request.docker;
        seen.tray = request.tray;
        seen.update_marker = request.update_marker;
        seen.listen = request.config.listen;
        return serve_result;
      },
  };
}

// `run` takes the whole argument list, program name included, so this puts that name first and
// lets each test list only the arguments after it.
std::expected<void, RunError> run_args(std::vector<std::string> args, const NetworkCommands& net) {
  args.insert(args.begin(), "pellucor-server");
  return run(args, net);
}

// The data folder does not exist yet, so dispatch initialises it first. That prints one
// "initialized" event, and the configuration it writes gives the default listen address. Without
// `--docker` or `--tray` both flags stay false.
TEST(DispatchTest, ServeHandsOverTheLoadedConfigurationAndTheLock) {
  test::TempDir dir("dispatch");
  const auto data = dir / "data";
  Seen seen;
  // Events are printed to standard output, so it is captured to read the event names.
  testing::internal::CaptureStdout();
  const auto result =
      run_args({"--data-dir", data.string(), "--update-pending", "/m"}, recording(seen));
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().display_text();
  EXPECT_EQ(test::event_names(out), std::vector<std::string>{"initialized"});
  // Both the lock and the configuration are given the canonical path of the data folder, not the
  // path as written.
  EXPECT_EQ(seen.lock_path, fs::canonical(data));
  EXPECT_EQ(seen.configuration_path, fs::canonical(data) / "config.json");
  EXPECT_EQ(seen.listen, "127.0.0.1:8790");
  EXPECT_EQ(seen.update_marker, fs::path("/m"));
  EXPECT_FALSE(seen.docker);
  EXPECT_FALSE(seen.tray);
}

TEST(DispatchTest, ConfigPathIsHandedOverAsGivenAndItsFolderIsLocked) {
  test::TempDir dir("dispatch");
  const auto data = dir / "data";
  ASSERT_TRUE(test::prepare_data_directory(data));
  fs::create_directories(dir / "elsewhere");
  // Not resolved: serving resolves it, and the update helper needs it as the user gave it.
  const auto given = dir / "elsewhere" / ".." / "data" / "config.json";
  Seen seen;
  testing::internal::CaptureStdout();
  const auto result = run_args({"--config", given.string()}, recording(seen));
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().display_text();
  EXPECT_EQ(out, "");  // no initialisation, so no event
  EXPECT_EQ(seen.configuration_path, given);
  // The lock still falls on the folder the given path resolves to.
  EXPECT_EQ(seen.lock_path, fs::canonical(data));
  EXPECT_EQ(seen.listen, "127.0.0.1:0");
}

TEST(DispatchTest, ServeFailureBecomesTheRunError) {
  test::TempDir dir("dispatch");
  Seen seen;
  testing::internal::CaptureStdout();
  const auto result = run_args({"--data-dir", (dir / "d").string()},
                               recording(seen, std::unexpected(std::string("port taken"))));
  (void)testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RunError::Kind::message);
  EXPECT_EQ(result.error().display_text(), "port taken");
}

TEST(DispatchTest, HealthcheckTouchesNoDataDirectory) {
  test::TempDir dir("dispatch");
  const auto data = dir / "data";
  Seen seen;
  // Data-directory, configuration and docker options are given too. The health check still
  // receives only the address: serving never runs and the data folder is never created.
  const auto result = run_args({"healthcheck", "--data-dir", data.string(), "--config", "x.json",
                                "--docker", "--address", "[::1]:9"},
                               recording(seen));
  ASSERT_TRUE(result);
  EXPECT_EQ(seen.healthcheck_address, "[::1]:9");
  EXPECT_FALSE(seen.configuration_path);
  EXPECT_FALSE(fs::exists(data));
}

TEST(DispatchTest, ASecondLockInThisProcessIsDataDirectoryInUse) {
  test::TempDir dir("dispatch");
  // The lock taken here stays held, so `init` in the same process must fail with
  // `data_directory_in_use` instead of taking the lock again.
  auto held = lock_data_directory(dir.path());
  ASSERT_TRUE(held);
  Seen seen;
  const auto result = run_args({"init", "--data-dir", dir.path().string()}, recording(seen));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RunError::Kind::data_directory_in_use);
}

}  // namespace
}  // namespace pellucor::host
