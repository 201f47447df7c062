// Event lines: their exact format, whole lines from concurrent writers, and a standard output
// that is closed or missing never ending the process.
#include "host/events.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace pellucor::host {
namespace {

TEST(EventLine, CompactWithKeysInByteOrder) {
  // Empty fields are written as an empty object.
  EXPECT_EQ(format_event_line(kEventStopped, {}), R"({"event":"stopped","fields":{}})");
  // Keys come out in byte order, whatever their order in the call: "address" before "version".
  EXPECT_EQ(format_event_line(kEventListening,
                              {{"version", "0.1.8"}, {"address", std::string("127.0.0.1:8790")}}),
            R"({"event":"listening","fields":{"address":"127.0.0.1:8790","version":"0.1.8"}})");
  EXPECT_EQ(format_event_line(kEventShutdownDeadline, {{"seconds", std::uint64_t{5}}}),
            R"({"event":"shutdown_deadline","fields":{"seconds":5}})");
  EXPECT_EQ(format_event_line(kEventCredentialRotated, {{"restart_required", true}}),
            R"({"event":"credential_rotated","fields":{"restart_required":true}})");
  // Any event name is accepted, and unsigned numbers are written unquoted.
  EXPECT_EQ(format_event_line("request", {{"status", 200u}, {"elapsed_ms", 3u}}),
            R"({"event":"request","fields":{"elapsed_ms":3,"status":200}})");
}

TEST(EventLine, MessagesAreEscapedSoTheEventStaysOneLine) {
  const std::string line = format_event_line(
      kEventStartupFailed, {{"message", std::string_view("say \"no\"\\ \r\nnext\tline \x01")}});
  EXPECT_EQ(
      line,
      R"({"event":"startup_failed","fields":{"message":"say \"no\"\\ \r\nnext\tline \u0001"}})");
  // No raw line feed remains, so each event is a single line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Parsing the line back gives the original message.
  auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["fields"]["message"], "say \"no\"\\ \r\nnext\tline \x01");
}

TEST(EventLine, GenericFieldsAreSortedAndNonObjectsBecomeEmpty) {
  nlohmann::json fields = {{"version", "0.1.8"}, {"address", "[::1]:8790"}};
  EXPECT_EQ(format_event_line_value(kEventListening, fields),
            R"({"event":"listening","fields":{"address":"[::1]:8790","version":"0.1.8"}})");
  // A null value, like any non-object, is written as an empty object.
  EXPECT_EQ(format_event_line_value(kEventStopped, nlohmann::json()),
            R"({"event":"stopped","fields":{}})");
}

// Runs `body` with standard output sent to a file and returns what was written.
template <typename Body>
std::string capture_stdout(Body body) {
  test::TempDir dir("events");
  const auto path = dir / "out";
  // Flushing before the switch keeps output still buffered from earlier out of the file.
  std::fflush(stdout);
  // The saved copy is what lets standard output be restored afterwards.
  int saved = ::dup(STDOUT_FILENO);
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  body();
  // Flushing again before the restore makes sure everything the body wrote reaches the file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return test::read_file(path);
}

TEST(LogEvent, WritesOneLineFeedAfterEachLine) {
  std::string out = capture_stdout([] {
    log_event(kEventInitialized, {{"version", "0.1.8"}});
    log_event(kEventStopped);
  });
  EXPECT_EQ(out,
            "{\"event\":\"initialized\",\"fields\":{\"version\":\"0.1.8\"}}\n"
            "{\"event\":\"stopped\",\"fields\":{}}\n");
}

TEST(LogEvent, ConcurrentWritersNeverMixTheirLines) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 300;
  // Lines over 500 bytes make a torn write likely if one could happen.
  const std::string padding(500, 'p');  // long lines make a torn write likely if there were one
  std::string out = capture_stdout([&] {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          // Each thread writes 300 lines with distinct (thread, index) pairs, 4 × 300 = 1200 in
          // all.
          log_event("request", {{"thread", static_cast<unsigned>(t)},
                                {"index", static_cast<unsigned>(i)},
                                {"padding", padding}});
        }
      });
    }
    for (auto& writer : writers) writer.join();
  });

  std::set<std::pair<unsigned, unsigned>> seen;
  std::size_t start = 0;
  // Every line must end with a line feed; a missing one fails the assertion rather than looping.
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    // A malformed line becomes a discarded value instead of an exception, so the assertion can
    // show it.
    auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    EXPECT_EQ(parsed["fields"]["padding"], padding);
    seen.emplace(parsed["fields"]["thread"].get<unsigned>(),
                 parsed["fields"]["index"].get<unsigned>());
    start = end + 1;
  }
  // 1200 distinct pairs means no line was lost or duplicated.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
}

// With SIGPIPE ignored (as main does), a pipe whose reader has gone and a closed descriptor both
// make the writes fail; the lines are dropped and the process carries on.
TEST(LogEventDeathTest, ClosedStandardOutputNeverEndsTheProcess) {
  // The threadsafe style runs the death test in a freshly started process, which avoids forking
  // while other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pipe's reader is closed first so writes fail with a broken pipe, then standard output
  // itself is closed so writes fail on a bad descriptor; exit code 0 is reached only if both loops
  // finish, and 3 marks a failed pipe.
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);
        int ends[2];
        if (::pipe(ends) != 0) std::_Exit(3);
        ::close(ends[0]);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
        for (int i = 0; i < 100; ++i) log_event(kEventStopped);
        ::close(STDOUT_FILENO);
        for (int i = 0; i < 100; ++i) log_event(kEventStartupFailed, {{"message", "gone"}});
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pellucor::host
