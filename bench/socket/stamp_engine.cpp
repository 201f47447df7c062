// A scripted UCI engine for the WebSocket benchmark, as bench/socket/stamp_engine.py but fast
// enough to outrun the service: the Python stand-in writes at most a few ten thousand lines per
// second and spends as much CPU per line as the service does, so its figures would hide the
// service's own. Every info line carries, as its node count, the CLOCK_MONOTONIC time (ns) at
// which it was written. The search limit chooses the pattern:
//   go nodes R   R info lines per second for one second, each written when it is due (a late
//                writer writes what is due at once, in one write), then bestmove
//   go depth D   D * 10000 info lines written as fast as possible, 1000 to a write, then bestmove
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::uint64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(now.tv_nsec);
}

void say(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (written <= 0) std::_Exit(1);
    done += static_cast<std::size_t>(written);
  }
}

void append_line(std::string& out) {
  char line[96];
  const int length =
      std::snprintf(line, sizeof line, "info depth 1 score cp 10 nodes %llu pv e2e4\n",
                    static_cast<unsigned long long>(monotonic_ns()));
  out.append(line, static_cast<std::size_t>(length));
}

void sleep_until(std::uint64_t due_ns) {
  timespec due{static_cast<time_t>(due_ns / 1'000'000'000ULL),
               static_cast<long>(due_ns % 1'000'000'000ULL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
  }
}

}  // namespace

int main() {
  std::string raw;
  std::string out;
  while (std::getline(std::cin, raw)) {
    std::istringstream words(raw);
    std::vector<std::string> command;
    for (std::string word; words >> word;) command.push_back(word);
    if (command.empty()) continue;
    if (command[0] == "uci") {
      say("id name Stamp\nid author Bench\nuciok\n");
    } else if (command[0] == "isready") {
      say("readyok\n");
    } else if (command.size() >= 3 && command[0] == "go" && command[1] == "nodes") {
      const std::uint64_t rate = std::stoull(command[2]);
      const std::uint64_t start = monotonic_ns();
      std::uint64_t written = 0;
      while (written < rate) {
        const std::uint64_t elapsed = monotonic_ns() - start;
        const std::uint64_t due =
            std::min<std::uint64_t>(rate, elapsed * rate / 1'000'000'000ULL + 1);
        if (due > written) {
          out.clear();
          for (; written < due; ++written) append_line(out);
          say(out);
        } else {
          sleep_until(start + written * 1'000'000'000ULL / rate);
        }
      }
      say("bestmove e2e4\n");
    } else if (command.size() >= 3 && command[0] == "go" && command[1] == "depth") {
      const std::uint64_t count = std::stoull(command[2]) * 10000;
      constexpr std::uint64_t kChunk = 1000;
      for (std::uint64_t sent = 0; sent < count; sent += kChunk) {
        out.clear();
        for (std::uint64_t i = 0; i < kChunk && sent + i < count; ++i) append_line(out);
        say(out);
      }
      say("bestmove e2e4\n");
    } else if (command[0] == "stop") {
      say("bestmove e2e4\n");
    } else if (command[0] == "quit") {
      return 0;
    }
  }
  return 0;
}
