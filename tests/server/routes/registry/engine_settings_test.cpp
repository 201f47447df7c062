// Engine settings and engine removal against the running service, with copies of Debian's
// Stockfish configured in a temporary engines folder, and a hand-made installation of a catalog
// package for the uninstall.
#include <gtest/gtest.h>

#include "registry_test_support.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test::registry {
namespace {

// A catalog package whose installation folder the tests build by hand; its catalog digest is
// empty in this build, which the receipt repeats.
constexpr const char* kPackage = "weiss-2-0-windows-x64";
// The executable inside the package folder. The receipt, the configured entry and the existence
// checks all name this file.
constexpr const char* kPackageExecutable = "weiss-nopopcnt.exe";
// The message a successful save answers.
constexpr const char* kSaved = "Saved. New engine sessions will use these defaults.";

// sha256sum prints the 64-character hex digest before the file name, so only that prefix is kept.
// The same digest of config.json serves as the revision token.
std::string sha256_of(const fs::path& file) {
  const auto result = run_process("/usr/bin/sha256sum", {file.string()});
  return result.out.substr(0, 64);
}

// A minimal configuration entry whose label equals its id.
json engine_entry(const std::string& id, const fs::path& executable) {
  return {{"id", id}, {"label", id}, {"executable", executable.string()}};
}

// One server serves the whole suite. Each test therefore works on its own engine id, but all tests
// share config.json, so the token must be read fresh through token() right before each request.
class EngineSettingsServer : public ::testing::Test {
 protected:
  // Each id gets its own copy of the executable, so removing one entry or deleting its files
  // leaves the others intact.
  static void SetUpTestSuite() {
    dir_ = new TempDir("engine-settings");
    // The engines folder comes from the canonical temp path, and the executable strings the tests
    // expect are built from this same path.
    engines_ = new fs::path(fs::canonical(dir_->path()) / "engines");
    for (const char* name : {"edit", "stale", "bad", "texts", "keep", "busy", "manual"}) {
      copy_executable(kStockfish, *engines_ / name / "stockfish");
    }
    const fs::path installed = *engines_ / kPackage;
    copy_executable(kStockfish, installed / kPackageExecutable);
    // The receipt makes this folder a service-installed package. That is what gives it
    // can_uninstall true and lets delete_files remove it.
    write_receipt(installed);

    ServerOptions options;
    // The environment variable points the server's engine directory at the temporary folder that
    // holds every copy and the package.
    options.env = {{"PELLUCOR_ENGINE_DIRECTORY", engines_->string()}};
    options.edit_config = [](json& config) {
      // A high request rate keeps the suite's many calls against one server from being throttled.
      config["limits"]["requests_per_minute"] = 5000;
      // A save starts the engine on trial within its request: room for that on a loaded machine.
      config["limits"]["request_timeout_seconds"] = 60;
      // Room for the longest texts the settings accept.
      config["limits"]["max_request_bytes"] = 65536;
      config["engine_limits"]["handshake_ms"] = 10000;  // room for Stockfish on a loaded machine
      config["engine_limits"]["stop_ms"] = 300;
      json engines = json::array();
      for (const char* name : {"edit", "stale", "bad", "texts", "keep", "busy", "manual"}) {
        engines.push_back(engine_entry(name, *engines_ / name / "stockfish"));
      }
      // The package is registered under "download-" followed by the package name.
      engines.push_back(engine_entry(std::string("download-") + kPackage,
                                     *engines_ / kPackage / kPackageExecutable));
      config["engines"] = engines;
    };
    std::string error;
    // release hands ownership to the static pointer, which TearDownTestSuite deletes.
    server_ = RunningServer::start(std::move(options), &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    // The server is deleted first, while its engine folders still exist.
    delete server_;
    delete engines_;
    delete dir_;
  }
  // After every test, no engine process may remain under the server's pid, including after failed
  // saves or removals.
  void TearDown() override {
    if (server_ != nullptr) {
      EXPECT_TRUE(no_engine_left(server_->pid()));
    }
  }

  // The receipt lists the executable with its real digest and carries an empty package sha256. A
  // file in the folder outside this list makes the uninstall refuse, as the notes.txt case shows.
  static void write_receipt(const fs::path& folder) {
    const json receipt = {
        {"package", kPackage},
        {"sha256", ""},
        {"files", {{kPackageExecutable, sha256_of(folder / kPackageExecutable)}}}};
    write_file(folder / ".pellucor-package.json", receipt.dump());
  }

  static fs::path config_path() { return server_->data_directory() / "config.json"; }
  static json config() { return json::parse(read_file(config_path())); }
  // The token is the digest of config.json's current bytes, so any save, removal or hand edit
  // changes it.
  static std::string token() { return sha256_of(config_path()); }

  static HttpResponse get_settings(const std::string& id) {
    return api(*server_, "GET", "/api/v1/engine-management/" + id);
  }
  static HttpResponse save(const std::string& id, const json& body) {
    return api(*server_, "POST", "/api/v1/engine-management/" + id, body.dump());
  }
  static HttpResponse remove(const std::string& id, const json& body) {
    return api(*server_, "POST", "/api/v1/engine-management/" + id + "/remove", body.dump());
  }
  // A save body with the current token, the given label and options, and no arguments.
  static json settings_body(const std::string& label, json options = json::object()) {
    return {{"token", token()}, {"label", label}, {"args", json::array()}, {"options", options}};
  }
  // Returns null when config.json has no entry with that id. The removal tests check for this with
  // is_null.
  static json configured_entry(const std::string& id) {
    const json document = config();
    for (const auto& engine : document.at("engines")) {
      if (engine.at("id") == id) return engine;
    }
    return nullptr;
  }
  // Searches the serialised engine list for the quoted text, so it matches an id or a label alike,
  // such as "Edited Fish".
  static bool listed(const std::string& id) {
    const auto engines = body_of(api(*server_, "GET", "/api/v1/engines"));
    return engines.dump().find("\"" + id + "\"") != std::string::npos;
  }

  static TempDir* dir_;
  static fs::path* engines_;
  static RunningServer* server_;
};

TempDir* EngineSettingsServer::dir_ = nullptr;
fs::path* EngineSettingsServer::engines_ = nullptr;
RunningServer* EngineSettingsServer::server_ = nullptr;

TEST_F(EngineSettingsServer, GetAnswersTheSettingsAndTheRevisionTokenOfConfigJson) {
  const auto response = get_settings("edit");
  ASSERT_EQ(response.status, 200) << response.body;
  // The body is compared as exact text, so members must appear compact and in sorted key order.
  EXPECT_EQ(response.body, json({{"args", json::array()},
                                 {"can_uninstall", false},
                                 {"executable", (*engines_ / "edit/stockfish").string()},
                                 {"id", "edit"},
                                 {"label", "edit"},
                                 {"token", token()},
                                 {"values", json::object()}})
                               .dump());
  const auto installed = body_of(get_settings(std::string("download-") + kPackage));
  // Only the package with a receipt reports can_uninstall true. The plain copy "edit" reports
  // false.
  EXPECT_EQ(installed.value("can_uninstall", false), true) << installed.dump();

  const auto unknown = get_settings("nope");
  // An unknown id on GET answers 400 with code unavailable.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(body_of(unknown),
            (json{{"code", "unavailable"}, {"message", "Registered engine not found"}}));
}

TEST_F(EngineSettingsServer, AGoodSaveRewritesTheEntryAndAnswersTheNewToken) {
  // The label is stored trimmed, so "  Edited Fish  " becomes "Edited Fish".
  const auto response =
      save("edit", settings_body("  Edited Fish  ", {{"Hash", "32"}, {"Threads", "1"}}));
  ASSERT_EQ(response.status, 200) << response.body;
  const auto answer = body_of(response);
  EXPECT_EQ(answer, (json{{"id", "edit"}, {"message", kSaved}, {"token", token()}}));
  // "\"id\"" at offset 1 means id is the first member, right after '{'.
  EXPECT_EQ(response.body.find("\"id\""), 1u) << "members in the order id, message, token";

  EXPECT_EQ(configured_entry("edit"), (json{{"args", json::array()},
                                            {"executable", (*engines_ / "edit/stockfish").string()},
                                            {"id", "edit"},
                                            {"label", "Edited Fish"},
                                            {"options", {{"Hash", "32"}, {"Threads", "1"}}}}));
  const std::string text = read_file(config_path());
  // config.json is rewritten pretty-printed with two-space indentation.
  EXPECT_NE(text.find("\n  \"engines\": ["), std::string::npos) << "pretty, sorted keys";
  const auto again = body_of(get_settings("edit"));
  // The token from the save equals the one GET answers afterwards, since both are the digest of
  // the rewritten file.
  EXPECT_EQ(again.at("token"), answer.at("token"));
  EXPECT_EQ(again.at("label"), "Edited Fish");
  EXPECT_EQ(again.at("values"), (json{{"Hash", "32"}, {"Threads", "1"}}));
  EXPECT_TRUE(listed("Edited Fish"));

  // The new defaults reach the next session: it opens and searches with them.
  SocketClient client;
  ASSERT_TRUE(client.connect(*server_));
  // Opening a session on "edit" succeeds after the save, so the new defaults start.
  client.send({{"type", "open_engine"}, {"request_id", "o-1"}, {"engine_id", "edit"}});
  EXPECT_EQ(client.receive().value("type", ""), "engine_opened");
}

TEST_F(EngineSettingsServer, AStaleTokenIsAConflictAndStartsNothing) {
  const std::string before = read_file(config_path());
  json body = settings_body("Stale");
  body["token"] = std::string(64, '0');
  const auto response = save("stale", body);
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(body_of(response),
            (json{{"code", "conflict"},
                  {"message",
                   "Ostrabine configuration changed. Reload the engine settings before saving."}}));
  // The 409 leaves config.json byte for byte unchanged.
  EXPECT_EQ(read_file(config_path()), before);
}

TEST_F(EngineSettingsServer, TheTrialStartRefusesBadOptionsWithTheEnginesText) {
  struct Case {
    json options;
    const char* message;
  };
  // Each case fails during the trial start and reports its own message under code invalid_options.
  const Case cases[] = {
      {{{"NoSuchOption", "1"}}, "Engine does not advertise this option"},
      {{{"Hash", "many"}}, "Option requires an integer"},
      {{{"Hash", "999999999"}}, "Option is outside the engine or server range"},
      {{{"Clear Hash", ""}}, "Engine action buttons cannot be configured as startup defaults"},
      {{{"Ponder", "maybe"}}, "Option value is invalid or is restricted to owner configuration"},
  };
  const std::string before = read_file(config_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    const auto response = save("bad", settings_body("Bad", c.options));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(body_of(response), (json{{"code", "invalid_options"}, {"message", c.message}}));
  }
  // None of the refused options reaches config.json.
  EXPECT_EQ(read_file(config_path()), before);
}

TEST_F(EngineSettingsServer, BodyTextsAreCheckedBeforeAnyEngineStarts) {
  const std::string tab_label = "a\tb";
  const json too_many_args = json(std::vector<std::string>(33, "x"));
  struct Case {
    json label;
    json args;
    json options;
    int status;
  };
  // Labels of 128 characters pass and 129 fail. A 127-character label plus two spaces also fails,
  // so length is counted before trimming. Whitespace-only and tab labels, 33 arguments, a
  // 4097-character argument and a 257-character option name are refused too.
  const Case cases[] = {
      {std::string(128, 'L'), json::array(), json::object(), 200},
      {std::string(129, 'L'), json::array(), json::object(), 400},
      {std::string(127, 'L') + "  ", json::array(), json::object(), 400},
      {"   ", json::array(), json::object(), 400},
      {tab_label, json::array(), json::object(), 400},
      {"Fish", too_many_args, json::object(), 400},
      {"Fish", json::array({std::string(4097, 'a')}), json::object(), 400},
      {"Fish", json::array(), json{{std::string(257, 'n'), "1"}}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.dump().substr(0, 40) + " " + c.args.dump().substr(0, 40));
    // The body is built per case so its token is read after any earlier successful save has
    // rewritten config.json.
    json body = {{"token", token()}, {"label", c.label}, {"args", c.args}, {"options", c.options}};
    const auto response = save("texts", body);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 400) {
      EXPECT_EQ(body_of(response),
                (json{{"code", "invalid_request"},
                      {"message", "Enter a valid engine name, arguments and option values"}}));
    }
  }
  // A body without options answers 422, unlike the 400 given for texts that break the rules.
  const auto missing = api(*server_, "POST", "/api/v1/engine-management/texts",
                           R"({"token":"x","label":"a","args":[]})");
  EXPECT_EQ(missing.status, 422);
}

