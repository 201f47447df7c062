// The real router and HTTP server in the test's own process (a forked child of it, for the tests
// that fill its descriptor table or block its pool), with a data folder that holds an engine, and
// a client connection kept open across requests as a browser keeps one.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/serial_executor.hpp"
#include "downloads/catalog.hpp"
#include "host/config.hpp"
#include "platform/descriptors.hpp"
#include "registry/config_edits.hpp"
#include "serving/build_router.hpp"
#include "serving/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::serving::test_service {

inline const std::string kCredential(64, 'c');
inline constexpr const char* kEngineId = "script";

// A UCI engine as a shell script: it answers the handshake and leaves at "quit".
inline void write_script_engine(const std::filesystem::path& path) {
  std::ofstream out(path);
  out << "#!/bin/sh\nwhile read -r line; do\n  case \"$line\" in\n"
      << "    uci) printf 'id name Script\\nuciok\\n';;\n"
      << "    isready) echo readyok;;\n    quit) exit 0;;\n  esac\ndone\n";
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A data folder of its own: config.json with one engine, and an engines folder that holds it,
// another engine and a subfolder. No archive unless a test adds one and saves.
struct ServiceData {
  test::TempDir dir{"in-process-service"};
  std::filesystem::path root = std::filesystem::canonical(dir.path());
  std::filesystem::path engines = root / "engines";
  std::filesystem::path config_path = root / "config.json";
  host::Config config;

  ServiceData() {
    std::filesystem::create_directories(engines / "more");
    write_script_engine(engines / "script.sh");
    write_script_engine(engines / "other.sh");
    config = host::default_configuration(false);
    config.owner_credential = kCredential;
    config.listen = "127.0.0.1:0";
    config.archive.reset();
    config.automatic_import = false;
    config.limits.requests_per_minute = 10000;
    config.limits.request_timeout_seconds = 60;
    config.engine_limits.handshake_ms = 10000;
    config.engines = {host::EngineConfig{.id = kEngineId,
                                         .label = "Script",
                                         .executable = engines / "script.sh",
                                         .args = {},
                                         .options = {}}};
    save();
  }

  // Writes `config` to config.json.
  void save() const {
    auto text = host::write_config_pretty(config);
    EXPECT_TRUE(text) << text.error();
    if (text) test::write_file(config_path, *text);
  }

  // The revision token the engine-management routes expect for config.json as it is now.
  [[nodiscard]] std::string token() const {
    return registry::revision_token(test::read_file(config_path));
  }
};

// One package to download, from a host the client refuses before it would connect.
inline BuildValues build_values_with_package() {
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

// The router and HTTP server of a data folder on a loop of two threads, marked as the service
// marks its own, the accept loop on a strand as the service runs it. Made in a forked child that
// ends with `_exit`: it is never destroyed, so its threads are never joined.
struct RunningService {
  std::expected<BuiltRouter, std::string> built;
  boost::asio::io_context io{2};
  std::shared_ptr<HttpServer> server;
  unsigned short port = 0;
  std::vector<std::thread> loops;
};

// Idle connections stay open however long a test takes.
inline std::unique_ptr<RunningService> start_service(const ServiceData& data, BuildValues values) {
  auto service = std::make_unique<RunningService>();
  service->built = build_router(data.config, data.config_path, std::move(values));
  if (!service->built) return nullptr;
  boost::asio::ip::tcp::acceptor acceptor(service->io,
                                          {boost::asio::ip::make_address("127.0.0.1"), 0});
  service->port = acceptor.local_endpoint().port();
  ConnectionLimits limits;
  limits.idle = std::chrono::minutes(10);
  service->server = std::make_shared<HttpServer>(std::move(acceptor), service->built->service,
                                                 service->built->handles.shutdown, limits);
  boost::asio::co_spawn(async::serial_executor(service->io.get_executor()), service->server->run(),
                        boost::asio::detached);
  for (int i = 0; i < 2; ++i) {
    service->loops.emplace_back([io = &service->io] {
      const platform::IoLoopThread loop;
      io->run();
    });
  }
  return service;
}

// A client connection kept open across requests, as a browser keeps one.
class ServiceConnection {
 public:
  explicit ServiceConnection(boost::asio::io_context& io) : io_(io), socket_(io) {}

  // A read gives up after `read_limit` rather than holding the child for ever.
  bool connect(unsigned short port, std::chrono::milliseconds read_limit = test::kWaitDeadline) {
    read_limit_ = read_limit;
    boost::system::error_code error;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
  }

  // Sends one guarded request and reads its answer: the status (0 when none came) and the body.
  std::pair<unsigned, std::string> exchange(boost::beast::http::verb method,
                                            const std::string& target,
                                            const std::string& body = {}) {
    namespace http = boost::beast::http;
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::origin, host::kWebApplicationOrigin);
    request.set("X-Pellucor-Protocol", "1");
    request.set(http::field::authorization, "Bearer " + kCredential);
    if (method == http::verb::post) {
      request.set(http::field::content_type, "application/json");
      request.body() = body;
    }
    request.prepare_payload();
    boost::system::error_code error;
    http::write(socket_, request, error);
    if (error) return {0, error.message()};
    // Read on the client's loop for at most the limit: a socket's own receive timeout does not
    // end a blocking read, which only waits again once it passes.
    http::response<http::string_body> response;
    bool read = false;
    http::async_read(socket_, buffer_, response, [&](boost::system::error_code done, std::size_t) {
      error = done;
      read = true;
    });
    io_.restart();
    io_.run_for(read_limit_);
    if (!read) {
      socket_.close();
      io_.restart();
      io_.run();
      return {0, "no answer within the read limit"};
    }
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
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::chrono::milliseconds read_limit_ = test::kWaitDeadline;
};

// A request a test sends, and the way a case makes it: on the connection while the service has
// room (a validated registration first, say); nullopt when that went wrong.
struct ServiceRequest {
  boost::beast::http::verb method;
  std::string target;
  std::string body;
};
using PrepareRequest =
    std::function<std::optional<ServiceRequest>(ServiceConnection&, const ServiceData&)>;

// A request that needs nothing beforehand.
inline PrepareRequest plain_request(boost::beast::http::verb method, std::string target,
                                    std::string body = {}) {
  return [=](ServiceConnection&, const ServiceData&) {
    return std::optional(ServiceRequest{method, target, body});
  };
}

inline const std::string kEnginePath = std::string("/api/v1/engine-management/") + kEngineId;

// The engine routes' requests that take the data folder's files or revision.
inline std::optional<ServiceRequest> registration_start(ServiceConnection&,
                                                        const ServiceData& data) {
  return ServiceRequest{
      boost::beast::http::verb::post, "/api/v1/engine-registrations",
      nlohmann::json{{"executable", (data.engines / "other.sh").string()}}.dump()};
}

// A registration of the other engine, validated and waiting to be saved; then its save.
inline std::optional<ServiceRequest> registration_save(ServiceConnection& connection,
                                                       const ServiceData& data) {
  namespace http = boost::beast::http;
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
  return ServiceRequest{http::verb::post, "/api/v1/engine-registrations/" + id + "/save", "{}"};
}

inline std::optional<ServiceRequest> settings_save(ServiceConnection&, const ServiceData& data) {
  return ServiceRequest{boost::beast::http::verb::post, kEnginePath,
                        nlohmann::json{{"token", data.token()},
                                       {"label", "Renamed"},
                                       {"args", nlohmann::json::array()},
                                       {"options", nlohmann::json::object()}}
                            .dump()};
}

inline std::optional<ServiceRequest> engine_removal(ServiceConnection&, const ServiceData& data) {
  return ServiceRequest{boost::beast::http::verb::post, kEnginePath + "/remove",
                        nlohmann::json{{"token", data.token()}, {"delete_files", false}}.dump()};
}

}  // namespace pellucor::serving::test_service
