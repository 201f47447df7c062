// A guarded HTTP client of one running pellucor-server, for the archive route tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/http.hpp"
#include "support/server.hpp"

namespace pellucor::test {

// Copies only the port and the owner token, so it holds no reference to the server and can be
// built anew for each call.
class ArchiveClient {
 public:
  explicit ArchiveClient(const RunningServer& server)
      : port_(server.port()), token_(server.owner_token()) {}

  // A GET sends no Content-Type header.
  [[nodiscard]] HttpResponse get(const std::string& target) const {
    return send("GET", target, "", std::nullopt);
  }
  // Defaults to JSON. Passing std::nullopt omits the Content-Type header, which the tests use to
  // draw a 415.
  [[nodiscard]] HttpResponse post(const std::string& target, const std::string& body,
                                  std::optional<std::string> type = "application/json") const {
    return send("POST", target, body, std::move(type));
  }
  [[nodiscard]] HttpResponse send(const std::string& method, const std::string& target,
                                  const std::string& body, std::optional<std::string> type) const {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers = guarded_headers(token_);
    if (type) request.headers.emplace_back("Content-Type", *type);
    request.body = body;
    // Sixty seconds leaves room for the 16 MiB uploads and thousand-game exports.
    request.timeout = std::chrono::seconds(60);
    return http_request(port_, request);
  }

 private:
  unsigned short port_;
  std::string token_;
};

// The body as JSON (a failed test when it is not).
inline nlohmann::json body_json(const HttpResponse& response) {
  // A body that is not JSON fails the current test with the body printed, and the discarded value
  // is still returned.
  auto value = nlohmann::json::parse(response.body, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << response.body;
  return value;
}

// Builds the exact text of an error answer, code first and then message, for byte-for-byte
// comparison. Nothing is escaped, so neither argument may hold a quote or a backslash.
inline std::string error_body(std::string_view code, std::string_view message) {
  return R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"("})";
}

}  // namespace pellucor::test
