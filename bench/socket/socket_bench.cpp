// WebSocket engine road benchmark against a running pellucor-server on loopback: the latency an
// engine `info` line gains on its way to the client (a scripted engine stamps every line with
// the monotonic clock in its node count), the `info` rate one session carries at paced and flat
// out engine output, the CPU the service and the stand-in engine spend per line, and the
// server's memory with 16 sessions and 4 Stockfish engines open. Everything it starts listens on
// 127.0.0.1 and is stopped at the end.
//
//   socket_bench [--server EXE]... [--engine native|python] [--runs N] [--rates 200,1000,...]
//                [--flood-plies P] [--server-cpus LIST] [--client-cpus LIST] [--no-memory]
//
// --server        the pellucor-server to measure (default: the one built beside this bench);
//                 given more than once, the servers are run in turn (A B A B ...) and every
//                 figure is the median over --runs runs of each, so a peer and ours are
//                 compared under the same load
// --engine        the stand-in: native (stamp_engine, built beside this bench; it outruns the
//                 service) or python (stamp_engine.py, which tops out below the service)
// --rates         paced rows, info lines per second, each for one second
// --flood-plies   the flat-out row writes P * 10,000 lines as fast as the stand-in can
// --server-cpus   runs the server (and so its engines) under `taskset -c LIST`
// --client-cpus   pins this client to LIST
// CPU columns: the service's user + system time per carried line, and the stand-in's own
// (both from the kernel's per-thread run time, so sub-tick precise).
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using pellucor::test::children_of;
using pellucor::test::RunningServer;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://localhost:8788";
const std::string kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// The scripted engine's stamps are CLOCK_MONOTONIC nanoseconds.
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

  // The next message, or {"closed": true}. Each WebSocket message must hold one JSON message.
  json receive() {
    const auto text = receive_text();
    if (!text) return json{{"closed", true}};
    return json::parse(*text, nullptr, false);
  }

  // The next message's text (valid until the next receive), or nothing once the connection
  // has ended.
  std::optional<std::string_view> receive_text() {
    buffer_.clear();
    beast::error_code error;
    ws_.read(buffer_, error);
    if (error) return std::nullopt;
    const auto data = buffer_.cdata();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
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
  double rate = 0;  // infos per second, search_started to bestmove as the client saw them
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  bool complete = false;
  double server_us_per_info = 0;
  double engine_us_per_info = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

// Run time of every thread of a process, in nanoseconds (the kernel's own accounting, exact to
// the scheduler's clock, unlike the 10 ms ticks of /proc/PID/stat).
double cpu_ns(pid_t pid) {
  if (pid <= 0) return 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (folder == nullptr) return 0;
  double total = 0;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    double ran = 0;
    if (schedstat >> ran) total += ran;
  }
  closedir(folder);
  return total;
}

// The node count (the stamp) of an info message's text.
std::uint64_t stamp_of(std::string_view text) {
  constexpr std::string_view kNodes = R"("nodes":)";
  const auto at = text.find(kNodes);
  std::uint64_t stamp = 0;
  if (at != std::string_view::npos) {
    const char* first = text.data() + at + kNodes.size();
    std::from_chars(first, text.data() + text.size(), stamp);
  }
  return stamp;
}

