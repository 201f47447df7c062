// Publisher transfers end to end against nginx and the fault server: resume with Range, the
// exact response checks, retries, stop and cancel in every wait, the digest and what each
// outcome leaves of the partial file.
#include "downloads/publisher_download.hpp"

#include <gtest/gtest.h>

#include <future>

#include "download_fixture.hpp"
#include "nginx_locations.hpp"
#include "support/temp_dir.hpp"
#include "tls_fixture.hpp"

namespace pellucor::downloads {
namespace {

namespace fs = std::filesystem;
using test::FaultReply;
using test::FaultServer;
using test::JobFixture;
using test::NginxServer;
using test::PhaseRecorder;
using test::TestPki;

std::shared_ptr<HttpsClient> test_client(
    const TestPki& pki, int port,
    std::chrono::milliseconds read_timeout = std::chrono::seconds(30)) {
  // The client trusts only the test CA, and connect_to sends every certified host to the given
  // loopback port, so URLs with public host names reach the local server. A failed build gives
  // nullptr, which every caller asserts against.
  HttpsClientSettings settings;
  settings.ca_file = pki.ca_file();
  settings.connect_to = test::connect_all_to(port);
  // The fault cases pass 300 ms here, so a stalled body ends its attempt quickly instead of after
  // the 30-second default.
  settings.read_timeout = read_timeout;
  return make_https_client(settings).value_or(nullptr);
}

// Returns 0 when the file is missing or cannot be sized, so an outcome that deleted the part file
// counts as zero bytes kept.
std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

class NginxTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(nginx.ok());
    // The same package goes under both folders; each folder is served by its own location from
    // download_locations(), so the URL's folder chooses how nginx answers.
    for (const char* folder : {"files", "slow"}) {
      fs::create_directories(nginx.www() / folder);
      test::write_file(nginx.www() / folder / "pkg.bin", content);
    }
    https = test_client(pki, nginx.port());
    ASSERT_TRUE(https);
    // The URL host is mapped to nginx by test_client. The digest and size describe the served
    // content, so a complete transfer passes the check.
    owned.url = "https://github.com/files/pkg.bin";
    owned.sha256 = test::sha256_hex_of(content);
    owned.bytes = content.size();
  }

  std::expected<void, std::string> run(JobFixture& job, const WakeSignal& stop) {
    // The transfer starts at offset 0 and writes to the job folder's part file; every test reads
    // its result back through target(job).
    return download_publisher_file(owned.record(), target(job), 0, job.manager(), *https, stop);
  }
  fs::path target(const JobFixture& job) const { return job.job_folder() / kPackagePartFileName; }

  TestPki pki;
  NginxServer nginx{pki, test::download_locations()};
  std::string content = test::test_bytes(1'000'000);
  std::shared_ptr<HttpsClient> https;
  test::OwnedRecord owned;
};

