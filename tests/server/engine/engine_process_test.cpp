// The engine process: output split into lines, command writes and their limits, the stderr
// ring, start failures, starts short of descriptors on an I/O loop, and the orderly stop, with
// scripted engines.
#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "async/serial_executor.hpp"
#include "async/worker_pool.hpp"
#include "engine_test_support.hpp"
#include "platform/descriptors.hpp"
#include "platform/fd.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace pellucor::engine::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Every element the reader delivers until the channel reports closed.
asio::awaitable<std::vector<NextLine>> drain(EngineProcess& process) {
  std::vector<NextLine> seen;
  for (;;) {
    NextLine next = co_await next_engine_line(process, Clock::now() + std::chrono::seconds(20));
    seen.push_back(next);
    if (next.status == NextLineStatus::closed || next.status == NextLineStatus::timed_out) break;
  }
  co_return seen;
}

class EngineProcessTest : public EngineTest {};

TEST_F(EngineProcessTest, OutputIsSplitIntoLines) {
  const std::string long_line(kMaxEngineLineBytes, 'x');
  // Far more lines than the channel holds, written at once: the reader has to wait for room
  // again and again, and lines cross the boundaries of its reads.
  std::string flood_output;
  std::vector<std::string> flood_lines;
  for (int i = 0; i < 3000; ++i) {
    flood_lines.push_back("info depth " + std::to_string(i % 40) + " nodes " + std::to_string(i) +
                          std::string(static_cast<std::size_t>(i % 97), '.'));
    flood_output += flood_lines.back() + "\n";
  }
  // A two-byte character whose bytes fall on both sides of the first read when the engine's
  // output is all there at once.
  const std::string before(kEngineReadChunk - kEngineReadChunk / 2 - 1, 'p');
  const std::string split_line(kEngineReadChunk / 2 - 1, 'q');
  const std::string split_output = before + "\n" + split_line + "\xc3\xa9\n";
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> lines;
    std::string failure;
  } cases[] = {
      {"crlf", "uciok\r\n", {"uciok"}, std::string(kEngineOutputClosed)},
      {"two carriage returns", "a\r\r\n", {"a"}, std::string(kEngineOutputClosed)},
      {"empty line", "\n", {""}, std::string(kEngineOutputClosed)},
      {"inner carriage return", "a\rb\n", {"a\rb"}, std::string(kEngineOutputClosed)},
      {"invalid utf-8",
       "\xff"
       "ab\xe2\x82\n\xc3\xa9\n",
       {"\xEF\xBF\xBD"
        "ab\xEF\xBF\xBD",
        "\xc3\xa9"},
       std::string(kEngineOutputClosed)},
      {"unterminated tail", "one\ntwo", {"one"}, std::string(kEngineOutputClosed)},
      {"longest line",
       long_line + "\nnext\n",
       {long_line, "next"},
       std::string(kEngineOutputClosed)},
      {"line too long", long_line + "y\nnext\n", {}, std::string(kEngineOutputLineTooLong)},
      {"more lines than the channel holds", flood_output, flood_lines,
       std::string(kEngineOutputClosed)},
      {"character across reads",
       split_output,
       {before, split_line + "\xc3\xa9"},
       std::string(kEngineOutputClosed)},
  };
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto process = spawn(executor, fake_engine({{"raw_hex", hex(c.output)}}));
      EXPECT_TRUE(process.has_value()) << c.name;
      if (!process) continue;
      std::vector<NextLine> seen = co_await drain(*process);
      std::vector<std::string> lines;
      for (const auto& next : seen) {
        if (next.status == NextLineStatus::line) lines.push_back(next.text);
      }
      EXPECT_EQ(lines, c.lines) << c.name;
      // After the lines: the reader's failure text, then closed.
      EXPECT_GE(seen.size(), 2u);
      if (seen.size() < 2) continue;
      EXPECT_EQ(seen[seen.size() - 2].status, NextLineStatus::failure) << c.name;
      EXPECT_EQ(seen[seen.size() - 2].text, c.failure) << c.name;
      EXPECT_EQ(seen.back().status, NextLineStatus::closed) << c.name;
      co_await shutdown_engine(*process);
    }
  });
}

TEST_F(EngineProcessTest, CommandsAreCheckedAndWritten) {
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto process = spawn(executor, fake_engine({}));
    EXPECT_TRUE(process.has_value());
    if (!process) co_return;
    struct Case {
      std::string command;
      bool accepted;
    } cases[] = {
        {std::string(kMaxUciCommandBytes, 'a'), true},
        {std::string(kMaxUciCommandBytes + 1, 'a'), false},
        {"go\ndepth 1", false},
        {"isready\r", false},
        {std::string("is\0ready", 8), false},
        {"", true},
    };
    for (const auto& c : cases) {
      auto written = co_await write_uci_command(*process, c.command);
      EXPECT_EQ(written.has_value(), c.accepted) << c.command.size();
      if (!c.accepted) {
        EXPECT_EQ(written.error(),
                  (EngineError{FailureKind::refused, std::string(kInvalidUciCommand)}));
      }
    }
    EXPECT_TRUE(co_await write_uci_command(*process, "quit"));
    co_await shutdown_engine(*process);
    // Only the accepted commands reached the engine.
    auto lines = logged_lines();
    EXPECT_EQ(lines.size(), 3u);
    if (lines.size() == 3) {
      EXPECT_EQ(lines[0].size(), kMaxUciCommandBytes);
      EXPECT_EQ(lines[1], "");
      EXPECT_EQ(lines[2], "quit");
    }
  });
}