// One search on the stamping engine; `limit` picks its pattern (see stamp_engine.cpp). The
// messages are read without building a document for each, so that the client keeps up with
// the service flat out: the service writes `type` first and the members in their declared
// order. Each message is still checked to be exactly one JSON value.
RunFigures stamped_search(pid_t server, pid_t engine, Client& client, const std::string& session_id,
                          const std::string& id, const json& limit) {
  const double server_before = cpu_ns(server);
  const double engine_before = cpu_ns(engine);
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
    const auto text = client.receive_text();
    const std::uint64_t now = monotonic_ns();
    if (!text || !json::accept(text->begin(), text->end())) {
      std::fprintf(stderr, "search %s: %s\n", id.c_str(),
                   text ? "a message that is not one JSON value" : "the connection ended");
      break;
    }
    if (text->starts_with(R"({"type":"search_started",)")) {
      started = now;
    } else if (text->starts_with(R"({"type":"info",)")) {
      latencies.push_back(static_cast<double>(now - stamp_of(*text)) / 1e6);
    } else if (text->starts_with(R"({"type":"bestmove",)")) {
      const double seconds = static_cast<double>(now - started) / 1e9;
      figures.rate = seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0;
      figures.complete = true;
      break;
    } else {
      std::fprintf(stderr, "search %s: unexpected %.*s\n", id.c_str(),
                   static_cast<int>(text->size()), text->data());
      break;
    }
  }
  // The engine's bestmove is its last line; its CPU is complete once the client has it.
  const double server_ns = cpu_ns(server) - server_before;
  const double engine_ns = cpu_ns(engine) - engine_before;
  figures.infos = latencies.size();
  if (!latencies.empty()) {
    figures.max_ms = *std::max_element(latencies.begin(), latencies.end());
    const double count = static_cast<double>(latencies.size());
    figures.server_us_per_info = server_ns / 1000.0 / count;
    figures.engine_us_per_info = engine_ns / 1000.0 / count;
  }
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

struct Options {
  std::vector<std::string> servers;
  std::string engine = "native";
  int runs = 1;
  std::vector<std::uint64_t> rates = {200, 1000, 2000, 5000, 10000, 20000};
  std::uint64_t flood_plies = 10;
  std::string server_cpus;
  std::string client_cpus;
  bool memory = true;
};

bool pin_self(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    const auto dash = item.find('-');
    const int first = std::stoi(item.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", name.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (name == "--server") {
      options.servers.push_back(value());
    } else if (name == "--engine") {
      options.engine = value();
      if (options.engine != "native" && options.engine != "python") return std::nullopt;
    } else if (name == "--runs") {
      options.runs = std::max(1, std::atoi(value().c_str()));
    } else if (name == "--rates") {
      options.rates.clear();
      std::stringstream items(value());
      for (std::string item; std::getline(items, item, ',');) {
        options.rates.push_back(std::stoull(item));
      }
    } else if (name == "--flood-plies") {
      options.flood_plies = std::max<std::uint64_t>(1, std::stoull(value()));
    } else if (name == "--server-cpus") {
      options.server_cpus = value();
    } else if (name == "--client-cpus") {
      options.client_cpus = value();
    } else if (name == "--no-memory") {
      options.memory = false;
    } else {
      return std::nullopt;
    }
  }
  if (options.servers.empty()) options.servers.push_back(pellucor::test::server_exe().string());
  return options;
}

void edit_config(json& config, const Options& options) {
  const std::string bench_dir = std::filesystem::path(PELLUCOR_BENCH_DIR).string();
  config["limits"]["requests_per_minute"] = 10000;
  config["limits"]["max_connections"] = 16;
  // Idleness counts client frames only; a client that just listens to a long run must stay.
  config["limits"]["idle_timeout_seconds"] = 300;
  config["engine_limits"]["max_processes"] = 4;
  // Python alone can take seconds to start on a loaded machine.
  config["engine_limits"]["handshake_ms"] = 10000;
  json stamp = {{"id", "stamp"}, {"label", "Stamp"}};
  if (options.engine == "python") {
    stamp["executable"] = "/usr/bin/python3";
    stamp["args"] = {std::string(PELLUCOR_SOURCE_DIR) + "/bench/socket/stamp_engine.py"};
  } else {
    stamp["executable"] = bench_dir + "/stamp_engine";
  }
  config["engines"] = json::array(
      {stamp, {{"id", "sf"}, {"label", "Stockfish"}, {"executable", "/usr/games/stockfish"}}});
}

struct Started {
  std::optional<pellucor::test::TempDir> dir;
  std::unique_ptr<RunningServer> server;
};

