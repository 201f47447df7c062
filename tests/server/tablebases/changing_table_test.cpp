// Table files that change while they are mapped: cut, removed, replaced or rewritten in place
// under running probes. Every probe answers the right value or a corrupt or missing table, and
// the process lives on; bus errors elsewhere still reach the handler that was there before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chess/fen.hpp"
#include "support/http.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "tablebases/prober.hpp"
#include "tablebases/table_file.hpp"

namespace pellucor::tablebases {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const fs::path kData = fs::path(PELLUCOR_TEST_DATA) / "syzygy";

// The material of the largest table of the fixtures: a rewrite of it takes long enough to be met.
constexpr std::string_view kChanging = "KBNvK";

void copy_tables(const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(kData / "tables")) {
    fs::copy_file(entry.path(), to / entry.path().filename());
    fs::permissions(to / entry.path().filename(), fs::perms::owner_write, fs::perm_options::add);
  }
}

// The tables of `dir`, as the service registers them: a file caught in the middle of a rewrite
// has a size no table has, and stays out.
TableSet tables_in(const fs::path& dir) {
  TableSet set;
  for (const auto& entry : fs::directory_iterator(dir)) {
    (void)set.add(entry.path(), entry.file_size());
  }
  return set;
}

struct Expected {
  chess::Position position;
  int wdl = 0;
  int dtz = 0;
};

// The positions of the fixtures whose material is `material`, with their stored answers.
std::vector<Expected> positions_of(std::string_view material) {
  std::vector<Expected> out;
  for (const char* file : {"endgame.epd", "endgame-large.epd"}) {
    std::ifstream in(kData / "epd" / file);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string board, side, castling, ep;
      fields >> board >> side >> castling >> ep;
      auto position = chess::read_fen(board + " " + side + " " + castling + " " + ep + " 0 1",
                                      chess::CastlingMode::standard);
      if (!position || material_of(*position).canonical_name() != material) continue;
      const auto number_after = [&](const std::string& op) {
        return std::stoi(line.substr(line.find(" " + op + " ") + op.size() + 2));
      };
      out.push_back({*position, number_after("wdl"), number_after("dtz")});
    }
  }
  return out;
}

bool is_table_failure(const ProbeFailure& failure) {
  return failure.kind == ProbeFailure::Kind::corrupt_table ||
         failure.kind == ProbeFailure::Kind::missing_table;
}

// Writes the bytes back in place the way `cp` does: cut to nothing, then written in pieces.
void rewrite_in_place(const fs::path& path, const std::string& bytes, std::size_t piece) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << path;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    ASSERT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
  }
  ::close(fd);
}

class TablebaseChangingTable : public ::testing::Test {
 protected:
  void SetUp() override {
    install_table_fault_handler();
    copy_tables(dir_.path());
    positions_ = positions_of(kChanging);
    ASSERT_GE(positions_.size(), 50u);
  }

  // Rewrites both tables of the material in place, one after the other, until stopped (at the
  // latest when the thread object goes away), in pieces of 4 KB to 64 KB or all at once.
  std::jthread start_rewrites(std::atomic<int>& rewrites) {
    std::vector<std::pair<fs::path, std::string>> files;
    for (const char* extension : {".rtbw", ".rtbz"}) {
      const fs::path name = std::string(kChanging) + extension;
      files.emplace_back(dir_ / name, test::read_file(kData / "tables" / name));
    }
    return std::jthread([files = std::move(files), &rewrites](std::stop_token stop) {
      for (std::size_t round = 0; !stop.stop_requested(); ++round) {
        const auto& [path, bytes] = files[round % 2];
        rewrite_in_place(path, bytes, round % 6 == 5 ? bytes.size() : 4096 << (round % 5));
        ++rewrites;
      }
    });
  }

  TempDir dir_{"tb-changing"};
  std::vector<Expected> positions_;
};

