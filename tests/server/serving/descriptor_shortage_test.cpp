// A request that meets a full descriptor table is served as it would be without the shortage.
// The real router and HTTP server run in a child of the test, their loop's threads marked as the
// service marks its own; each case's request goes out on a connection opened beforehand, once
// the child's table has been filled, and the server's relief closes the connections that waited
// longest to make the room. Each answer is compared with the one the same request gets in a
// child whose table has room.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "downloads/catalog.hpp"
#include "host/config.hpp"
#include "platform/descriptors.hpp"
#include "registry/config_edits.hpp"
#include "serving/build_router.hpp"
#include "serving/http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::serving {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

const std::string kShortageCredential(64, 'c');
constexpr const char* kShortageEngineId = "script";

// A UCI engine as a shell script: it answers the handshake and leaves at "quit".
void write_shortage_engine(const fs::path& path) {
  std::ofstream out(path);
  out << "#!/bin/sh\nwhile read -r line; do\n  case \"$line\" in\n"
      << "    uci) printf 'id name Script\\nuciok\\n';;\n"
      << "    isready) echo readyok;;\n    quit) exit 0;;\n  esac\ndone\n";
  out.close();
  fs::permissions(path, fs::perms::owner_all);
}

// A data folder of its own for one child: config.json with one engine, and an engines folder
// that holds it, another engine and a subfolder.
struct ShortageData {
  test::TempDir dir{"descriptor-shortage"};
  fs::path root = fs::canonical(dir.path());
  fs::path engines = root / "engines";
  fs::path config_path = root / "config.json";
  host::Config config;

  ShortageData() {
    fs::create_directories(engines / "more");
    write_shortage_engine(engines / "script.sh");
    write_shortage_engine(engines / "other.sh");
    config = host::default_configuration(false);
    config.owner_credential = kShortageCredential;
    config.listen = "127.0.0.1:0";
    config.archive.reset();
    config.automatic_import = false;
    config.limits.requests_per_minute = 10000;
    config.limits.request_timeout_seconds = 60;
    config.engine_limits.handshake_ms = 10000;
    config.engines = {host::EngineConfig{.id = kShortageEngineId,
                                         .label = "Script",
                                         .executable = engines / "script.sh",
                                         .args = {},
                                         .options = {}}};
    auto text = host::write_config_pretty(config);
    EXPECT_TRUE(text) << text.error();
    if (text) test::write_file(config_path, *text);
  }

  // The revision token the engine-management routes expect for config.json as it is now.
  [[nodiscard]] std::string token() const {
    return registry::revision_token(test::read_file(config_path));
  }
};

// A client connection kept open across requests, as a browser keeps one.
class ShortageConnection {
 public:
  explicit ShortageConnection(asio::io_context& io) : socket_(io) {}