Started start_server(const std::string& exe, const Options& options) {
  Started started;
  pellucor::test::ServerOptions server_options;
  if (options.server_cpus.empty()) {
    server_options.exe = exe;
    server_options.edit_config = [&](json& config) { edit_config(config, options); };
  } else {
    started.dir.emplace("socket-bench");
    if (!pellucor::test::prepare_data_directory(
            started.dir->path(), [&](json& config) { edit_config(config, options); })) {
      return started;
    }
    // taskset execs the server, so the pid is the server's and its threads see the pinning
    // from their start.
    server_options.exe = "/usr/bin/taskset";
    server_options.args = {"-c",    options.server_cpus, exe,
                           "serve", "--data-dir",        started.dir->path().string()};
  }
  std::string error;
  started.server = RunningServer::start(std::move(server_options), &error);
  if (!started.server) std::fprintf(stderr, "server did not start: %s\n", error.c_str());
  return started;
}

// The rows of one run against one server; empty on failure.
std::vector<RunFigures> run_rows(const std::string& exe, const Options& options,
                                 double* idle_cpu_ms_per_s) {
  auto started = start_server(exe, options);
  if (!started.server) return {};
  auto& server = *started.server;
  const pid_t pid = server.pid();
  std::vector<RunFigures> rows;
  {
    Client client;
    if (!client.connect_and_authenticate(server)) {
      std::fprintf(stderr, "could not authenticate\n");
      return {};
    }
    const std::string id = client.open_engine("stamp");
    if (id.empty()) return {};
    const auto engines = children_of(pid);
    const pid_t engine = engines.size() == 1 ? engines.front() : 0;
    // What the server spends with this session open and its engine idle, as a baseline.
    const double idle_before = cpu_ns(pid);
    std::this_thread::sleep_for(2s);
    *idle_cpu_ms_per_s = (cpu_ns(pid) - idle_before) / 1e6 / 2.0;
    // Warm-up, not reported.
    (void)stamped_search(pid, engine, client, id, "w", {{"kind", "nodes"}, {"nodes", 200}});
    int n = 0;
    for (const std::uint64_t rate : options.rates) {
      rows.push_back(stamped_search(pid, engine, client, id, "r" + std::to_string(++n),
                                    {{"kind", "nodes"}, {"nodes", rate}}));
    }
    rows.push_back(stamped_search(pid, engine, client, id, "flood",
                                  {{"kind", "depth"}, {"plies", options.flood_plies}}));
    client.send({{"type", "close_engine"}, {"session_id", id}});
    (void)client.receive();
    client.close();
  }
  const auto stopped = server.stop();
  if (stopped.exit_code != 0) {
    std::fprintf(stderr, "server exit code %d\n", stopped.exit_code);
    return {};
  }
  return rows;
}

// The memory table, with the first server.
int memory_report(const std::string& exe, const Options& options) {
  int failures = 0;
  auto started = start_server(exe, options);
  if (!started.server) return 1;
  auto& server = *started.server;
  const pid_t pid = server.pid();
  const Memory at_start = memory_of(pid);
  const Memory before_sessions = memory_of(pid);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Client>());
    if (!clients.back()->connect_and_authenticate(server)) {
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
  long engines_kib = 0;
  const auto engines = children_of(pid);
  for (const pid_t engine : engines) engines_kib += memory_of(engine).rss_kib;
  for (auto& client : clients) client->close();
  clients.clear();

  std::printf("\nMemory of pellucor-server (VmRSS, KiB)\n");
  std::printf("%-44s %10s\n", "state", "RSS KiB");
  std::printf("%-44s %10ld\n", "started, no connection", at_start.rss_kib);
  std::printf("%-44s %10ld\n", "16 authenticated sessions", sixteen.rss_kib);
  std::printf("%-44s %10ld\n", "16 sessions, 4 Stockfish engines open", with_engines.rss_kib);
  std::printf("%-44s %10ld\n",
              ("  its " + std::to_string(engines.size()) + " engine processes together").c_str(),
              engines_kib);
  std::printf("%-44s %10ld\n", "server peak (VmHWM) over the whole run", with_engines.hwm_kib);
  std::printf("%-44s %10.1f\n", "per idle session, KiB",
              static_cast<double>(sixteen.rss_kib - before_sessions.rss_kib) / 16.0);
  const auto stopped = server.stop();
  if (stopped.exit_code != 0) ++failures;
  return failures;
}

