// The loopback peers of the download tests (see tls_fixture.hpp).
#include "tls_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "support/process.hpp"
#include "support/wait.hpp"

namespace pellucor::test {

namespace fs = std::filesystem;

namespace {

// Runs openssl in the PKI folder, so relative file names land there. A failure is recorded as a
// non-fatal test failure that includes openssl's stderr.
bool run_openssl(const std::vector<std::string>& args, const fs::path& dir) {
  ProcessOptions options;
  options.working_dir = dir;
  auto result = run_process("/usr/bin/openssl", args, options);
  if (result.exit_code != 0) ADD_FAILURE() << "openssl failed: " << result.err;
  return result.exit_code == 0;
}

}  // namespace

TestPki::TestPki() {
  const auto& d = dir_.path();
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < kCertifiedHosts.size(); ++i) {
    // Example with two hosts: "subjectAltName=DNS:github.com,DNS:objects.githubusercontent.com".
    san += (i ? ",DNS:" : "DNS:") + kCertifiedHosts[i];
  }
  write_file(d / "server.ext", san +
                                   "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                   "extendedKeyUsage=serverAuth\n");
  // The three steps are chained with &&, so a failing step skips the rest and leaves ok_ false.
  // They make a self-signed CA valid for two days, a server key and CSR, and then the server
  // certificate signed with the extensions from server.ext.
  ok_ =
      run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                   "/CN=Pellucor Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                  d) &&
      run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=github.com"},
                  d) &&
      run_openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                   "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                  d);
}

// Binding to port 0 lets the kernel choose a port. The socket is then closed, so another process
// can take the port before nginx binds it.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool wait_for_port(int port) {
  // Every probe uses a fresh socket, because a socket whose connect failed is not reused.
  return wait_until([port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  });
}

std::vector<std::string> connect_all_to(int port) {
  std::vector<std::string> out;
  for (const auto& host : kCertifiedHosts) {
    out.push_back(host + ":443:127.0.0.1:" + std::to_string(port));
  }
  out.push_back("storage.lczero.org:443:127.0.0.1:" + std::to_string(port));
  return out;
}

NginxServer::NginxServer(const TestPki& pki, const std::string& extra_locations) {
  const auto& d = dir_.path();
  fs::create_directories(d / "www");
  fs::create_directories(d / "tmp");
  port_ = free_loopback_port();
  std::ostringstream config;
  // Without a daemon or master process, the forked pid is the serving process itself. The access
  // log records only $http_range, one line per request.
  config << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << (d / "nginx.pid").string() << ";\n"
         << "error_log " << (d / "error.log").string() << ";\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  default_type application/octet-stream;\n"
         << "  log_format ranges \"$http_range\";\n"
         << "  access_log " << (d / "access.log").string() << " ranges;\n";
  // All temporary paths are moved into the test folder, so an unprivileged nginx never writes to
  // its default directories.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    config << "  " << kind << "_temp_path " << (d / "tmp" / kind).string() << ";\n";
  }
  config << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
         << "    ssl_certificate " << pki.certificate().string() << ";\n"
         << "    ssl_certificate_key " << pki.key().string() << ";\n"
         << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
         << "    root " << (d / "www").string() << ";\n"
         << extra_locations << "\n  }\n}\n";
  write_file(d / "nginx.conf", config.str());
  // The parent's pid is taken before fork so the child can detect that the parent died before
  // PR_SET_PDEATHSIG took effect, and exit at once.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // The child's stdin, stdout and stderr go to /dev/null; startup errors are read from error.log
    // instead.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string prefix = d.string() + "/";
    const std::string conf = (d / "nginx.conf").string();
    const std::string errors = (d / "error.log").string();
    ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e",
            errors.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // If nginx never accepts, it is killed and reaped, and pid_ = -1 makes ok() false and lets the
  // destructor skip it.
  if (!wait_for_port(port_)) {
    ADD_FAILURE() << "nginx did not start: " << read_file(d / "error.log");
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

NginxServer::~NginxServer() {
  // Waiting for the child after SIGTERM keeps the temporary folder from being removed while nginx
  // still writes its logs.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::vector<std::string> NginxServer::logged_ranges(std::size_t at_least) const {
  std::vector<std::string> out;
  (void)wait_until([&] {
    out.clear();
    std::error_code error;
    if (fs::exists(dir_.path() / "access.log", error)) {
      std::istringstream lines(read_file(dir_.path() / "access.log"));
      for (std::string line; std::getline(lines, line);) out.push_back(line);
    }
    return out.size() >= at_least;
  });
  return out;
}

FaultServer::FaultServer(const TestPki& pki, Handler handler) : handler_(std::move(handler)) {
  // A client that gives up closes its end while answers are still being written; the service
  // ignores SIGPIPE the same way.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context, pki.certificate().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, pki.key().c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "fault server: TLS set-up failed";
    SSL_CTX_free(context);
    return;
  }
  // context_ and listener_ are set only once each step succeeds, so a failed set-up leaves ok()
  // false and the destructor frees nothing that is missing.
  context_ = context;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel choose a port, which getsockname then reports; the backlog is 8.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "fault server: cannot listen";
    ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, once context_, listener_ and port_ all hold their final values.
  thread_ = std::thread([this] { serve(); });
}

FaultServer::~FaultServer() {
  // stopping_ is set before the shutdown, so the woken poll loop sees it. The thread is joined
  // before close, so serve() never uses a closed descriptor.
  stopping_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::vector<std::string> FaultServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FaultServer::serve() {
  while (!stopping_) {
    // The 50 ms poll lets serve() check stopping_ at least every 50 ms while no client connects.
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      // Reads only up to the empty line after the headers; a request body is never read.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        // The request is recorded before the handler runs, so requests() shows it even when the
        // answer that follows is broken.
        requests_.push_back(request);
      }
      const FaultReply reply = handler_(request);
      const std::string out = reply.head + reply.body;
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      // A stalled reply sends nothing more until the client sends data or closes (poll reports end
      // of file as readable), or the server stops.
      while (reply.stall && !stopping_) {
        pollfd peer{client, POLLIN, 0};
        if (::poll(&peer, 1, 50) > 0) break;  // the client gave up or closed
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(client);
  }
}

}  // namespace pellucor::test
