// The stop and the work that requests gave up on. An archive write answered 408 at its deadline
// still runs on the blocking pool, or waits there for a thread; the stop waits for it within its
// own deadline and closes the archive behind it, so that once `stopped` is written nothing of
// the service writes the data directory, and a second service started at that moment opens the
// archive and serves.
//
// The writes (new collections) are held where any write may be held: behind the archive's write
// lock, which the test takes with a connection of its own; SQLite waits up to two seconds for it,
// then fails the write. The test lets go of the lock only once `stopped` is written: a write that
// ran on after that would find it free and commit. The service runs on one processor, so its
// blocking pool has two threads, and the work is laid out so that a write still waits for a
// thread when every task of the service has ended:
// - the first write holds one thread, and the archive, until SQLite gives up on the lock;
// - the explorer's indexing worker, which polls the archive every half second, waits on the
//   other for the archive (the stop waits for the worker);
// - an import's preparation (two hundred games to parse, without the archive) and then the
//   second write wait in the pool's queue. When the first write gives up, the preparation takes
//   its thread, the worker takes the archive and then ends, and the second write gets the thread
//   the worker leaves: it runs after every task the stop waits for, unless the stop waits for the
//   pool itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "archive/sqlite.hpp"
#include "frame/errors.hpp"
#include "platform/fd.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `serving(data)` on the first processor the test may use.
ServerOptions serving_on_one_processor(const fs::path& data) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int first = 0;
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &allowed)) ++first;
  }
  ServerOptions options;
  options.exe = "/usr/bin/taskset";
  options.args = {"-c",    std::to_string(first), server_exe().string(),
                  "serve", "--data-dir",          data.string()};
  return options;
}

// A guarded POST of `body` to `target`, as bytes to send.
std::string post(const std::string& owner_token, const std::string& target, const json& body) {
  const std::string text = body.dump();
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: x\r\n";
  for (const auto& [field, value] : guarded_headers(owner_token)) {
    request += field + ": " + value + "\r\n";
  }
  return request +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\n\r\n" + text;
}

std::string create_collection(const std::string& owner_token, const std::string& name) {
  return post(owner_token, "/api/v1/archive/collections", {{"action", "create"}, {"name", name}});
}

// An import of new games: enough that their preparation holds its thread for a while (tens of
// milliseconds, many times what the worker needs to take the archive), few enough that the
// stop, which lets it run to its end, stays short under the sanitizers.
std::string import_many_games(const std::string& owner_token) {
  std::string pgn;
  for (int i = 0; i < 200; ++i) {
    pgn += "[White \"Player " + std::to_string(i) + "\"]\n[Black \"B\"]\n\n";
    pgn += "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 4. Ba4 Nf6 5. O-O Be7 *\n\n";
  }
  return post(owner_token, "/api/v1/archive/import", {{"pgn", pgn}});
}

// Sends `bytes` on a new loopback connection and leaves it open; the local port tells it apart.
platform::UniqueFd send_on_new_connection(unsigned short port, const std::string& bytes,
                                          unsigned short& local_port) {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  local_port = ntohs(local.sin_port);
  return socket;
}

// Each file and folder below `root` with its size and a hash of its bytes: what a difference
// shows.
std::map<std::string, std::string> fingerprints(const fs::path& root) {
  std::map<std::string, std::string> shown;
  for (const auto& [name, bytes] : file_tree(root)) {
    shown[name] = std::to_string(bytes.size()) + " bytes, hash " +
                  std::to_string(std::hash<std::string>{}(bytes));
  }
  return shown;
}

// The games and collections stored.
std::int64_t stored_rows(archive::Connection& connection) {
  auto count = connection.query_int(
      "SELECT (SELECT count(*) FROM games)+(SELECT count(*) FROM collections)");
  EXPECT_TRUE(count) << count.error().message;
  return count.value_or(-1);
}