double median_of(std::vector<double> values) { return percentile(std::move(values), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_options(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: socket_bench [--server EXE]... [--engine native|python] [--runs N] "
                 "[--rates R,...] [--flood-plies P] [--server-cpus LIST] [--client-cpus LIST] "
                 "[--no-memory]\n");
    return 2;
  }
  const Options& options = *parsed;
  if (!options.client_cpus.empty() && !pin_self(options.client_cpus)) {
    std::fprintf(stderr, "could not pin the client to %s\n", options.client_cpus.c_str());
    return 2;
  }
  std::vector<std::string> names;
  for (std::uint64_t rate : options.rates) names.push_back("paced " + std::to_string(rate) + "/s");
  names.push_back("flat out (" + std::to_string(options.flood_plies * 10) + "k lines)");

  // results[server][row] holds one RunFigures per run.
  std::vector<std::vector<std::vector<RunFigures>>> results(
      options.servers.size(), std::vector<std::vector<RunFigures>>(names.size()));
  std::vector<std::vector<double>> idle(options.servers.size());
  int failures = 0;
  for (int run = 0; run < options.runs; ++run) {
    for (std::size_t s = 0; s < options.servers.size(); ++s) {
      double idle_ms = 0;
      const auto rows = run_rows(options.servers[s], options, &idle_ms);
      if (rows.size() != names.size()) {
        ++failures;
        continue;
      }
      idle[s].push_back(idle_ms);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        failures += rows[r].complete ? 0 : 1;
        results[s][r].push_back(rows[r]);
      }
    }
  }

  std::printf("WebSocket engine road, one session, %s stand-in stamping each info line",
              options.engine.c_str());
  if (options.runs > 1) std::printf(" (median of %d runs, servers in turn)", options.runs);
  std::printf("\n");
  for (std::size_t s = 0; s < options.servers.size(); ++s) {
    std::printf("\nserver: %s\n", options.servers[s].c_str());
    std::printf("%-22s %8s %8s %9s %9s %9s %11s %11s\n", "engine output", "infos", "infos/s",
                "p50 ms", "p99 ms", "max ms", "srv us/info", "eng us/info");
    for (std::size_t r = 0; r < names.size(); ++r) {
      const auto& runs = results[s][r];
      if (runs.empty()) continue;
      const auto pick = [&](auto field) {
        std::vector<double> values;
        for (const auto& f : runs) values.push_back(field(f));
        return median_of(values);
      };
      std::printf("%-22s %8.0f %8.0f %9.3f %9.3f %9.3f %11.1f %11.1f\n", names[r].c_str(),
                  pick([](const RunFigures& f) { return static_cast<double>(f.infos); }),
                  pick([](const RunFigures& f) { return f.rate; }),
                  pick([](const RunFigures& f) { return f.p50_ms; }),
                  pick([](const RunFigures& f) { return f.p99_ms; }),
                  pick([](const RunFigures& f) { return f.max_ms; }),
                  pick([](const RunFigures& f) { return f.server_us_per_info; }),
                  pick([](const RunFigures& f) { return f.engine_us_per_info; }));
    }
    if (!idle[s].empty()) {
      std::printf("%-22s %8s %8s %9s %9s %9s %11.2f\n", "idle (srv CPU ms/s)", "-", "-", "-", "-",
                  "-", median_of(idle[s]));
    }
  }
  std::fflush(stdout);
  if (options.memory) failures += memory_report(options.servers.front(), options);
  return failures == 0 ? 0 : 1;
}
