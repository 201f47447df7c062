// Shared helpers of the engine driver's tests: running a coroutine to its end, scripted
// fake engines in temporary folders, configurations for the real engines, and the check
// that no child process (running or zombie) outlives a test.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "async/semaphore.hpp"
#include "async/serial_executor.hpp"
#include "engine/engine_process.hpp"
#include "engine/uci_handshake.hpp"
#include "engine/uci_search.hpp"
#include "host/config.hpp"

namespace pellucor::engine::test {

namespace asio = boost::asio;

inline const std::filesystem::path kStockfish = "/usr/games/stockfish";
inline const std::string kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// The pids of this process's children, zombies included, from /proc.
inline std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (parent == self) children.push_back(std::stoi(name));
  }
  return children;
}

// Runs `body` on a fresh io_context until every task it started (the readers too) ends.
template <typename Body>
void run_io(Body body) {
  asio::io_context context;
  async::mark_one_thread(context);
  auto done = asio::co_spawn(context, body(context.get_executor()), asio::use_future);
  context.run();
  done.get();  // rethrows a failed assertion's exception, if any
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "engine-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every test leaves no engine behind, and a closed pipe is an error, never a signal.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    slots_ = async::AsyncSemaphore::create(8);
  }
  void TearDown() override {
    EXPECT_TRUE(child_processes().empty()) << "an engine outlived its test";
  }

  async::SemaphorePermit slot() { return std::move(*slots_->try_acquire()); }

  static host::EngineLimits quick_limits() {
    host::EngineLimits limits;
    // Generous: only the tests of time-outs wait this long, and they set their own.
    limits.handshake_ms = 10000;
    limits.stop_ms = 300;
    limits.max_search_ms = 20000;
    limits.max_threads = 2;
    limits.max_hash_mib = 64;
    return limits;
  }

  // A copy of the scripted engine with its behaviour file; logs its input to log_path().
  host::EngineConfig fake_engine(nlohmann::json behaviour,
                                 std::map<std::string, std::string> options = {}) {
    const auto script = folder_.path() / "fake_engine.py";
    if (!std::filesystem::exists(script)) {
      std::filesystem::copy_file(
          std::filesystem::path(PELLUCOR_SOURCE_DIR) / "tests/server/engine/scripts/fake_engine.py",
          script);
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    if (!behaviour.contains("log")) behaviour["log"] = log_path().string();
    const auto behaviour_file =
        folder_.path() / ("behaviour-" + std::to_string(++behaviours_) + ".json");
    std::ofstream(behaviour_file) << behaviour.dump();
    return host::EngineConfig{.id = "fake",
                              .label = "Fake engine",
                              .executable = script,
                              .args = {behaviour_file.string()},
                              .options = std::move(options)};
  }

  static host::EngineConfig real_engine(const std::string& id, const std::filesystem::path& exe) {
    return host::EngineConfig{.id = id, .label = id, .executable = exe, .args = {}, .options = {}};
  }

  std::filesystem::path log_path() const { return folder_.path() / "input.log"; }
  std::vector<std::string> logged_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(log_path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  EngineResult<EngineProcess> spawn(const asio::any_io_executor& executor,
                                    const host::EngineConfig& config,
                                    host::EngineLimits limits = quick_limits(),
                                    std::vector<std::filesystem::path> tb = {}) {
    return spawn_engine_process(executor, config, limits, slot(), tb);
  }

  TempFolder folder_;
  std::shared_ptr<async::AsyncSemaphore> slots_;
  int behaviours_ = 0;
};

}  // namespace pellucor::engine::test