class StopAfterAbandonedWork : public ::testing::Test {
 protected:
  // Starts the service with a one-second request deadline and takes the archive's write lock.
  // Asks for a new collection, which the service answers 408 while the write waits for the lock;
  // then for an import and another collection, which wait for a thread of the pool.
  void SetUp() override {
    ASSERT_TRUE(prepare_data_directory(data_, [](json& config) {
      config["automatic_import"] = false;
      config["limits"]["request_timeout_seconds"] = 1;
      // Room for the writes' waits for the lock and the archive's close, which each give up
      // after two seconds on a lock that stays taken.
      config["limits"]["shutdown_timeout_seconds"] = 60;
    }));
    std::string error;
    server_ = RunningServer::start(serving_on_one_processor(data_), &error);
    ASSERT_NE(server_, nullptr) << error;
    auto opened = archive::Connection::open(archive_path(), archive::OpenMode::read_write);
    ASSERT_TRUE(opened) << opened.error().message;
    holder_.emplace(std::move(*opened));
    ASSERT_TRUE(holder_->execute("BEGIN IMMEDIATE"));

    const std::string token = server_->owner_token();
    const auto first = raw_response(server_->port(), create_collection(token, "First"));
    ASSERT_TRUE(first.starts_with("HTTP/1.1 408")) << first;
    ASSERT_NE(first.find(frame::kMessageDeadlineExceeded), std::string::npos) << first;
    // A second has passed, in which the worker has polled the archive: it waits behind the first
    // write now, and the writes below wait for a thread. (What the service writes after
    // `stopped` must not depend on that order; the order only makes the older fault show.)
    for (const std::string& request :
         {import_many_games(token), create_collection(token, "Second")}) {
      unsigned short local_port = 0;
      waiting_.push_back(send_on_new_connection(server_->port(), request, local_port));
      ASSERT_TRUE(wait_until([&] { return server_has_read(server_->port(), local_port); }));
    }
  }

  // Asks the service to stop and waits for `stopped`; the process may still be ending then.
  void stop_until_stopped() {
    ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
    ASSERT_TRUE(server_->wait_for_event("stopped")) << server_->output();
  }

  [[nodiscard]] fs::path archive_path() const {
    // As config.json names it: relative to the data directory.
    return data_ / json::parse(read_file(data_ / "config.json")).at("archive").get<std::string>();
  }

  TempDir dir_{"abandoned-work"};
  fs::path data_ = dir_ / "data";
  std::unique_ptr<RunningServer> server_;
  // The test's own connection to the archive, which holds the write lock until it rolls back.
  std::optional<archive::Connection> holder_;
  // The connections of the import and the second write, whose answers nobody reads.
  std::vector<platform::UniqueFd> waiting_;
};

TEST_F(StopAfterAbandonedWork, NothingWritesTheDataDirectoryOnceStoppedIsWritten) {
  stop_until_stopped();
  const auto at_stopped = fingerprints(data_);
  ASSERT_TRUE(holder_->execute("ROLLBACK"));
  const auto ended = server_->wait_for_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << ended->out << ended->err;
  EXPECT_EQ(ended->out.find("shutdown_deadline"), std::string::npos) << ended->out;
  // The test's connection is still open, so nothing has folded the log back on its close either.
  EXPECT_EQ(fingerprints(data_), at_stopped);
  EXPECT_EQ(stored_rows(*holder_), 0);
}

TEST_F(StopAfterAbandonedWork, ASecondServiceStartedAtStoppedOpensTheArchiveAndServes) {
  stop_until_stopped();
  ASSERT_TRUE(holder_->execute("ROLLBACK"));
  holder_.reset();
  std::string error;
  auto second = RunningServer::start(serving(data_), &error);
  ASSERT_NE(second, nullptr) << error;
  const auto listed = http_get(second->port(), "/api/v1/archive/collections",
                               guarded_headers(second->owner_token()));
  EXPECT_EQ(listed.status, 200) << listed.body;
  const auto ended = server_->wait_for_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << ended->out << ended->err;
  EXPECT_EQ(second->stop().exit_code, 0);
  auto reopened = archive::Connection::open(archive_path(), archive::OpenMode::read_only);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(stored_rows(*reopened), 0);
}

}  // namespace
}  // namespace pellucor::test