TEST_F(NginxTransferTest, ResumesFromThePartialFileWithRange) {
  JobFixture job("weiss-2-0-windows-x64", content.size());
  // 400,000 bytes are already on disk, so the only request must ask for bytes=400000- and just the
  // remaining 600,000 bytes are sent.
  test::write_file(target(job), content.substr(0, 400'000));
  WakeSignal stop;
  ASSERT_TRUE(run(job, stop).has_value());
  EXPECT_EQ(test::read_file(target(job)), content);
  // logged_ranges(1) waits for the access-log line, which nginx writes only after its answer went
  // out.
  EXPECT_EQ(nginx.logged_ranges(1), std::vector<std::string>{"bytes=400000-"});
  const auto record = job.job();
  // On success the job is left in the verifying phase with the full byte count and a speed of
  // zero.
  EXPECT_EQ(record.phase, "verifying");
  EXPECT_EQ(record.message, kVerifyingMessage);
  EXPECT_EQ(record.downloaded, content.size());
  EXPECT_EQ(record.speed, 0.0);
}

TEST_F(NginxTransferTest, CompleteFileGoesStraightToTheDigest) {
  JobFixture job("weiss-2-0-windows-x64", content.size());
  test::write_file(target(job), content);
  WakeSignal stop;
  ASSERT_TRUE(run(job, stop).has_value());
  // With the whole file already present no request is made, and the job record is never updated,
  // so it keeps the fixture's starting phase.
  EXPECT_TRUE(nginx.logged_ranges().empty());
  EXPECT_EQ(job.job().phase, "queued");  // no report at all
}

TEST_F(NginxTransferTest, DigestMismatchDeletesThePartialFile) {
  JobFixture job("weiss-2-0-windows-x64", content.size());
  owned.sha256 = std::string(64, '0');
  WakeSignal stop;
  const auto result = run(job, stop);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kChecksumMismatch);
  // A digest mismatch removes the part file instead of keeping it for Resume, unlike the HTTP
  // failure in the next test, which leaves it in place.
  EXPECT_FALSE(fs::exists(target(job)));
}

TEST_F(NginxTransferTest, ThreeNotFoundAnswersRetryThenFailKeepingThePartialFile) {
  JobFixture job("weiss-2-0-windows-x64", content.size());
  owned.url = "https://github.com/files/missing.bin";
  // "partial" is seven bytes long, so every attempt asks for bytes=7-; a 404 answer appends
  // nothing, so the range never changes.
  test::write_file(target(job), "partial");
  WakeSignal stop;
  std::expected<void, std::string> result;
  std::vector<std::pair<std::string, std::string>> seen;
  {
    PhaseRecorder recorder(job);
    result = run(job, stop);
    seen = recorder.seen();
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Publisher returned HTTP 404. Resume to retry.");
  // Three attempts give two delays, of 1 and then 2 seconds; the third failure ends the run
  // without a delay. Phases other than "retrying" are filtered out before the comparison.
  const std::vector<std::pair<std::string, std::string>> retries = {
      {"retrying", "Connection interrupted. Retrying in 1 seconds\u2026"},
      {"retrying", "Connection interrupted. Retrying in 2 seconds\u2026"}};
  std::vector<std::pair<std::string, std::string>> seen_retries;
  for (const auto& entry : seen) {
    if (entry.first == "retrying") seen_retries.push_back(entry);
  }
  EXPECT_EQ(seen_retries, retries);
  EXPECT_EQ(test::read_file(target(job)), "partial");
  EXPECT_EQ(nginx.logged_ranges(3), std::vector<std::string>(3, "bytes=7-"));
}

TEST_F(NginxTransferTest, SixthRedirectFailsAllThreeAttempts) {
  JobFixture job("weiss-2-0-windows-x64", content.size());
  // Each attempt follows redirects until the sixth, which fails it; after three failed attempts
  // the error is the general unreachable text, and no part file was ever created.
  owned.url = "https://github.com/hop/6";
  WakeSignal stop;
  const auto result = run(job, stop);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kUnreachable);
  EXPECT_FALSE(fs::exists(target(job)));
}

enum class Action { stop, cancel };
// One row of the interrupt table: the URL leads either into a throttled transfer or into a 404 and
// its retry delay, and wait_phase is the phase the action waits for.
struct InterruptCase {
  const char* name;
  const char* url;
  const char* wait_phase;  // the phase in which the action comes
  Action action;
  std::string_view expected;
};

TEST_F(NginxTransferTest, StopAndCancelDuringTheTransferAndTheRetryDelay) {
  const InterruptCase cases[] = {
      {"cancel while receiving", "https://github.com/slow/pkg.bin", "downloading", Action::cancel,
       kCancelledMessage},
      {"stop while receiving", "https://github.com/slow/pkg.bin", "downloading", Action::stop,
       kStoppedMessage},
      {"cancel in the retry delay", "https://github.com/files/missing.bin", "retrying",
       Action::cancel, kDelayCancelled},
      {"stop in the retry delay", "https://github.com/files/missing.bin", "retrying", Action::stop,
       kDelayStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the retry-delay cases may be repeated; an interrupt during a transfer gives its
    // expected answer whenever it comes.
    const bool in_delay = std::string_view(c.wait_phase) == "retrying";
    // The first retry delay lasts one second. On a loaded machine the action can come after it,
    // in the next attempt, which then answers as an interrupted transfer: such a run says nothing
    // about the delay, so it is run again, three times at most.
    const std::string_view in_next_attempt =
        c.action == Action::stop ? kStoppedMessage : kCancelledMessage;
    for (int runs = 1;; ++runs) {
      JobFixture job("weiss-2-0-windows-x64", content.size());
      owned.url = c.url;
      WakeSignal stop;
      PhaseRecorder recorder(job);
      // The transfer runs on another thread so that this one can watch the phases and act while it
      // waits.
      auto running = std::async(std::launch::async, [&] { return run(job, stop); });
      ASSERT_TRUE(recorder.wait_for(c.wait_phase));
      if (std::string_view(c.wait_phase) == "downloading") {
        // The test waits until a progress report shows bytes received, so the part file is not
        // empty when the action comes.
        ASSERT_TRUE(recorder.wait_for_bytes(0));
      }
      // A stop comes through the caller's WakeSignal and a cancel through the job; each gives its
      // own error text.
      c.action == Action::stop ? stop.set() : job.cancel();
      const auto result = running.get();
      ASSERT_FALSE(result.has_value());
      // Example: a stop aimed at the first one-second delay that arrives during the second attempt
      // returns kStoppedMessage instead of kDelayStopped, and runs 1 and 2 are then repeated.
      if (in_delay && runs < 3 && result.error() == in_next_attempt) continue;
      EXPECT_EQ(result.error(), c.expected);
      if (std::string_view(c.wait_phase) == "downloading") {
        // Every byte written so far stays for Resume, and it is the start of the package.
        const auto kept = test::read_file(target(job));
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LT(kept.size(), content.size());
        EXPECT_EQ(kept, content.substr(0, kept.size()));
      }
      break;
    }
  }
}

TEST_F(NginxTransferTest, CancelOfAnotherJobFailsOnlyTheCurrentAttempt) {
  // The stop is meant for the one-second retry delay; one that comes after it, in the next
  // attempt (a loaded machine), proves nothing, and the run is made again, three times at most.
  for (int runs = 1;; ++runs) {
    JobFixture job("weiss-2-0-windows-x64", content.size());
    owned.url = "https://github.com/slow/pkg.bin";
    WakeSignal stop;
    PhaseRecorder recorder(job);
    auto running = std::async(std::launch::async, [&] { return run(job, stop); });
    ASSERT_TRUE(recorder.wait_for_bytes(0));
    // This wakes everyone waiting on the shared cancel notifier without cancelling this job. The
    // transfer must fail only its current attempt and go on to "retrying" instead of ending the
    // job.
    job.manager().cancel_notifier->notify_all();  // another package's cancel
    ASSERT_TRUE(recorder.wait_for("retrying"));
    stop.set();
    const auto result = running.get();
    ASSERT_FALSE(result.has_value());
    // kStoppedMessage means the stop landed in the next attempt instead of the delay, so the run
    // is repeated, up to three times.
    if (runs < 3 && result.error() == kStoppedMessage) continue;
    EXPECT_EQ(result.error(), kDelayStopped);
    break;
  }
}

// A body of `size` bytes from `content`, with the given status and extra header lines.
FaultReply reply(int status, const std::string& headers, std::string body, bool stall = false) {
  // "X" is an arbitrary reason phrase. Connection: close makes the socket close the end of a body
  // that has no Content-Length.
  return FaultReply{
      "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Connection: close\r\n\r\n",
      std::move(body), stall};
}

// One fault-server scenario: the same answer is given to every connection, and the fields give the
// expected error and the allowed size range of the part file afterwards.
struct FaultCase {
  const char* name;
  std::size_t partial;  // bytes on disk before the transfer
  std::function<FaultReply(const std::string& content)> answer;
  std::string_view expected;  // empty: success
  // kept_at_least and kept_at_most bound the part file's size after a failure; the "one byte too
  // many" case allows anything from 0 to 50,000 bytes.
  std::size_t kept_at_least;  // bytes of the partial file afterwards
  std::size_t kept_at_most;
};

TEST(FaultTransfer, RefusesWrongRangesLengthsAndBodies) {
  TestPki pki;
  ASSERT_TRUE(pki.ok());
  const std::string content = test::test_bytes(50'000, 7);
  const std::size_t n = content.size();
  const auto len = [](std::size_t value) {
    return "Content-Length: " + std::to_string(value) + "\r\n";
  };
  // With n = 50,000: a 206 whose range starts at 0 instead of 1000, or that has no Content-Range,
  // leaves the 1000-byte file alone; Content-Length n+1 fails before any write; n+1 bytes without
  // a length exceed the record's size; 20,000 bytes then close fail as short or interrupted,
  // keeping 20,000; a 200 answer to a range request restarts from zero.
  const FaultCase cases[] = {
      {"206 with another range", 1000,
       [&](const std::string&) {
         return reply(206, "Content-Range: bytes 0-49999/50000\r\n" + len(n), content);
       },
       kUnexpectedRange, 1000, 1000},
      {"206 without a range", 1000, [&](const std::string&) { return reply(206, "", ""); },
       kUnexpectedRange, 1000, 1000},
      {"declared length differs", 0,
       [&](const std::string&) { return reply(200, len(n + 1), content + "x"); }, kSizeChanged, 0,
       0},
      {"one byte too many", 0, [&](const std::string&) { return reply(200, "", content + "x"); },
       kExceededDeclaredSize, 0, 50'000},
      {"body ends early", 0,
       [&](const std::string&) { return reply(200, "", content.substr(0, 20'000)); }, kEndedShort,
       20'000, 20'000},
      {"connection lost mid-body", 0,
       [&](const std::string&) { return reply(200, len(n), content.substr(0, 20'000)); },
       kConnectionInterrupted, 20'000, 20'000},
      {"stalled body", 0,
       [&](const std::string&) { return reply(200, len(n), content.substr(0, 20'000), true); },
       kConnectionInterrupted, 20'000, 20'000},
      {"200 to a range request restarts the file", 1000,
       [&](const std::string&) { return reply(200, len(n), content); }, "", n, n},
  };
  // Each case waits through two retry delays; they run side by side, each with its own
  // server, engines folder and manager.
  const auto run_case = [&](const FaultCase& c) {
    SCOPED_TRACE(c.name);
    // The handler ignores the request, so each of the three attempts meets the same fault.
    FaultServer server(pki, [&](const std::string&) { return c.answer(content); });
    ASSERT_TRUE(server.ok());
    auto https = test_client(pki, server.port(), std::chrono::milliseconds(300));
    ASSERT_TRUE(https);
    JobFixture job("weiss-2-0-windows-x64", n);
    test::OwnedRecord owned;
    owned.url = "https://objects.githubusercontent.com/pkg.bin";
    owned.sha256 = test::sha256_hex_of(content);
    owned.bytes = n;
    const auto target = job.job_folder() / kPackagePartFileName;
    // A partial file that is not the package's start: a restart must replace it.
    if (c.partial > 0) test::write_file(target, std::string(c.partial, 'p'));
    WakeSignal stop;
    const auto result =
        download_publisher_file(owned.record(), target, 0, job.manager(), *https, stop);
    if (c.expected.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(test::read_file(target), content);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected);
      EXPECT_GE(file_size_or_zero(target), c.kept_at_least);
      EXPECT_LE(file_size_or_zero(target), c.kept_at_most);
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The first request must carry this user agent and ask for identity encoding, so the bytes
    // received are the file's bytes.
    EXPECT_NE(requests[0].find("User-Agent: Pellucor-Ostrabine/0.1.3\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("Accept-Encoding: identity\r\n"), std::string::npos);
    if (c.partial > 0) {
      // With a partial file, the first request resumes at exactly its size, for example
      // bytes=1000-.
      EXPECT_NE(requests[0].find("Range: bytes=" + std::to_string(c.partial) + "-\r\n"),
                std::string::npos);
    }
  };
  std::vector<std::future<void>> running;
  // std::async copies each case into its task; because the cases run in parallel, the retry delays
  // of all cases overlap instead of adding up.
  for (const auto& c : cases) running.push_back(std::async(std::launch::async, run_case, c));
  // get() waits for every case. A failed ASSERT inside run_case returns only from that case's
  // lambda.
  for (auto& each : running) each.get();
}

TEST(Sha256File, HashesRealFilesOnly) {
  test::TempDir dir;
  test::write_file(dir / "a", "abc");
  // The digest is returned as lowercase hex. A link to a regular file is refused with the
  // real-path text, and a missing file returns the system's error text.
  EXPECT_EQ(sha256_file(dir / "a").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  fs::create_symlink(dir / "a", dir / "link");
  EXPECT_EQ(sha256_file(dir / "link").error(),
            "Queue paths must be real files/directories: " + (dir / "link").string());
  EXPECT_EQ(sha256_file(dir / "missing").error(), "No such file or directory");
}

}  // namespace
}  // namespace pellucor::downloads