// What each change does to the probes after it, in a table set that had the table open and read:
// reads of pages the file no longer has fail; a file removed or replaced by a new one keeps
// answering from the old file, which stays whole, but the set reports it at its next check.
TEST_F(TablebaseChangingTable, EachChangeIsReportedAndNoProbeIsWrong) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool probes_fail;  // every probe after the change fails (else each is right or fails)
    ProbeFailure::Kind reported;
  };
  const std::vector<Case> cases{
      {"cut to nothing", [](const fs::path& p) { fs::resize_file(p, 0); }, true,
       ProbeFailure::Kind::corrupt_table},
      {"cut in half", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, false,
       ProbeFailure::Kind::corrupt_table},
      {"removed", [](const fs::path& p) { fs::remove(p); }, false,
       ProbeFailure::Kind::missing_table},
      {"replaced by a new file",
       [](const fs::path& p) {
         fs::copy_file(p, p.string() + ".new");
         fs::rename(p.string() + ".new", p);
       },
       false, ProbeFailure::Kind::corrupt_table},
  };
  for (const std::string extension : {".rtbw", ".rtbz"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " " + extension);
      const fs::path table = dir_ / (std::string(kChanging) + extension);
      const std::string original = test::read_file(kData / "tables" / table.filename());
      TableSet set = tables_in(dir_.path());
      ASSERT_TRUE(set.probe_dtz(positions_[0].position).has_value());
      ASSERT_TRUE(set.check_unchanged().has_value());
      c.change(table);
      int failed = 0;
      for (const auto& p : positions_) {
        auto wdl = set.probe_wdl_five(p.position);
        auto dtz = set.probe_dtz(p.position);
        if (wdl && dtz) {
          EXPECT_EQ(static_cast<int>(*wdl), p.wdl);
          EXPECT_EQ(dtz->value, p.dtz);
          continue;
        }
        ++failed;
        const auto& failure = wdl ? dtz.error() : wdl.error();
        EXPECT_EQ(failure.kind, ProbeFailure::Kind::corrupt_table) << failure.text();
      }
      if (c.probes_fail) {
        // Only probes that never read the cut table answer: with the DTZ table cut, those of
        // positions whose best move zeroes the move count.
        EXPECT_GE(failed, static_cast<int>(positions_.size()) / 2);
      }
      auto checked = set.check_unchanged();
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind, c.reported) << checked.error().text();
      EXPECT_EQ(checked.error().material, kChanging);
      EXPECT_EQ(checked.error().metric, extension == ".rtbw" ? Metric::wdl : Metric::dtz);
      test::write_file(table, original);
    }
  }
}

// Four probing threads, each with table sets made afresh (as every call of the service makes
// one), while the two tables are rewritten in place again and again.
TEST_F(TablebaseChangingTable, ProbesUnderInPlaceRewritesAnswerRightOrFail) {
  std::atomic<int> rewrites{0};
  auto writer = start_rewrites(rewrites);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<int> right{0};
  std::atomic<int> failed{0};
  std::atomic<int> met_a_change{0};  // failed in the middle of a read: the bus error was met
  std::atomic<int> wrong{0};
  std::vector<std::thread> probers;
  for (int t = 0; t < 4; ++t) {
    probers.emplace_back([&, t] {
      for (int round = 0; round < 400 && std::chrono::steady_clock::now() < deadline; ++round) {
        TableSet set = tables_in(dir_.path());
        for (std::size_t i = t; i < positions_.size(); i += 4) {
          const auto& p = positions_[i];
          auto wdl = set.probe_wdl_five(p.position);
          auto dtz = set.probe_dtz(p.position);
          if (wdl && dtz) {
            (static_cast<int>(*wdl) == p.wdl && dtz->value == p.dtz ? right : wrong)++;
          } else {
            const auto& failure = wdl ? dtz.error() : wdl.error();
            (is_table_failure(failure) ? failed : wrong)++;
            if (failure.detail.find("changed while") != std::string::npos) ++met_a_change;
          }
        }
      }
    });
  }
  for (auto& prober : probers) prober.join();
  writer.request_stop();
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(right.load(), 0);
  EXPECT_GT(rewrites.load(), 0);
  RecordProperty("right", right.load());
  RecordProperty("failed", failed.load());
  RecordProperty("met_a_change", met_a_change.load());
  RecordProperty("rewrites", rewrites.load());
  // After the last rewrite the tables are whole again.
  TableSet set = tables_in(dir_.path());
  auto wdl = set.probe_wdl_five(positions_[0].position);
  ASSERT_TRUE(wdl.has_value()) << wdl.error().text();
  EXPECT_EQ(static_cast<int>(*wdl), positions_[0].wdl);
}

