// Loopback TLS peers for the download tests: a test certificate authority made with openssl at
// test time, an unprivileged nginx instance serving files (ranges, limit_rate, redirects, 404s)
// and a small fault-injecting TLS server for answers nginx will not give (wrong ranges and
// lengths, early ends, stalls). Everything listens on 127.0.0.1 and stops with its owner.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace pellucor::test {

// The host names the server certificate is made for.
inline const std::vector<std::string> kCertifiedHosts = {
    "github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com",
    "evil.example"};

// A CA and one server certificate (EC P-256) signed by it for `kCertifiedHosts`.
class TestPki {
 public:
  TestPki();
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  [[nodiscard]] std::filesystem::path certificate() const { return dir_ / "server.pem"; }
  [[nodiscard]] std::filesystem::path key() const { return dir_ / "server.key"; }

 private:
  TempDir dir_{"pki"};
  bool ok_ = false;
};

// A port that was free a moment ago on 127.0.0.1.
[[nodiscard]] int free_loopback_port();
// Waits up to five seconds for 127.0.0.1:port to accept a connection.
[[nodiscard]] bool wait_for_port(int port);

// nginx with its own prefix, config and logs in a temporary folder, serving `www()`.
// `extra_locations` is pasted into the server block.
class NginxServer {
 public:
  NginxServer(const TestPki& pki, const std::string& extra_locations);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  [[nodiscard]] bool ok() const { return pid_ > 0; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::filesystem::path www() const { return dir_ / "www"; }
  // The Range header of every request, in order ("-" when none). nginx logs a request after
  // its answer went out, so this waits up to two seconds for `at_least` lines.
  [[nodiscard]] std::vector<std::string> logged_ranges(std::size_t at_least = 0) const;

 private:
  TempDir dir_{"nginx"};
  int port_ = 0;
  pid_t pid_ = -1;
};

// One connection's answer from the fault server, given the request head it received.
struct FaultReply {
  std::string head;  // status line and header lines, each ending in CRLF, plus the empty line
  std::string body;
  // After the body, keep the connection open without sending anything until the server stops.
  bool stall = false;
};

class FaultServer {
 public:
  using Handler = std::function<FaultReply(const std::string& request)>;
  FaultServer(const TestPki& pki, Handler handler);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  [[nodiscard]] bool ok() const { return listener_ >= 0; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  void serve();
  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  void* context_ = nullptr;  // SSL_CTX
  std::thread thread_;
};

// CONNECT_TO entries that send every certified host's port 443 to 127.0.0.1:port.
[[nodiscard]] std::vector<std::string> connect_all_to(int port);

}  // namespace pellucor::test