TEST_F(EngineProcessTest, WritesToAnEngineThatStopsReadingTimeOut) {
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto process = spawn(executor, fake_engine({{"never_read", true}}));
    EXPECT_TRUE(process.has_value());
    if (!process) co_return;
    // The pipe holds 64 KiB; the second such command cannot fit.
    EngineResult<void> written;
    for (int i = 0; i < 4 && written; ++i) {
      written = co_await write_uci_command(*process, std::string(kMaxUciCommandBytes, 'a'));
    }
    EXPECT_FALSE(written.has_value());
    if (!written) {
      EXPECT_EQ(written.error(),
                (EngineError{FailureKind::unusable, std::string(kEngineInputTimedOut)}));
    }
    co_await shutdown_engine(*process);
  });
}

TEST_F(EngineProcessTest, WritesToAnExitedEngineFailAsClosed) {
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto process = spawn(executor, fake_engine({{"exit_on", "bye"}}));
    EXPECT_TRUE(process.has_value());
    if (!process) co_return;
    EXPECT_TRUE(co_await write_uci_command(*process, "bye"));
    auto seen = co_await drain(*process);
    EXPECT_EQ(seen.front().text, kEngineOutputClosed);
    // The end of its output comes before the end of the process (the interpreter closes its
    // standard output while it shuts down): wait until the engine has really gone.
    EXPECT_TRUE(process->child.wait_for_exit(std::chrono::seconds(60)).value_or(false));
    auto written = co_await write_uci_command(*process, "isready");
    EXPECT_FALSE(written.has_value());
    if (!written) {
      EXPECT_EQ(written.error(),
                (EngineError{FailureKind::unusable, std::string(kEngineInputClosed)}));
    }
    co_await shutdown_engine(*process);
  });
}

TEST_F(EngineProcessTest, StderrKeepsOnlyItsTail) {
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto process =
        spawn(executor, fake_engine({{"stderr_bytes", 40000}, {"raw_hex", hex("done\n")}}));
    EXPECT_TRUE(process.has_value());
    if (!process) co_return;
    co_await drain(*process);
    // The stdout end comes first; wait until the drainer has read the rest. On a slow machine the
    // ring is full long before that, so the wait is for a ring that ends with the engine's last
    // byte (39999 % 10).
    std::string tail;
    const auto deadline = std::chrono::steady_clock::now() + pellucor::test::kWaitDeadline;
    while ((tail.size() < kStderrTailBytes || tail.back() != '9') &&
           std::chrono::steady_clock::now() < deadline) {
      tail = engine_stderr_tail(*process);
      asio::steady_timer pause(executor, std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(tail.size(), kStderrTailBytes);
    // The last byte written was 39999 % 10.
    EXPECT_EQ(tail.back(), '9');
    EXPECT_EQ(tail.front(), static_cast<char>('0' + (40000 - kStderrTailBytes) % 10));
    co_await shutdown_engine(*process);
    EXPECT_EQ(engine_stderr_tail(*process), "");
  });
}

TEST_F(EngineProcessTest, FailedStartsGiveTheSlotBack) {
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto one = async::AsyncSemaphore::create(1);
    struct Case {
      std::filesystem::path executable;
      std::string_view failure;
    } cases[] = {
        {"stockfish", kEngineFolderUnavailable},
        {folder_.path() / "missing-engine", kEngineNotStarted},
        {folder_.path(), kEngineNotStarted},
    };
    for (const auto& c : cases) {
      auto permit = one->try_acquire();
      EXPECT_TRUE(permit.has_value());
      if (!permit) co_return;
      auto process = spawn_engine_process(executor, real_engine("x", c.executable), quick_limits(),
                                          std::move(*permit), {});
      EXPECT_FALSE(process.has_value());
      if (!process) {
        EXPECT_EQ(process.error(), (EngineError{FailureKind::not_started, std::string(c.failure)}));
      }
      EXPECT_EQ(one->available(), 1u);
    }
  });
}

