// Decoding speed of the 7z reader beside 7-Zip's own `7zz t`, on the multi-block LZMA2 fixture,
// a larger multi-block LZMA2 archive and a solid LZMA2 archive (one stream, no dictionary
// resets), both made at start-up, and the BCJ2 fixture. Reports output MB/s (bytes_per_second) and
// the peak resident memory of each run (peak_rss_mb: ours measured by resetting the process's
// high-water mark, 7zz's from wait4).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "7z/sevenz.hpp"
#include "platform/resources.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return fs::path(PELLUCOR_TEST_DATA) / "7z" / name; }

// Archives made at start-up in a temporary folder, removed at exit.
class MadeArchives {
 public:
  MadeArchives() {
    dir_ = fs::temp_directory_path() / ("sevenz-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string src = fixture("src").string();
    const fs::path games(PELLUCOR_BENCH_GAMES);
    // One LZMA2 stream without dictionary resets: the parallel decoder cannot split it.
    run("cd '" + src + "' && /usr/bin/7zz a -bd -ms=on -m0=LZMA2 -mmt=1 '" + solid().string() +
        "' '" + games.string() + "' games");
    // Eight copies of the 5.5 MB PGN in 1 MiB LZMA2 blocks: large enough that 7zz's start-up
    // does not dominate its figure.
    fs::path big = dir_ / "big-44mb.pgn";
    {
      std::ofstream out(big, std::ios::binary);
      for (int i = 0; i < 8; ++i) {
        std::ifstream in(games, std::ios::binary);
        out << in.rdbuf();
      }
    }
    run("cd '" + dir_.string() + "' && /usr/bin/7zz a -bd -m0=LZMA2:d=1m:c=1m -mmt=4 '" +
        large().string() + "' big-44mb.pgn");
    fs::remove(big);
  }
  ~MadeArchives() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path solid() const { return dir_ / "solid-lzma2.7z"; }
  fs::path large() const { return dir_ / "large-multiblock.7z"; }

 private:
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null").c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", command.c_str());
    }
  }
  fs::path dir_;
};

const MadeArchives& made() {
  static const MadeArchives archives;
  return archives;
}

fs::path archive_for(int which) {
  switch (which) {
    case 0:
      return fixture("lzma2-multiblock.7z");
    case 1:
      return made().large();
    case 2:
      return made().solid();
    default:
      return fixture("bcj2-default.7z");
  }
}

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::uint64_t decode_all(const fs::path& path, std::uint32_t threads) {
  auto file = sevenz::open_archive_file(path.string());
  if (!file) return 0;
  auto reader = sevenz::open_7z_reader(*file, {});
  if (!reader) return 0;
  reader->thread_count = threads;
  std::vector<std::uint8_t> buffer(65536);
  std::uint64_t total = 0;
  auto walk = sevenz::for_each_entry(
      *reader,
      [&](const sevenz::SevenZEntry&,
          sevenz::Reader& data) -> std::expected<bool, sevenz::SevenZError> {
        for (;;) {
          auto got = data.read(buffer);
          if (!got) return std::unexpected(sevenz::SevenZError::other(got.error().text()));
          if (*got == 0) return true;
          total += *got;
        }
      });
  return walk ? total : 0;
}

// args: archive (0 multiblock fixture, 1 large multiblock, 2 solid, 3 BCJ2), threads (0 = all)
void BM_Reader(benchmark::State& state) {
  const fs::path path = archive_for(static_cast<int>(state.range(0)));
  std::uint32_t threads =
      state.range(1) == 0 ? sevenz::clamp_thread_count(pellucor::platform::usable_processor_count())
                          : static_cast<std::uint32_t>(state.range(1));
  reset_peak_rss();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = decode_all(path, threads);
    if (bytes == 0) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["threads"] = threads;
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.SetLabel(path.filename().string());
}

// `7zz t` on the same archive; args as above (threads 1 gives -mmt1, 0 its default).
void BM_7zz(benchmark::State& state) {
  const fs::path path = archive_for(static_cast<int>(state.range(0)));
  std::uint64_t bytes = decode_all(path, 1);
  long max_rss_kb = 0;
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::FILE* null = std::fopen("/dev/null", "w");
      if (null != nullptr) ::dup2(::fileno(null), 1);
      if (state.range(1) == 1) {
        ::execl("/usr/bin/7zz", "7zz", "t", "-mmt1", path.c_str(), nullptr);
      } else {
        ::execl("/usr/bin/7zz", "7zz", "t", path.c_str(), nullptr);
      }
      ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    max_rss_kb = std::max(max_rss_kb, usage.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("7zz t failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["peak_rss_mb"] = static_cast<double>(max_rss_kb) / 1024.0;
  state.SetLabel(path.filename().string() + (state.range(1) == 1 ? " -mmt1" : " default"));
}

BENCHMARK(BM_Reader)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_7zz)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
