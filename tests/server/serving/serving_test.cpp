// The commands beside a running service: the health check asks it, a second start on the same
// data directory is refused (exit 20 with --start-if-needed), and the credential cannot be
// rotated under it. And a start that fails once its background work runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "host/data_directory.hpp"
#include "support/events.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace pellucor {
namespace {

TEST(ServingTest, CommandsBesideARunningService) {
  std::string error;
  auto server = test::RunningServer::start({}, &error);
  ASSERT_TRUE(server) << error;
  const auto data = server->data_directory().string();

  const auto listening = test::find_event(server->output(), "listening");
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->fields["address"], server->address());
  EXPECT_EQ(listening->fields["version"], "0.1.8");
  EXPECT_EQ(test::event_names(server->output()),
            (std::vector<std::string>{"configuration_loaded", "listening"}));
  EXPECT_EQ(test::http_get(server->port(), "/healthz").status, 200);

  const auto ready = test::run_server({"healthcheck", "--address", server->address()});
  EXPECT_EQ(ready.exit_code, 0) << ready.out;
  EXPECT_EQ(ready.out, "");

  const auto again = test::run_server({"serve", "--start-if-needed", "--data-dir", data});
  EXPECT_EQ(again.exit_code, 20);
  EXPECT_EQ(again.out, "Ostrabine is already running.\n");

  const std::string in_use(host::kDataDirectoryInUseText);
  for (const char* command : {"serve", "rotate-token"}) {
    const auto refused = test::run_server({command, "--data-dir", data});
    EXPECT_EQ(refused.exit_code, 1);
    const auto failed = test::find_event(refused.out, "startup_failed");
    ASSERT_TRUE(failed) << refused.out;
    EXPECT_EQ(failed->fields["message"], in_use);
  }

  const auto token = server->owner_token();
  const auto stopped = server->stop(SIGTERM);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  const auto names = test::event_names(stopped.out);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "shutdown_started");
  EXPECT_EQ(names.back(), "stopped");
  // The credential never reaches the output.
  EXPECT_EQ(stopped.out.find(token), std::string::npos);

  // Once it has stopped, the rotation goes through and the health check fails.
  EXPECT_EQ(test::run_server({"rotate-token", "--data-dir", data}).exit_code, 0);
  const auto gone = test::run_server({"healthcheck", "--address", server->address()});
  EXPECT_EQ(gone.exit_code, 1);
}

// The port is taken: the start fails after the archive's explorer worker has begun to wait for
// the stop request, and what the run made is taken down without a fault (the sanitizers run
// this test).
TEST(ServingTest, PortInUseFailsTheStart) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  test::TempDir dir;
  ASSERT_TRUE(test::prepare_data_directory(dir.path(), [&](nlohmann::json& config) {
    config["listen"] = "127.0.0.1:" + std::to_string(port);
  }));
  const auto result = test::run_server({"serve", "--data-dir", dir.path().string()});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  const auto failed = test::find_event(result.out, "startup_failed");
  ASSERT_TRUE(failed) << result.out;
  EXPECT_EQ(failed->fields["message"], "Address already in use");
  EXPECT_FALSE(test::find_event(result.out, "listening"));
}

}  // namespace
}  // namespace pellucor