// An I/O loop never waits for descriptor relief. With the descriptor table full and relief that
// comes only when the test gives it, an engine start on the loop waits for it on the blocking
// pool, and meanwhile another engine on the same loop is served; once room is made, the start
// goes through. In a child of the test, whose descriptor table the test fills.
TEST_F(EngineProcessTest, AStartShortOfDescriptorsLeavesItsLoopServingTheOtherEngines) {
  enum : int { kOk, kSetUp, kFirstNotStarted, kNotAskedOffTheLoop, kLoopHeldUp, kSecondNotStarted };
  const int result = ::pellucor::test::in_child_process([&] {
    // Made before the table is full: the scripted engine reads its behaviour from a file.
    const host::EngineConfig config = fake_engine({});
    asio::io_context loop(1);
    async::mark_one_thread(loop);
    auto work = asio::make_work_guard(loop);
    std::thread loop_thread([&loop] {
      const platform::IoLoopThread io_loop;
      loop.run();
    });
    const auto blocking_pool = async::WorkerPool::start(1).value();
    async::WorkerPool& blocking = *blocking_pool;
    const auto start = [&] {
      return asio::co_spawn(loop,
                            start_engine_process(blocking.get_executor(), loop.get_executor(),
                                                 config, quick_limits(), slot(), {}),
                            asio::use_future);
    };
    const auto ready = [&](EngineProcess& process) {
      return asio::co_spawn(loop, wait_engine_ready(process), asio::use_future);
    };
    std::vector<EngineProcess> engines;
    const auto finish = [&](int code) {
      for (auto& engine : engines) {
        asio::co_spawn(loop, shutdown_engine(engine), asio::use_future).wait();
      }
      work.reset();
      loop_thread.join();
      return code;
    };

    auto first = start().get();
    if (!first) return finish(kFirstNotStarted);
    engines.push_back(std::move(*first));
    if (!ready(engines[0]).get()) return finish(kFirstNotStarted);

    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return finish(kSetUp);
    limit.rlim_cur = 128;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return finish(kSetUp);
    std::vector<platform::UniqueFd> held;
    for (;;) {
      platform::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd) break;
      held.push_back(std::move(fd));
    }
    // Relief that chooses what it is asked for and gives it back only when the test does.
    std::mutex mutex;
    std::condition_variable asked_again;
    int asked = 0;
    const platform::DescriptorRelief relief(
        [&](std::size_t wanted) {
          {
            std::lock_guard lock(mutex);
            ++asked;
          }
          asked_again.notify_all();
          return wanted;
        },
        2 * ::pellucor::test::kWaitDeadline);
    const auto give_back = [&] {
      const std::size_t count = held.size();
      held.clear();
      platform::descriptors_released(count);
    };

    auto second = start();
    bool asked_off_the_loop = false;
    {
      // Asked on the loop, which goes on, and again by the pool's thread, which then waits.
      std::unique_lock lock(mutex);
      asked_off_the_loop =
          asked_again.wait_for(lock, ::pellucor::test::kWaitDeadline, [&] { return asked >= 2; });
    }
    auto answered = ready(engines[0]);
    const bool served =
        answered.wait_for(::pellucor::test::kWaitDeadline) == std::future_status::ready &&
        answered.get() && second.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    give_back();
    auto started = second.get();
    if (started) engines.push_back(std::move(*started));
    if (!asked_off_the_loop) return finish(kNotAskedOffTheLoop);
    if (!served) return finish(kLoopHeldUp);
    if (!started || !ready(engines[1]).get()) return finish(kSecondNotStarted);
    return finish(kOk);
  });
  EXPECT_EQ(result, kOk);
}

TEST_F(EngineProcessTest, SessionIdsAreRandomHex) {
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto config = fake_engine({});
    auto first = spawn(executor, config);
    auto second = spawn(executor, config);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    EXPECT_EQ(first->session_id.size(), 32u);
    EXPECT_EQ(first->session_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first->session_id, second->session_id);
    EXPECT_EQ(first->name, "Fake engine");
    EXPECT_EQ(first->engine_id, "fake");
    co_await shutdown_engine(*first);
    co_await shutdown_engine(*second);
  });
}

TEST_F(EngineProcessTest, ShutdownTerminatesAnEngineThatIgnoresQuit) {
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto stubborn = spawn(executor, fake_engine({{"ignore_quit", true}}));
    auto polite = spawn(executor, fake_engine({}));
    EXPECT_TRUE(stubborn && polite);
    if (!stubborn || !polite) co_return;
    // Both are running and reading before they are stopped.
    EXPECT_TRUE(co_await wait_engine_ready(*stubborn));
    EXPECT_TRUE(co_await wait_engine_ready(*polite));
    co_await shutdown_engine(*stubborn);
    co_await shutdown_engine(*polite);
    EXPECT_TRUE(stubborn->child.reaped());
    EXPECT_TRUE(WIFSIGNALED(*stubborn->child.wait_status()));
    EXPECT_TRUE(polite->child.reaped());
    EXPECT_TRUE(WIFEXITED(*polite->child.wait_status()));
    // Both saw stop then quit.
    auto lines = logged_lines();
    EXPECT_EQ(lines,
              (std::vector<std::string>{"isready", "isready", "stop", "quit", "stop", "quit"}));
  });
}

TEST_F(EngineProcessTest, DroppingWithoutShutdownKillsTheEngine) {
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto process = spawn(executor, fake_engine({{"ignore_quit", true}}));
    EXPECT_TRUE(process.has_value());
    EXPECT_EQ(slots_->available(), 7u);
    process = engine_error(FailureKind::not_started, "dropped");
    EXPECT_EQ(slots_->available(), 8u);
    co_return;
  });
}

}  // namespace
}  // namespace pellucor::engine::test
