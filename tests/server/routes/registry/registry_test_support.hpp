// Shared helpers of the engine registry's integration tests: an engines folder with copies of
// Debian's engines, authorised API calls against a running server, waiting for a registration's
// outcome, and an authenticated WebSocket client of the engine protocol.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"
#include "support/websocket.hpp"

namespace pellucor::test::registry {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kOrigin = "http://localhost:8788";
inline constexpr const char* kStockfish = "/usr/games/stockfish";

inline void copy_executable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

// A tiny UCI engine as a shell script that reports `name` (raw bytes) and answers the handshake.
inline void write_script_engine(const fs::path& path, const std::string& name) {
  std::ofstream out(path);
  out << "#!/bin/sh\nwhile read -r line; do\n  case \"$line\" in\n"
      << "    uci) printf 'id name %s\\nuciok\\n' '" << name << "';;\n"
      << "    isready) echo readyok;;\n    quit) exit 0;;\n  esac\ndone\n";
  out.close();
  fs::permissions(path, fs::perms::owner_all);
}

// An engine that reads every command and never answers one (it leaves at "quit"). Debian's
// xboard-only fairymax is no such engine here: started by the service it now and then dies of a
// segmentation fault on reading "uci", which ends the handshake before its deadline.
inline void write_silent_engine(const fs::path& path) {
  std::ofstream out(path);
  out << "#!/bin/sh\nwhile read -r line; do\n  [ \"$line\" = quit ] && exit 0\ndone\n";
  out.close();
  fs::permissions(path, fs::perms::owner_all);
}

inline HttpResponse api(const RunningServer& server, const std::string& method,
                        const std::string& target, const std::string& body = {},
                        const std::string& content_type = "application/json") {
  HttpRequest request;
  request.method = method;
  request.target = target;
  request.headers = guarded_headers(server.owner_token());
  if (!body.empty() || method == "POST") {
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    request.body = body;
  }
  return http_request(server.port(), request);
}

inline json body_of(const HttpResponse& response) {
  return json::parse(response.body, nullptr, false);
}

inline json start_registration(const RunningServer& server, const json& proposal,
                               int* status = nullptr) {
  const auto response = api(server, "POST", "/api/v1/engine-registrations", proposal.dump());
  if (status != nullptr) *status = response.status;
  return body_of(response);
}

// Asks until the request leaves "validating" (bounded; not a timing assertion); the last answer.
inline json wait_for_outcome(const RunningServer& server, const std::string& id) {
  json last;
  (void)wait_until([&] {
    last = body_of(api(server, "GET", "/api/v1/engine-registrations/" + id));
    return last.value("status", "") != "validating";
  });
  return last;
}

// A blocking WebSocket client of the engine protocol, authenticated by connect().
class SocketClient {
 public:
  bool connect(const RunningServer& server) {
    const auto ticket = issue_socket_ticket(server.port(), server.owner_token(), kOrigin);
    return client_.connect(server.port(), kOrigin) && client_.authenticate(ticket);
  }
  void send(const json& message) { client_.send(message); }
  json receive() { return client_.receive(); }
  // The message of `type`, or the end of the connection.
  json receive_until(const std::string& type) { return client_.receive_until(type).back(); }

 private:
  WebSocketClient client_;
};

}  // namespace pellucor::test::registry
