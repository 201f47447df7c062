// WebSocket engine road benchmark against a running pellucor-server on loopback: the latency an
// engine `info` line gains on its way to the client (a scripted engine stamps every line with
// the monotonic clock in its node count), the `info` rate one session carries at paced and flat
// out engine output, and the server's memory with 16 sessions and 4 Stockfish engines open.
// Prints one table; everything it starts listens on 127.0.0.1 and is stopped at the end.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http.hpp"
#include "support/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using pellucor::test::RunningServer;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://localhost:8788";
const std::string kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// The scripted engine's stamps are CLOCK_MONOTONIC nanoseconds (Python's time.monotonic_ns).
std::uint64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(now.tv_nsec);
}

std::optional<std::string> issue_ticket(const RunningServer& server) {
  pellucor::test::HttpRequest request;
  request.method = "POST";
  request.target = "/api/v1/tickets";
  request.headers = {{"Origin", kOrigin},
                     {"X-Pellucor-Protocol", "1"},
                     {"Authorization", "Bearer " + server.owner_token()}};
  const auto response = pellucor::test::http_request(server.port(), request);
  if (response.status != 200) return std::nullopt;
  return json::parse(response.body).at("ticket").get<std::string>();
}

// A blocking WebSocket client whose reads give up after a while.
class Client {
 public:
  bool connect_and_authenticate(const RunningServer& server) {
    const auto ticket = issue_ticket(server);
    if (!ticket) return false;
    beast::error_code error;
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()}, error);
    if (error) return false;
    timeval timeout{20, 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::origin, kOrigin);
    }));
    ws_.handshake("127.0.0.1", "/api/v1/socket", error);
    if (error) return false;
    send({{"type", "authenticate"}, {"ticket", *ticket}});
    return receive().value("type", "") == "ready";
  }

  void send(const json& message) {
    ws_.text(true);
    beast::error_code error;
    ws_.write(asio::buffer(message.dump()), error);
  }

  // The next message, or {"closed": true}.
  json receive() {
    buffer_.clear();
    beast::error_code error;
    ws_.read(buffer_, error);
    if (error) return json{{"closed", true}};
    return json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
  }

  std::string open_engine(const std::string& engine_id) {
    send({{"type", "open_engine"}, {"request_id", "o"}, {"engine_id", engine_id}});
    const auto opened = receive();
    if (opened.value("type", "") != "engine_opened") {
      std::fprintf(stderr, "open_engine %s: %s\n", engine_id.c_str(), opened.dump().c_str());
      return {};
    }
    return opened.value("session_id", "");
  }

  void close() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
};

struct RunFigures {
  std::size_t infos = 0;
  double seconds = 0;  // search_started to bestmove, as the client saw them
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  bool complete = false;
  double server_cpu_ms = 0;  // user + system time the server spent over the run
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

// User plus system CPU time of a process, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Fields 3..13 precede utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One search on the stamping engine; `limit` picks its pattern (see stamp_engine.py).
RunFigures stamped_search(pid_t server, Client& client, const std::string& session_id,
                          const std::string& id, const json& limit) {
  const double cpu_before = cpu_ms(server);
  client.send({{"type", "search"},
               {"session_id", session_id},
               {"search_id", id},
               {"position_id", "p-" + id},
               {"fen", kStartFen},
               {"limit", limit}});
  RunFigures figures;
  std::vector<double> latencies;
  latencies.reserve(200'000);
  std::uint64_t started = 0;
  for (;;) {
    const auto message = client.receive();
    const std::uint64_t now = monotonic_ns();
    const std::string type = message.value("type", "");
    if (type == "search_started") {
      started = now;
    } else if (type == "info") {
      const auto stamp = message.at("info").value("nodes", std::uint64_t{0});
      latencies.push_back(static_cast<double>(now - stamp) / 1e6);
    } else if (type == "bestmove") {
      figures.seconds = static_cast<double>(now - started) / 1e9;
      figures.complete = true;
      break;
    } else {
      std::fprintf(stderr, "search %s: unexpected %s\n", id.c_str(), message.dump().c_str());
      break;
    }
  }
  figures.server_cpu_ms = cpu_ms(server) - cpu_before;
  figures.infos = latencies.size();
  if (!latencies.empty()) figures.max_ms = *std::max_element(latencies.begin(), latencies.end());
  figures.p50_ms = percentile(latencies, 0.50);
  figures.p99_ms = percentile(latencies, 0.99);
  return figures;
}

// Resident and peak resident memory of a process in KiB, from /proc.
struct Memory {
  long rss_kib = 0;
  long hwm_kib = 0;
};
Memory memory_of(pid_t pid) {
  Memory memory;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) memory.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) memory.hwm_kib = std::stol(line.substr(6));
  }
  return memory;
}

// Resident memory of the server's children (its engines) in KiB, and how many there are.
std::pair<long, int> children_rss_kib(pid_t parent) {
  long total = 0;
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {0, 0};
  while (dirent* entry = readdir(proc)) {
    const pid_t child = static_cast<pid_t>(std::atoi(entry->d_name));
    if (child <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      total += memory_of(child).rss_kib;
      ++count;
    }
  }
  closedir(proc);
  return {total, count};
}

}  // namespace