  bool connect(unsigned short port) {
    boost::system::error_code error;
    socket_.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    if (error) return false;
    // A read gives up after the tests' deadline rather than holding the child for ever.
    const timeval limit{.tv_sec = test::kWaitDeadline.count() / 1000, .tv_usec = 0};
    return ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) ==
           0;
  }

  // Sends one guarded request and reads its answer: the status (0 when none came) and the body.
  std::pair<unsigned, std::string> exchange(http::verb method, const std::string& target,
                                            const std::string& body = {}) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::origin, host::kWebApplicationOrigin);
    request.set("X-Pellucor-Protocol", "1");
    request.set(http::field::authorization, "Bearer " + kShortageCredential);
    if (method == http::verb::post) {
      request.set(http::field::content_type, "application/json");
      request.body() = body;
    }
    request.prepare_payload();
    boost::system::error_code error;
    http::write(socket_, request, error);
    if (error) return {0, error.message()};
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response, error);
    if (error) return {0, error.message()};
    return {response.result_int(), std::move(response.body())};
  }

  // Whether the server has closed its end of the connection.
  bool closed_by_server() {
    char byte = 0;
    const ssize_t got = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// The request a case sends at the shortage, after whatever it asked for beforehand.
struct ShortageRequest {
  http::verb method;
  std::string target;
  std::string body;
};

struct ShortageCase {
  const char* name;
  // Runs on the connection while the table has room; nullopt when that went wrong.
  std::function<std::optional<ShortageRequest>(ShortageConnection&, const ShortageData&)> prepare;
};

// The answers of one child, written where the test reads them.
struct ShortageOutcome {
  unsigned status = 0;
  std::string body;
  bool relief_made = false;  // a connection that waited for its next request was closed
};

// One package to download, from a host the client refuses before it would connect.
BuildValues shortage_build_values() {
  downloads::CatalogPackageText package;
  package.id = "test-engine";
  package.name = "Test engine";
  package.version = "1";
  package.url = "https://downloads.invalid/engine.zip";
  package.sha256 = std::string(64, '0');
  package.executable = "engine";
  package.license = "GPL-3.0";
  package.bytes = 1000;
  downloads::CatalogOverride catalog;
  package.platform = catalog.platform;
  catalog.packages.push_back(std::move(package));
  BuildValues values;
  values.catalog = downloads::Catalog(std::move(catalog));
  values.https.approved_hosts.clear();
  return values;
}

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
int serve_case_in_child(const ShortageCase& test_case, const ShortageData& data, bool shortage,
                        const fs::path& outcome_file) {
  auto built = build_router(data.config, data.config_path, shortage_build_values());
  if (!built) return kShortageNotStarted;
  asio::io_context io(2);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  // Idle connections stay until the relief closes them, however long the case takes.
  ConnectionLimits limits;
  limits.idle = std::chrono::minutes(10);
  auto server = std::make_shared<HttpServer>(std::move(acceptor), built->service,
                                             built->handles.shutdown, limits);
  asio::co_spawn(io, server->run(), asio::detached);
  std::vector<std::thread> loops;
  for (int i = 0; i < 2; ++i) {
    loops.emplace_back([&io] {
      const platform::IoLoopThread loop;
      io.run();
    });
  }
  // The child ends at once, its loops and the work they hold with it.
  const auto end = [](int code) -> int { ::_exit(code); };

  asio::io_context client_io;
  std::vector<std::unique_ptr<ShortageConnection>> waiting;
  for (int i = 0; i < kWaitingConnections; ++i) {
    auto connection = std::make_unique<ShortageConnection>(client_io);
    if (!connection->connect(port)) return end(kShortageNotConnected);
    if (connection->exchange(http::verb::get, "/healthz").first != 200) {
      return end(kShortageNotConnected);
    }
    waiting.push_back(std::move(connection));
  }
  ShortageConnection asking(client_io);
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
  ShortageData data;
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

std::optional<ShortageRequest> shortage_request(http::verb method, std::string target,
                                                std::string body = {}) {
  return ShortageRequest{method, std::move(target), std::move(body)};
}

// A registration of the other engine, validated and waiting to be saved.
std::optional<ShortageRequest> shortage_registration_save(ShortageConnection& connection,
                                                          const ShortageData& data) {
  const auto [status, body] = connection.exchange(
      http::verb::post, "/api/v1/engine-registrations",
      nlohmann::json{{"executable", (data.engines / "other.sh").string()}}.dump());
  if (status != 202) return std::nullopt;
  const std::string id = nlohmann::json::parse(body).at("request");
  const bool validated = test::wait_until([&] {
    const auto polled = connection.exchange(http::verb::get, "/api/v1/engine-registrations/" + id);
    return polled.first == 200 && polled.second.find("\"validated\"") != std::string::npos;
  });
  if (!validated) return std::nullopt;
  return shortage_request(http::verb::post, "/api/v1/engine-registrations/" + id + "/save", "{}");
}

TEST(DescriptorShortage, TheFirstRequestAtAShortageGetsTheAnswerItGetsWithRoom) {
  const std::string engine_path = std::string("/api/v1/engine-management/") + kShortageEngineId;
  const std::vector<ShortageCase> cases = {
      {"engines folder listing",
       [](ShortageConnection&, const ShortageData&) {
         return shortage_request(http::verb::get, "/api/v1/engine-files");
       }},
      {"registration proposal",
       [](ShortageConnection&, const ShortageData& data) {
         return shortage_request(
             http::verb::post, "/api/v1/engine-registrations",
             nlohmann::json{{"executable", (data.engines / "other.sh").string()}}.dump());
       }},
      {"registration save", shortage_registration_save},
      {"engine settings",
       [&](ShortageConnection&, const ShortageData&) {
         return shortage_request(http::verb::get, engine_path);
       }},
      {"engine settings save",
       [&](ShortageConnection&, const ShortageData& data) {
         return shortage_request(http::verb::post, engine_path,
                                 nlohmann::json{{"token", data.token()},
                                                {"label", "Renamed"},
                                                {"args", nlohmann::json::array()},
                                                {"options", nlohmann::json::object()}}
                                     .dump());
       }},
      {"download start",
       [](ShortageConnection&, const ShortageData&) {
         return shortage_request(http::verb::post, "/api/v1/engine-downloads",
                                 nlohmann::json{{"package", "test-engine"}}.dump());
       }},
      {"engine removal",
       [&](ShortageConnection&, const ShortageData& data) {
         return shortage_request(
             http::verb::post, engine_path + "/remove",
             nlohmann::json{{"token", data.token()}, {"delete_files", false}}.dump());
       }},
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