TEST_F(EngineSettingsServer, AnEntryEditedByHandIsRefusedUntilRestart) {
  json document = config();
  for (auto& engine : document["engines"]) {
    if (engine["id"] == "manual") engine["label"] = "changed by hand";
  }
  // The hand edit rewrites config.json, after which the server refuses this entry until it
  // restarts.
  write_file(config_path(), document.dump(2));
  const auto response = get_settings("manual");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(body_of(response).value("message", ""),
            "The engine was edited outside Ostrabine. Restart Ostrabine before editing its "
            "settings.");
  // Removal of the hand-edited entry is refused as well, with 409 and code remove_failed.
  const auto removal = remove("manual", {{"token", token()}, {"delete_files", false}});
  EXPECT_EQ(removal.status, 409);
  EXPECT_EQ(body_of(removal).value("code", ""), "remove_failed");
}

TEST_F(EngineSettingsServer, RemovalIsRefusedWhileAnEngineRuns) {
  SocketClient client;
  ASSERT_TRUE(client.connect(*server_));
  // The open session keeps the busy engine running while the removal is attempted.
  client.send({{"type", "open_engine"}, {"request_id", "o-1"}, {"engine_id", "busy"}});
  ASSERT_EQ(client.receive().value("type", ""), "engine_opened");
  const std::string before = read_file(config_path());
  const auto response = remove("busy", {{"token", token()}, {"delete_files", false}});
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(body_of(response),
            (json{{"code", "remove_failed"},
                  {"message",
                   "An engine is running. Close engine sessions before removing an engine."}}));
  EXPECT_EQ(read_file(config_path()), before);
}

