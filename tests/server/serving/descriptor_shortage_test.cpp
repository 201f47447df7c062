// A request that meets a full descriptor table is served as it would be without the shortage.
// The real router and HTTP server run in a child of the test, their loop's threads marked as the
// service marks its own; each case's request goes out on a connection opened beforehand, once
// the child's table has been filled, and the server's relief closes the connections that waited
// longest to make the room. Each answer is compared with the one the same request gets in a
// child whose table has room.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/descriptors.hpp"
#include "server/serving/in_process_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::serving {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using test_service::ServiceConnection;
using test_service::ServiceData;

struct ShortageCase {
  const char* name;
  test_service::PrepareRequest prepare;
};

// The answers of one child, written where the test reads them.
struct ShortageOutcome {
  unsigned status = 0;
  std::string body;
  bool relief_made = false;  // a connection that waited for its next request was closed
};

// Enough for two engine starts' worth of descriptors besides the files of a request, and the
// limit of the filled table above what they and the service hold.
constexpr int kWaitingConnections = 24;
constexpr std::size_t kShortageLimit = 128;

enum ShortageExit : int {
  kShortageServed,
  kShortageNotStarted,
  kShortageNotConnected,
  kShortageNotPrepared,
  kShortageTableNotFilled
};

// In a child of the test: the router and HTTP server of `data`, connections that wait for their
// next request, and the case's request on one more, with the table full when `shortage`.
int serve_case_in_child(const ShortageCase& test_case, const ServiceData& data, bool shortage,
                        const fs::path& outcome_file) {
  auto service = test_service::start_service(data, test_service::build_values_with_package());
  if (!service) return kShortageNotStarted;
  const unsigned short port = service->port;
  // The child ends at once, its loops and the work they hold with it.
  const auto end = [](int code) -> int { ::_exit(code); };

  asio::io_context client_io;
  std::vector<std::unique_ptr<ServiceConnection>> waiting;
  for (int i = 0; i < kWaitingConnections; ++i) {
    auto connection = std::make_unique<ServiceConnection>(client_io);
    if (!connection->connect(port)) return end(kShortageNotConnected);
    if (connection->exchange(http::verb::get, "/healthz").first != 200) {
      return end(kShortageNotConnected);
    }
    waiting.push_back(std::move(connection));
  }
  ServiceConnection asking(client_io);
  if (!asking.connect(port)) return end(kShortageNotConnected);
  auto request = test_case.prepare(asking, data);
  if (!request) return end(kShortageNotPrepared);

  std::vector<int> held;
  if (shortage) {
    held = test::fill_descriptor_table(kShortageLimit);
    if (held.empty()) return end(kShortageTableNotFilled);
  }
  ShortageOutcome outcome;
  std::tie(outcome.status, outcome.body) =
      asking.exchange(request->method, request->target, request->body);
  for (auto& connection : waiting) outcome.relief_made |= connection->closed_by_server();
  (void)test::release_descriptors(held, held.size());

  {
    std::ofstream out(outcome_file);
    out << nlohmann::json{{"status", outcome.status},
                          {"body", outcome.body},
                          {"relief_made", outcome.relief_made}}
               .dump();
  }
  return end(kShortageServed);
}

// The case in a child with a fresh copy of the data, with or without a full table.
std::optional<ShortageOutcome> run_shortage_child(const ShortageCase& test_case, bool shortage) {
  ServiceData data;
  const fs::path outcome_file = data.root / "outcome.json";
  const int code = test::in_child_process(
      [&] { return serve_case_in_child(test_case, data, shortage, outcome_file); });
  EXPECT_EQ(code, kShortageServed) << (shortage ? "at the shortage" : "with room");
  if (code != kShortageServed) return std::nullopt;
  const auto written = nlohmann::json::parse(test::read_file(outcome_file));
  // Each child has a folder of its own, which the listings name.
  std::string body = written.at("body").get<std::string>();
  for (auto at = body.find(data.root.string()); at != std::string::npos;
       at = body.find(data.root.string(), at)) {
    body.replace(at, data.root.string().size(), "<data>");
  }
  return ShortageOutcome{written.at("status").get<unsigned>(), std::move(body),
                         written.at("relief_made").get<bool>()};
}

// Request ids, engine ids made of them and revision tokens differ from run to run.
std::string without_random_ids(const std::string& body) {
  static const std::regex kHexRun("[0-9a-f]{16,}");
  return std::regex_replace(body, kHexRun, "#");
}

TEST(DescriptorShortage, TheFirstRequestAtAShortageGetsTheAnswerItGetsWithRoom) {
  using namespace test_service;
  const std::vector<ShortageCase> cases = {
      {"engines folder listing", plain_request(http::verb::get, "/api/v1/engine-files")},
      {"registration proposal", registration_start},
      {"registration save", registration_save},
      {"engine settings", plain_request(http::verb::get, kEnginePath)},
      {"engine settings save", settings_save},
      {"download start", plain_request(http::verb::post, "/api/v1/engine-downloads",
                                       nlohmann::json{{"package", "test-engine"}}.dump())},
      {"engine removal", engine_removal},
  };
  for (const ShortageCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto with_room = run_shortage_child(test_case, false);
    const auto at_shortage = run_shortage_child(test_case, true);
    if (!with_room || !at_shortage) continue;
    EXPECT_EQ(at_shortage->status, with_room->status) << at_shortage->body;
    EXPECT_EQ(without_random_ids(at_shortage->body), without_random_ids(with_room->body));
    // The room was made by relief, not found: the shortage was real.
    EXPECT_TRUE(at_shortage->relief_made);
    EXPECT_FALSE(with_room->relief_made);
  }
}

}  // namespace
}  // namespace pellucor::serving
