// The backup routes over real HTTP against a running pellucor-server: a backup through its
// phases to a listed, validated file; the restore refusals and an accepted restore into an
// empty archive; two starts at once; the folder setting and its refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server/routes/archive/archive_client.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;

// GET on this path answers with a listing that holds the current "job", the listed "files" and the
// "folder". POST starts a backup or a restore job, chosen by "action".
constexpr const char* kBackups = "/api/v1/archive/backups";
constexpr const char* kSettings = "/api/v1/archive/backups/settings";

const std::string kGame =
    "[Event \"A\"]\n[Site \"?\"]\n[Date \"2024.01.02\"]\n[Round \"1\"]\n[White \"Alpha\"]\n"
    "[Black \"Beta\"]\n[Result \"1-0\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 1-0\n";

// Runs the sqlite3 command-line shell on the file with one SQL statement and returns only its
// standard output; the exit code and stderr are dropped. A query yields its value followed by a
// newline, and an assignment yields an empty string.
std::string sqlite_shell(const fs::path& file, const std::string& sql) {
  auto result = run_process("/usr/bin/sqlite3", {file.string(), sql});
  return result.out;
}

class Backups : public ::testing::Test {
 protected:
  // Each test gets its own server, started with default options. The ASSERT ends the test before
  // its body runs if the start failed, and shows the start error.
  void SetUp() override {
    std::string error;
    server_ = RunningServer::start({}, &error);
    ASSERT_NE(server_, nullptr) << error;
  }
  // A new client is built for each call and bound to the fixture's server, so SetUp must have
  // succeeded before this is used.
  ArchiveClient client() const { return ArchiveClient(*server_); }

  // Polls the listing until the job is no longer running.
  nlohmann::json wait_for_job() const {
    nlohmann::json listing;
    if (wait_until([&] {
          listing = body_json(client().get(kBackups));
          // A listing whose job has no state compares as not "running", so it also ends the wait.
          return listing["job"]["state"] != "running";
        })) {
      return listing;
    }
    // A failure that does not stop the test. The caller gets a null value, and its own checks on
    // ["job"] fields then fail.
    ADD_FAILURE() << "backup job did not end";
    return {};
  }

  // The start itself must be accepted with exactly {"started":true}. Refusals that happen later,
  // such as a restore into a non-empty archive, show up only in the returned listing's job
  // message.
  nlohmann::json run(const std::string& body) const {
    auto started = client().post(kBackups, body);
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, R"({"started":true})");
    return wait_for_job();
  }

  // The default folder, used until a folder is saved. The settings test checks that GET on the
  // settings path shows it first.
  fs::path backup_folder() const { return server_->data_directory() / "archive" / "backups"; }

  std::unique_ptr<RunningServer> server_;
};