// The service itself, probed over HTTP while `cp`-like rewrites of the table run: every answer
// is the one the whole table gives or a corrupt or missing table, and the service stays up.
TEST_F(TablebaseChangingTable, ServiceAnswersRightOrTableErrorUnderRewrites) {
  test::ServerOptions options;
  const std::string directory = dir_.path().string();
  options.edit_config = [directory](nlohmann::json& config) {
    config["tablebase_directories"] = {directory};
    config["limits"]["requests_per_minute"] = 10000;
  };
  std::string error;
  auto server = test::RunningServer::start(options, &error);
  ASSERT_NE(server, nullptr) << error;
  const auto headers = test::guarded_headers(server->owner_token());
  // Bishop and knight mate: every move from here stays in the changing material.
  const std::string target = "/api/v1/tablebases/probe?fen=8/8/8/4k3/8/8/8/KBN5+w+-+-+0+1";
  const auto whole = test::http_get(server->port(), target, headers);
  ASSERT_EQ(whole.status, 200) << whole.body;

  std::atomic<int> rewrites{0};
  auto writer = start_rewrites(rewrites);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int same = 0;
  int table_errors = 0;
  for (int probe = 0; probe < 400 && std::chrono::steady_clock::now() < deadline; ++probe) {
    const auto answer = test::http_get(server->port(), target, headers);
    if (answer.status == 200) {
      EXPECT_EQ(answer.body, whole.body);
      ++same;
      continue;
    }
    ASSERT_EQ(answer.status, 422) << answer.error << answer.body;
    const auto code = nlohmann::json::parse(answer.body)["code"];
    EXPECT_TRUE(code == "corrupt_table" || code == "missing_table") << answer.body;
    ++table_errors;
  }
  writer.request_stop();
  writer.join();
  RecordProperty("same", same);
  RecordProperty("rewrites", rewrites.load());
  RecordProperty("table_errors", table_errors);
  const auto after = test::http_get(server->port(), target, headers);
  EXPECT_EQ(after.status, 200) << after.error;
  EXPECT_EQ(after.body, whole.body);
  EXPECT_FALSE(server->wait_for_exit(std::chrono::milliseconds(0)).has_value());
}

// A bus error outside the tables goes on to the handler there before, or ends the process as
// it always did. Each case runs in a new process, since the handlers are process-wide.
void fault_outside_tables() {
  const int fd = ::memfd_create("not-a-table", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 8192), 0);
  const auto* bytes =
      static_cast<const volatile char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  (void)bytes[4096];
}

void exit_three(int, siginfo_t*, void*) { ::_exit(3); }

TEST(TablebaseFaultHandler, OtherFaultsStillEndTheProcess) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's handler comes before ours and reports the fault itself";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_table_fault_handler();
        fault_outside_tables();
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

TEST(TablebaseFaultHandler, OtherFaultsReachThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction previous {};
        previous.sa_sigaction = exit_three;
        previous.sa_flags = SA_SIGINFO;
        sigemptyset(&previous.sa_mask);
        ::sigaction(SIGBUS, &previous, nullptr);
        install_table_fault_handler();
        fault_outside_tables();
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace pellucor::tablebases