int main() {
  const std::string script = std::string(PELLUCOR_SOURCE_DIR) + "/bench/socket/stamp_engine.py";
  pellucor::test::ServerOptions options;
  options.edit_config = [&](json& config) {
    config["limits"]["requests_per_minute"] = 10000;
    config["limits"]["max_connections"] = 16;
    // Idleness counts client frames only; a client that just listens to a long run must stay.
    config["limits"]["idle_timeout_seconds"] = 300;
    config["engine_limits"]["max_processes"] = 4;
    // Python alone can take seconds to start on a loaded machine.
    config["engine_limits"]["handshake_ms"] = 10000;
    config["engines"] = json::array(
        {{{"id", "stamp"},
          {"label", "Stamp"},
          {"executable", "/usr/bin/python3"},
          {"args", {script}}},
         {{"id", "sf"}, {"label", "Stockfish"}, {"executable", "/usr/games/stockfish"}}});
  };
  std::string error;
  auto server = RunningServer::start(std::move(options), &error);
  if (!server) {
    std::fprintf(stderr, "server did not start: %s\n", error.c_str());
    return 1;
  }
  const pid_t pid = server->pid();
  const Memory at_start = memory_of(pid);

  std::printf("WebSocket engine road, one session, scripted engine stamping each info line\n");
  std::printf("%-22s %8s %8s %10s %10s %10s %12s\n", "engine output", "infos", "infos/s", "p50 ms",
              "p99 ms", "max ms", "srv CPU us/i");
  int failures = 0;
  {
    Client client;
    if (!client.connect_and_authenticate(*server)) {
      std::fprintf(stderr, "could not authenticate\n");
      return 1;
    }
    const std::string id = client.open_engine("stamp");
    if (id.empty()) return 1;
    int n = 0;
    // What the server spends with this session open and its engine idle, as a baseline.
    const double idle_before = cpu_ms(pid);
    std::this_thread::sleep_for(2s);
    const double idle_cpu_ms_per_s = (cpu_ms(pid) - idle_before) / 2.0;
    // Warm-up, not reported.
    (void)stamped_search(pid, client, id, "w", {{"kind", "nodes"}, {"nodes", 200}});
    const auto row = [](const std::string& name, const RunFigures& f) {
      std::printf("%-22s %8zu %8.0f %10.3f %10.3f %10.3f %12.1f\n", name.c_str(), f.infos,
                  f.seconds > 0 ? static_cast<double>(f.infos) / f.seconds : 0.0, f.p50_ms,
                  f.p99_ms, f.max_ms,
                  f.infos > 0 ? f.server_cpu_ms * 1000.0 / static_cast<double>(f.infos) : 0.0);
    };
    for (const std::uint64_t rate : {200, 1000, 2000, 3000, 5000, 10000}) {
      const auto f = stamped_search(pid, client, id, "r" + std::to_string(++n),
                                    {{"kind", "nodes"}, {"nodes", rate}});
      failures += f.complete ? 0 : 1;
      row("paced " + std::to_string(rate) + "/s", f);
    }
    const auto flood = stamped_search(pid, client, id, "flood", {{"kind", "depth"}, {"plies", 3}});
    failures += flood.complete ? 0 : 1;
    row("flat out (30k lines)", flood);
    std::printf("%-22s %8s %8s %10s %10s %10s %12.1f\n", "idle (CPU ms/s)", "-", "-", "-", "-", "-",
                idle_cpu_ms_per_s);
    client.send({{"type", "close_engine"}, {"session_id", id}});
    (void)client.receive();
    client.close();
  }

  // Memory: 16 authenticated sessions, then 4 of them with Stockfish open.
  std::this_thread::sleep_for(300ms);
  const Memory before_sessions = memory_of(pid);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Client>());
    if (!clients.back()->connect_and_authenticate(*server)) {
      std::fprintf(stderr, "session %d could not authenticate\n", i + 1);
      ++failures;
    }
  }
  std::this_thread::sleep_for(200ms);
  const Memory sixteen = memory_of(pid);
  for (int i = 0; i < 4; ++i) {
    if (clients[static_cast<std::size_t>(i)]->open_engine("sf").empty()) ++failures;
  }
  std::this_thread::sleep_for(300ms);
  const Memory with_engines = memory_of(pid);
  const auto [engines_kib, engine_count] = children_rss_kib(pid);
  for (auto& client : clients) client->close();
  clients.clear();

  std::printf("\nMemory of pellucor-server (VmRSS, KiB)\n");
  std::printf("%-44s %10s\n", "state", "RSS KiB");
  std::printf("%-44s %10ld\n", "started, no connection", at_start.rss_kib);
  std::printf("%-44s %10ld\n", "after the info runs, no connection", before_sessions.rss_kib);
  std::printf("%-44s %10ld\n", "16 authenticated sessions", sixteen.rss_kib);
  std::printf("%-44s %10ld\n", "16 sessions, 4 Stockfish engines open", with_engines.rss_kib);
  std::printf("%-44s %10ld\n",
              ("  its " + std::to_string(engine_count) + " engine processes together").c_str(),
              engines_kib);
  std::printf("%-44s %10ld\n", "server peak (VmHWM) over the whole run", with_engines.hwm_kib);
  std::printf("%-44s %10.1f\n", "per idle session, KiB",
              static_cast<double>(sixteen.rss_kib - before_sessions.rss_kib) / 16.0);

  const auto stopped = server->stop();
  if (stopped.exit_code != 0) {
    std::fprintf(stderr, "server exit code %d\n", stopped.exit_code);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