TEST_F(Backups, BackupCompletesListedValidatedAndRestoresIntoEmptyArchive) {
  // The archive is given exactly one game here. Its ID and the exact body of its game read are
  // kept, so the end of the test can compare the restored game with it byte for byte.
  auto imported = client().post("/api/v1/archive/import", nlohmann::json{{"pgn", kGame}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string id = body_json(imported)["ids"][0];
  const auto original = client().get("/api/v1/archive/games/" + id).body;

  auto listing = run(R"({"action":"backup"})");
  const auto& job = listing["job"];
  ASSERT_EQ(job["state"], "complete") << listing.dump();
  EXPECT_EQ(job["phase"], "Complete");
  EXPECT_EQ(job["action"], "backup");
  // Searching the dump for 100 followed by a comma or a closing brace accepts the key at any
  // position in the object. It still requires the integer 100 rather than, for example, 100.0.
  EXPECT_EQ(job.dump().find("\"percent\":100,") != std::string::npos ||
                job.dump().find("\"percent\":100}") != std::string::npos,
            true);
  const std::string name = job["file"];
  ASSERT_EQ(listing["files"].size(), 1u);
  EXPECT_EQ(listing["files"][0]["name"], name);
  // The path is built from the listing's own folder rather than backup_folder(), so the checks
  // below also prove the listing names the folder the file really lies in.
  const fs::path file = fs::path(listing["folder"].get<std::string>()) / name;
  EXPECT_EQ(listing["files"][0]["bytes"], fs::file_size(file));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner read and write bits may be set, with nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // In SQLite's delete journal mode no -wal sidecar file is kept, so the one listed file is the
  // whole database.
  EXPECT_EQ(sqlite_shell(file, "PRAGMA journal_mode;"), "delete\n");
  // The schema version stamped into a backup. The incompatible case below lowers a copy's version
  // to 3.
  EXPECT_EQ(sqlite_shell(file, "PRAGMA user_version;"), "4\n");
  EXPECT_EQ(sqlite_shell(file, "PRAGMA integrity_check;"), "ok\n");

  // Refusals of a restore: the archive is not empty, then names and files that do not qualify.
  const std::string restore = R"({"action":"restore","file":")" + name + R"("})";
  // The archive still holds the imported game, so this restore starts but its job fails with this
  // message and nothing is changed.
  EXPECT_EQ(run(restore)["job"]["message"],
            "Restore requires an empty Ostrabine archive. Existing games were not changed");
  // A name that carries a path is refused when the job is started, with an error body, instead of
  // producing a failed job.
  EXPECT_EQ(client().post(kBackups, R"({"action":"restore","file":"../x.sqlite3"})").body,
            error_body("backup_failed", "Choose a listed Ostrabine backup file"));

  // Deleting a game needs its current revision, so it is read first. Once it is deleted, the
  // archive is empty for the restore cases below.
  const auto revision = body_json(client().get("/api/v1/archive/games/" + id))["revision"];
  ASSERT_EQ(client()
                .post("/api/v1/archive/games/" + id + "/delete",
                      nlohmann::json{{"revision", revision}}.dump())
                .status,
            200);

  const fs::path folder = listing["folder"].get<std::string>();
  // A symlink to the valid backup is still refused, because only regular files qualify.
  fs::create_symlink(file, folder / "pellucor-link.sqlite3");
  write_file(folder / "pellucor-damaged.sqlite3", "not a database at all");
  fs::copy_file(file, folder / "pellucor-old.sqlite3");
  // Lowering user_version on the copy makes its schema incompatible. An assignment prints nothing,
  // so an empty answer is what success looks like here.
  ASSERT_EQ(sqlite_shell(folder / "pellucor-old.sqlite3", "PRAGMA user_version=3;"), "");
  struct Case {
    const char* file;
    const char* message;
  };
  // Each case reaches a different refusal against the now-empty archive. pellucor-missing.sqlite3
  // is never created, so reading it fails.
  const Case cases[] = {
      {"pellucor-link.sqlite3", "Choose a regular backup file in the configured folder"},
      {"pellucor-missing.sqlite3",
       "Cannot read or write Ostrabine backup folder; check permissions and free disk space"},
      {"pellucor-old.sqlite3", "Backup schema is incompatible with this Ostrabine version"},
      {"pellucor-damaged.sqlite3",
       "Archive operation failed; no partial transaction was committed"},
  };
  for (const auto& c : cases) {
    auto ended = run(std::string(R"({"action":"restore","file":")") + c.file + R"("})");
    EXPECT_EQ(ended["job"]["state"], "failed") << c.file;
    EXPECT_EQ(ended["job"]["message"], c.message) << c.file;
  }
  // Still 404: none of the failed restores brought the game back.
  EXPECT_EQ(client().get("/api/v1/archive/games/" + id).status, 404);

  // The same valid file that was refused while the archive held a game is now accepted.
  auto restored = run(restore);
  EXPECT_EQ(restored["job"]["state"], "complete") << restored.dump();
  EXPECT_EQ(restored["job"]["file"], name);
  EXPECT_EQ(client().get("/api/v1/archive/games/" + id).body, original);
}

TEST_F(Backups, TwoStartsAtOnceOneRefused) {
  // A partial file left by a crash is never listed, and the next backup removes it.
  fs::create_directories(backup_folder());
  // A leftover partial file in the backup folder, made before any request is sent.
  const std::string stale = ".pellucor-1-0000000000000000.sqlite3.partial";
  write_file(backup_folder() / stale, "half");
  // Two requests are sent concurrently. Each thread builds its own client; both lambdas capture
  // the fixture by reference, and get() joins them before the fixture is used again.
  auto first = std::async(std::launch::async,
                          [&] { return client().post(kBackups, R"({"action":"backup"})").status; });
  auto second = std::async(
      std::launch::async, [&] { return client().post(kBackups, R"({"action":"backup"})").status; });
  const int a = first.get();
  const int b = second.get();
  // A start can only be refused while the other run is still going; both may pass when the
  // first ends before the second arrives.
  EXPECT_TRUE((a == 200 && (b == 200 || b == 409)) || (b == 200 && a == 409)) << a << " " << b;
  // Waits for whichever run ended last, so the state checked is that of the final run.
  auto listing = wait_for_job();
  EXPECT_EQ(listing["job"]["state"], "complete") << listing.dump();
  ASSERT_FALSE(listing["files"].empty());
  for (const auto& file : listing["files"]) EXPECT_NE(file["name"], stale);
  // The stale partial file is gone from disk as well as absent from the listing.
  EXPECT_FALSE(fs::exists(backup_folder() / stale));
  // The action is matched exactly, including case, so "Backup" is refused.
  EXPECT_EQ(client().post(kBackups, R"({"action":"Backup"})").body,
            error_body("backup_failed", "Choose backup or restore"));
  // An unknown extra field makes the whole request fail with 422.
  EXPECT_EQ(client().post(kBackups, R"({"action":"backup","extra":1})").status, 422);
}

TEST_F(Backups, SettingsShowAndSaveTheFolder) {
  auto shown = body_json(client().get(kSettings));
  EXPECT_EQ(shown["server_side"], true);
  EXPECT_EQ(shown["folder"], backup_folder().string());

  // The config is parsed before the refusals and compared as a JSON value afterwards, so only
  // content counts, not spacing or key order.
  const fs::path config = server_->data_directory() / "config.json";
  const auto before = nlohmann::json::parse(read_file(config));
  struct Case {
    std::string folder;
    const char* message;
  };
  // The refusals are, in order: a relative path, a blank-only value, a path containing a newline,
  // and a 4,101-byte path.
  const Case refused[] = {
      {"relative/folder", "Backup folder must be an absolute path on the Ostrabine machine"},
      {"   ", "Enter a valid absolute backup folder path on the Ostrabine machine"},
      {"/tmp/a\nb", "Enter a valid absolute backup folder path on the Ostrabine machine"},
      {"/" + std::string(4100, 'a'),
       "Enter a valid absolute backup folder path on the Ostrabine machine"},
  };
  for (const auto& c : refused) {
    auto answer = client().post(kSettings, nlohmann::json{{"folder", c.folder}}.dump());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, error_body("backup_failed", c.message));
  }
  // No refused save touched the file.
  EXPECT_EQ(nlohmann::json::parse(read_file(config)), before);

  // A stale temporary file of a crashed save never blocks a new one.
  write_file(server_->data_directory() / "backup-settings.tmp", "stale");
  // The test never creates this folder before saving it.
  const fs::path chosen = server_->data_directory() / "elsewhere" / "nested";
  // The leading spaces are trimmed: the answer and the saved file both show the path without them.
  auto saved = client().post(kSettings, nlohmann::json{{"folder", "  " + chosen.string()}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  // nlohmann::json keeps object keys sorted, so this dump gives "folder" before "server_side". The
  // server's body must match it exactly.
  EXPECT_EQ(saved.body,
            nlohmann::json({{"folder", chosen.string()}, {"server_side", true}}).dump());
  // Only backup_directory may differ. Every other key is compared after that key is removed from
  // both sides.
  auto after = nlohmann::json::parse(read_file(config));
  EXPECT_EQ(after["backup_directory"], chosen.string());
  after.erase("backup_directory");
  auto expected = before;
  expected.erase("backup_directory");
  EXPECT_EQ(after, expected);
  struct stat info {};
  ASSERT_EQ(::stat(config.c_str(), &info), 0);
  // The rewritten config keeps owner-only read and write permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(body_json(client().get(kSettings))["folder"], chosen.string());
  // The backup listing follows the saved folder as well as the settings do.
  EXPECT_EQ(body_json(client().get(kBackups))["folder"], chosen.string());
}

// A name repeated inside an engine's options, which the service reads as its last value, does not
// keep a folder from being saved; the rewritten file keeps the value the service runs with.
TEST(BackupSettings, AnEngineOptionNamedTwiceDoesNotStopTheSave) {
  ServerOptions options;
  // Runs on the config before the server starts, adding one engine with a single option.
  options.edit_config = [](nlohmann::json& config) {
    config["engines"] = nlohmann::json::array({{{"id", "sf"},
                                                {"label", "SF"},
                                                {"executable", "/usr/games/stockfish"},
                                                {"args", nlohmann::json::array()},
                                                {"options", {{"Hash", "16"}}}}});
  };
  std::string error;
  auto server = RunningServer::start(std::move(options), &error);
  ASSERT_NE(server, nullptr) << error;
  const fs::path config = server->data_directory() / "config.json";
  std::string text = read_file(config);
  // This exact text must be in the file as written, with a colon and one space. The ASSERT prints
  // the whole file when the layout differs.
  const std::string option = "\"Hash\": \"16\"";
  ASSERT_NE(text.find(option), std::string::npos) << text;
  // A second "Hash" key with the value 32 is added to the raw text, so the same object holds the
  // name twice. The file is edited while the server is already running.
  text.replace(text.find(option), option.size(), option + ", \"Hash\": \"32\"");
  write_file(config, text);

  const fs::path chosen = server->data_directory() / "chosen";
  const auto answer =
      ArchiveClient(*server).post(kSettings, nlohmann::json{{"folder", chosen.string()}}.dump());
  EXPECT_EQ(answer.status, 200) << answer.body;
  const auto saved = nlohmann::json::parse(read_file(config));
  EXPECT_EQ(saved["backup_directory"], chosen.string());
  // The rewritten file holds one "Hash", with the 32 value.
  EXPECT_EQ(saved["engines"][0]["options"], nlohmann::json({{"Hash", "32"}}));
}

// The running service reads config.json at its next start and refuses one over 64 KiB: a folder
// whose saving would pass that size is refused, and the file stays as it was.
TEST(BackupSettings, AFolderThatWouldMakeTheConfigurationTooLargeIsRefused) {
  ServerOptions options;
  options.edit_config = [](nlohmann::json& config) {
    // An engine whose 62 arguments of 1,000 bytes bring the file close to the limit.
    const std::vector<std::string> args(62, std::string(1000, 'a'));
    // The executable is a placeholder; only the size of the written config matters in this test.
    config["engines"] = nlohmann::json::array({{{"id", "padded"},
                                                {"label", "Padded"},
                                                {"executable", "/bin/true"},
                                                {"args", args},
                                                {"options", nlohmann::json::object()}}});
  };
  std::string error;
  auto server = RunningServer::start(std::move(options), &error);
  ASSERT_NE(server, nullptr) << error;
  const fs::path config = server->data_directory() / "config.json";
  // The exact text is kept so the file can be compared byte for byte after the refusal.
  const std::string before = read_file(config);
  ASSERT_LT(before.size(), 65536u);

  // Long enough to take the file past 64 KiB, within the 4,096 bytes a folder may have.
  fs::path folder = server->data_directory();
  // Each step appends "/" plus 240 copies of the next letter, 241 bytes, until the path reaches
  // the room left below 65,536 plus 100. For example, a 64,000-byte config and a 40-byte data
  // directory need 1,636 bytes, which takes 7 segments and gives a 1,727-byte path.
  for (char c = 'a'; folder.native().size() < 65536 - before.size() + 100; ++c) {
    folder /= std::string(240, c);
  }
  // Keeps the path well under the path-length limit, so the refusal can only come from the config
  // size.
  ASSERT_LE(folder.native().size(), 4000u);
  const auto answer =
      ArchiveClient(*server).post(kSettings, nlohmann::json{{"folder", folder.string()}}.dump());
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, error_body("backup_failed", "Cannot save backup folder setting"));
  // A byte comparison: the file must not even be rewritten with the same content.
  EXPECT_TRUE(read_file(config) == before) << "config.json was rewritten";
  // The setting stays the default folder.
  EXPECT_EQ(body_json(ArchiveClient(*server).get(kSettings))["folder"],
            (server->data_directory() / "archive" / "backups").string());
}

}  // namespace
}  // namespace pellucor::test
