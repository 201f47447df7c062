// The state that build_router composes: the backup folder, the refusal of an invalid
// configuration, update quiescence over its handles, and one tablebase permit for the route and
// the handles.
#include "serving/build_router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "async/serial_executor.hpp"
#include "routes/tablebases/tablebase_routes.hpp"
#include "runtime/shared_handles.hpp"

namespace pellucor::serving {
namespace {

namespace asio = boost::asio;

// The Syzygy tables kept with the test data; the tablebase test needs a real directory to build
// its state from.
const std::filesystem::path kTables =
    std::filesystem::path(PELLUCOR_TEST_DATA) / "syzygy" / "tables";

// A configuration that passes validation: an owner credential of 64 characters, a loopback listen
// address with port 0 so that any free port is taken, and no archive.
host::Config test_config() {
  host::Config config = host::default_configuration(false);
  config.owner_credential = std::string(64, 'a');
  config.listen = "127.0.0.1:0";
  config.archive.reset();
  return config;
}

// Update quiescence takes every engine slot, the engine setup permit and the import permit at
// once; any one of those held, the backup permit held, or shutdown set makes it fail.
TEST(UpdateQuiescence, AllOrNothing) {
  auto built = build_router(test_config(), std::nullopt);
  ASSERT_TRUE(built) << built.error();
  const runtime::SharedHandles& handles = built->handles;
  {
    // While the quiescence is held, each slot and permit reads zero; leaving the block gives them
    // all back, as the check after it shows.
    auto quiet = runtime::try_acquire_update_quiescence(handles);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(handles.engine_slots->available(), 0u);
    EXPECT_EQ(handles.engine_setup_permit->available(), 0u);
    EXPECT_EQ(handles.import_queue.import_permit->available(), 0u);
  }
  EXPECT_EQ(handles.engine_slots->available(), handles.max_processes);
  {
    // With one engine slot held the attempt fails, and the permits it could take still read one
    // each, so a failed attempt keeps none of them.
    auto session = handles.engine_slots->try_acquire();
    EXPECT_FALSE(runtime::try_acquire_update_quiescence(handles));
    EXPECT_EQ(handles.engine_setup_permit->available(), 1u);
    EXPECT_EQ(handles.import_queue.import_permit->available(), 1u);
  }
  {
    auto import_batch = handles.import_queue.import_permit->try_acquire();
    EXPECT_FALSE(runtime::try_acquire_update_quiescence(handles));
    EXPECT_EQ(handles.engine_slots->available(), handles.max_processes);
    EXPECT_EQ(handles.engine_setup_permit->available(), 1u);
  }
  {
    auto backup = handles.backup_state.permit->try_acquire();
    EXPECT_FALSE(runtime::try_acquire_update_quiescence(handles));
  }
  // Once shutdown is set, quiescence fails even with every slot and permit free.
  handles.shutdown->set();
  EXPECT_FALSE(runtime::try_acquire_update_quiescence(handles));
}

TEST(BuildRouter, BackupFolderFollowsConfiguration) {
  host::Config config = test_config();
  // Without an archive there is no backup folder; with one, backups sit beside the archive file
  // ("/data/archive/archive.sqlite3" gives "/data/archive/backups"), and an explicit
  // backup_directory wins.
  EXPECT_EQ(choose_backup_folder(config), std::nullopt);
  config.archive = "/data/archive/archive.sqlite3";
  EXPECT_EQ(choose_backup_folder(config), std::filesystem::path("/data/archive/backups"));
  config.archive = "archive.sqlite3";
  EXPECT_EQ(choose_backup_folder(config), std::filesystem::path("backups"));
  config.backup_directory = "/elsewhere";
  EXPECT_EQ(choose_backup_folder(config), std::filesystem::path("/elsewhere"));
}

TEST(BuildRouter, InvalidConfigurationIsRefusedUnchanged) {
  host::Config config = test_config();
  // No allowed origins makes the configuration invalid; build_router passes on the validator's own
  // message.
  config.allowed_origins.clear();
  auto built = build_router(config, std::nullopt);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), host::validate_configuration(config).error());
}

TEST(TablebaseState, RouteAnswersBusyWhileAnotherCallRuns) {
  host::Config config = host::default_configuration(false);
  config.owner_credential = std::string(64, 'f');
  config.archive.reset();
  config.tablebase_directories = {kTables};
  auto built = build_router(config, std::nullopt);
  ASSERT_TRUE(built) << built.error();
  // The test holds the one tablebase permit, so the route cannot take it and answers 429 "busy".
  auto held = built->handles.tablebases.permit->try_acquire();
  ASSERT_TRUE(held);
  asio::io_context io;
  async::mark_one_thread(io);
  frame::Response response;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        response = co_await tablebases::routes::tablebase_request(
            tablebases::routes::tablebase_handles(*built->state),
            std::string("8/8/8/8/8/8/8/K6k w - - 0 1"));
      },
      asio::detached);
  // Runs the coroutine to its end on this thread; run returns once no work is left.
  io.run();
  EXPECT_EQ(response.result_int(), 429u);
  const auto body = nlohmann::json::parse(response.body());
  EXPECT_EQ(body["code"], "busy");
}

}  // namespace
}  // namespace pellucor::serving