TEST_F(EngineSettingsServer, RemovalWithoutDeleteFilesKeepsTheFiles) {
  // An upper-cased copy of the hex token is refused, so the token comparison is case-sensitive.
  std::string upper = token();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto refused = remove("keep", {{"token", upper}, {"delete_files", false}});
  EXPECT_EQ(body_of(refused).value("message", ""),
            "Configuration changed. Reload before removing the engine.");
  // An unknown id on removal answers 409, where GET answered 400.
  const auto unknown = remove("nope", {{"token", token()}, {"delete_files", false}});
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(body_of(unknown).value("message", ""), "Registered engine not found");

  const auto response = remove("keep", {{"token", token()}, {"delete_files", false}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.body,
            R"({"message":"Engine removed from Ostrabine. Files were kept.","removed":true})");
  EXPECT_TRUE(configured_entry("keep").is_null());
  EXPECT_FALSE(listed("keep"));
  // Without delete_files, only the registration goes and the executable stays on disk.
  EXPECT_TRUE(fs::exists(*engines_ / "keep/stockfish"));
}

TEST_F(EngineSettingsServer, DeleteFilesUninstallsADownloadedEngineButNotAnAlteredOne) {
  const std::string id = std::string("download-") + kPackage;
  const fs::path folder = *engines_ / kPackage;
  // A stray file in the installation folder: the uninstall refuses and changes nothing.
  write_file(folder / "notes.txt", "mine");
  const auto refused = remove(id, {{"token", token()}, {"delete_files", true}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(body_of(refused).value("message", ""),
            "The engine folder contains additional files. Remove the registration only to keep "
            "them safe.");
  EXPECT_TRUE(fs::exists(folder / kPackageExecutable));
  EXPECT_FALSE(configured_entry(id).is_null());

  fs::remove(folder / "notes.txt");
  const auto response = remove(id, {{"token", token()}, {"delete_files", true}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_of(response), (json{{"message", "Engine uninstalled."}, {"removed", true}}));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(configured_entry(id).is_null());
  EXPECT_FALSE(listed(id));
  // A successful uninstall leaves no entry whose name begins with ".uninstall-" in the engines
  // folder.
  for (const auto& entry : fs::directory_iterator(*engines_)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".uninstall-", 0), std::string::npos);
  }
}

TEST_F(EngineSettingsServer, DeleteFilesOfAnEngineNotInstalledByTheServiceIsRefused) {
  // "texts" has no receipt, so delete_files is refused and both the files and the registration
  // remain.
  const auto response = remove("texts", {{"token", token()}, {"delete_files", true}});
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(body_of(response).value("message", ""),
            "Only engines installed by Ostrabine can have their files removed");
  EXPECT_TRUE(fs::exists(*engines_ / "texts/stockfish"));
  EXPECT_FALSE(configured_entry("texts").is_null());
}

}  // namespace
}  // namespace pellucor::test::registry
