// The registration routes and the engines-folder browser against the real service, with copies
// of Debian's engines in a temporary engines folder.
#include <gtest/gtest.h>

#include <csignal>

#include "json/json.hpp"
#include "registry_test_support.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test::registry {
namespace {

// Installed engine binaries that the suite copies into its engines folder, so these paths must
// exist on the test machine.
constexpr const char* kEthereal = "/usr/games/ethereal-chess";
constexpr const char* kToga = "/usr/games/toga2";

// One server is shared by every test in the suite and started once, with a fixed engines folder. A
// test that adds files, links or engines, or edits config.json, affects the tests after it unless
// it removes or restores them.
class RegistrationServer : public ::testing::Test {
 protected:
  // Builds the folder the service is pointed at. It holds three real engines in their own
  // subfolders and a silent script at the top. It also holds a Toga copy under the dot folder
  // ".downloads", which the routes refuse and the browser hides. The two script engines report a
  // 200-character name and a blank name.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The folder is canonical so that paths built from it compare as plain strings with the root,
    // parent and path values the server answers.
    engines_ = new fs::path(fs::canonical(dir_->path()) / "engines");
    fs::create_directories(*engines_);
    copy_executable(kStockfish, *engines_ / "sf" / "stockfish");
    copy_executable(kEthereal, *engines_ / "ethereal" / "ethereal");
    copy_executable(kToga, *engines_ / "toga" / "toga2");
    write_silent_engine(*engines_ / "silent");
    copy_executable(kToga, *engines_ / ".downloads" / "toga2");
    // 200 characters is more than the 128 that ReportedNamesFallBackToTheLabel expects back as the
    // name.
    write_script_engine(*engines_ / "long-name", std::string(200, 'x'));
    // A name of only spaces; that test expects the file name "blank-name" in its place when no
    // label is given.
    write_script_engine(*engines_ / "blank-name", "   ");
    ServerOptions options;
    options.env = {{"PELLUCOR_ENGINE_DIRECTORY", engines_->string()}};
    // The per-minute limit is raised because the suite makes many calls, and wait_for_outcome and
    // wait_until poll repeatedly.
    options.edit_config = [](json& config) {
      config["limits"]["requests_per_minute"] = 5000;
      // The most the configuration allows: Toga answers "readyok" only after seconds on a loaded
      // machine. The silent engine's test waits this out.
      config["engine_limits"]["handshake_ms"] = 10000;
      config["engine_limits"]["stop_ms"] = 300;
    };
    std::string error;
    // start returns an owning pointer. release moves it into the static, which TearDownTestSuite
    // deletes. On failure it is null and error holds the reason.
    server_ = RunningServer::start(std::move(options), &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  // The server is deleted before the engines folder and the temporary folder it was given.
  static void TearDownTestSuite() {
    delete server_;
    delete engines_;
    delete dir_;
  }
  // After each test, no engine may still run under the server's process. Tests must therefore
  // cancel or end their trial runs and sessions. The check is skipped if the shared server failed
  // to start.
  void TearDown() override {
    if (server_ != nullptr) {
      EXPECT_TRUE(no_engine_left(server_->pid()));
    }
  }

  // The live config.json in the server's data directory, as text, so tests can compare its exact
  // bytes before and after.
  static std::string config_text() { return read_file(server_->data_directory() / "config.json"); }

  // Raw pointers are used because the statics are created in SetUpTestSuite and deleted in
  // TearDownTestSuite, not at program start and exit.
  static TempDir* dir_;
  static fs::path* engines_;
  static RunningServer* server_;
};

TempDir* RegistrationServer::dir_ = nullptr;
fs::path* RegistrationServer::engines_ = nullptr;
RunningServer* RegistrationServer::server_ = nullptr;

TEST_F(RegistrationServer, StockfishIsValidatedSavedListedAndSearchable) {
  int status = 0;
  const auto started = start_registration(
      *server_, {{"executable", (*engines_ / "sf/stockfish").string()}}, &status);
  // 202 means the proposal was accepted and validation runs on its own; the test polls for the
  // result.
  ASSERT_EQ(status, 202) << started.dump();
  const std::string id = started.at("request");
  EXPECT_EQ(started, (json{{"request", id}, {"status", "validating"}}));
  // Request IDs are 32 characters. RefusedProposalsAndRequestsAnswerTheirTexts shows that 31 or 33
  // characters, or a 'g', are refused as invalid.
  EXPECT_EQ(id.size(), 32u);

  const auto outcome = wait_for_outcome(*server_, id);
  // The name comes from the engine's "id name" line during the trial run.
  EXPECT_EQ(outcome, (json{{"name", "Stockfish 15.1"}, {"request", id}, {"status", "validated"}}));

  // The label's surrounding spaces are trimmed on save, giving "My Fish", while the validation
  // outcome keeps a label as given.
  const auto saved = api(*server_, "POST", "/api/v1/engine-registrations/" + id + "/save",
                         R"({"label":"  My Fish  "})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // A saved engine's ID is the request ID prefixed with "engine-".
  const std::string engine_id = "engine-" + id;
  EXPECT_EQ(
      body_of(saved),
      (json{{"engineId", engine_id}, {"name", "My Fish"}, {"request", id}, {"status", "ready"}}));
  // After saving, the request's own record reads back the same as the save answer.
  EXPECT_EQ(body_of(api(*server_, "GET", "/api/v1/engine-registrations/" + id)), body_of(saved));

  const auto listed = body_of(api(*server_, "GET", "/api/v1/engines"));
  EXPECT_NE(std::find(listed.begin(), listed.end(), json{{"id", engine_id}, {"label", "My Fish"}}),
            listed.end())
      << listed.dump();

  // config.json holds it, pretty-printed with sorted keys.
  const auto text = config_text();
  auto document = json::parse(text);
  // Re-serialising the parsed file with the pretty layout must give back the exact text, so the
  // file was written in that layout.
  EXPECT_EQ(text, pellucor::json::write_json(document, pellucor::json::Layout::pretty));
  const auto& entries = document.at("engines");
  ASSERT_FALSE(entries.empty());
  // The new engine is appended last, with no arguments and an empty options object.
  EXPECT_EQ(entries.back(), (json{{"args", json::array()},
                                  {"executable", (*engines_ / "sf/stockfish").string()},
                                  {"id", engine_id},
                                  {"label", "My Fish"},
                                  {"options", json::object()}}));

  // The same file again, directly or through a link or another spelling, is a duplicate.
  fs::create_symlink(*engines_ / "sf/stockfish", *engines_ / "fish-link");
  // Three spellings of one file with the same (empty) arguments: the plain path, one with a ".."
  // step, and a link. Each must be refused with 409 already_registered.
  for (const auto& path :
       {(*engines_ / "sf/stockfish").string(), (*engines_ / "sf/../sf/stockfish").string(),
        (*engines_ / "fish-link").string()}) {
    const auto again =
        api(*server_, "POST", "/api/v1/engine-registrations", json{{"executable", path}}.dump());
    EXPECT_EQ(again.status, 409) << path;
    EXPECT_EQ(
        body_of(again),
        (json{{"code", "already_registered"},
              {"message", "This engine is already added. Select it in Engine Settings instead."}}));
  }
  // The link is removed so the engines folder again holds only what the fixture made.
  fs::remove(*engines_ / "fish-link");

  // Other arguments make another engine; cancel it at once.
  const auto other = start_registration(
      *server_, {{"executable", (*engines_ / "sf/stockfish").string()}, {"args", {"x"}}}, &status);
  // The same executable with the argument "x" is a different proposal, so it is accepted rather
  // than refused as a duplicate.
  ASSERT_EQ(status, 202);
  const std::string other_id = other.at("request");
  // Cancelling while validation runs answers "cancelled" at once. The wait below lets the trial
  // run end so TearDown finds no engine left.
  const auto cancelled =
      api(*server_, "POST", "/api/v1/engine-registrations/" + other_id + "/cancel");
  EXPECT_EQ(body_of(cancelled), (json{{"request", other_id}, {"status", "cancelled"}}));
  (void)wait_for_outcome(*server_, other_id);
  EXPECT_EQ(body_of(api(*server_, "GET", "/api/v1/engine-registrations/" + other_id)),
            (json{{"request", other_id}, {"status", "cancelled"}}));

  // Cancelling a ready request keeps it ready.
  EXPECT_EQ(body_of(api(*server_, "POST", "/api/v1/engine-registrations/" + id + "/cancel")),
            body_of(saved));

  // Engine sessions can open and search it right away.
  SocketClient client;
  // A WebSocket session opens the saved engine by its new ID without restarting the service.
  ASSERT_TRUE(client.connect(*server_));
  client.send({{"type", "open_engine"}, {"request_id", "o-1"}, {"engine_id", engine_id}});
  const auto opened = client.receive();
  ASSERT_EQ(opened.value("type", ""), "engine_opened") << opened.dump();
  // A depth-3 search from the starting position keeps the run short.
  client.send({{"type", "search"},
               {"session_id", opened.at("session_id")},
               {"search_id", "s-1"},
               {"position_id", "p-1"},
               {"fen", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"},
               {"moves", json::array()},
               {"limit", {{"kind", "depth"}, {"plies", 3}}}});
  // receive_until returns the last message, which is the bestmove or whatever came before the
  // connection ended, so the type is checked.
  const auto best = client.receive_until("bestmove");
  EXPECT_EQ(best.value("type", ""), "bestmove") << best.dump();
}

TEST_F(RegistrationServer, RefusedProposalsAndRequestsAnswerTheirTexts) {
  const fs::path toga = *engines_ / "toga/toga2";
  const fs::path downloads = *engines_ / ".downloads/toga2";
  // One refused call: method, target and body, with the status, code and message expected back.
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::string registrations = "/api/v1/engine-registrations";
  const std::string choose = "Choose an executable and valid name and arguments";
  const std::string inside = "Choose an executable inside the engine folder";
  // The executables are refused in this order: a relative path, a label with a tab, and an
  // argument with U+0085. Then come a missing file, a folder, a file under ".downloads" and one
  // outside the engines folder. A 129-character label gets the general settings text. The request
  // IDs are 31 or 33 characters or a non-hex 'g', all 400. Thirty-two 'A's pass the format but are
  // unknown, giving 404. An unknown ID also gives 404 on cancel and 409 "cancelled" on save.
  const std::vector<Case> cases = {
      {"POST", registrations, json{{"executable", "toga/toga2"}}.dump(), 400, "invalid_request",
       choose},
      {"POST", registrations, json{{"executable", toga.string()}, {"label", "a\tb"}}.dump(), 400,
       "invalid_request", choose},
      {"POST", registrations, json{{"executable", toga.string()}, {"args", {"x\u0085"}}}.dump(),
       400, "invalid_request", choose},
      {"POST", registrations, json{{"executable", (*engines_ / "missing").string()}}.dump(), 400,
       "invalid_request", "Executable does not exist"},
      {"POST", registrations, json{{"executable", (*engines_ / "toga").string()}}.dump(), 400,
       "invalid_request", inside},
      {"POST", registrations, json{{"executable", downloads.string()}}.dump(), 400,
       "invalid_request", inside},
      {"POST", registrations, json{{"executable", kToga}}.dump(), 400, "invalid_request", inside},
      {"POST", registrations,
       json{{"executable", toga.string()}, {"label", std::string(129, 'L')}}.dump(), 400,
       "invalid_request", "Invalid engine settings; at most 64 engines are supported"},
      {"GET", registrations + "/" + std::string(31, 'a'), "", 400, "invalid_request",
       "Invalid request ID"},
      {"GET", registrations + "/" + std::string(33, 'a'), "", 400, "invalid_request",
       "Invalid request ID"},
      {"GET", registrations + "/" + std::string(31, 'a') + "g", "", 400, "invalid_request",
       "Invalid request ID"},
      {"GET", registrations + "/" + std::string(32, 'A'), "", 404, "not_found",
       "Engine validation not found; select the engine again"},
      {"POST", registrations + "/" + std::string(32, 'a') + "/cancel", "", 404, "not_found",
       "Request not found"},
      {"POST", registrations + "/" + std::string(32, 'a') + "/save", "{}", 409, "cancelled",
       "Engine validation is no longer available"},
  };
  for (const auto& c : cases) {
    const auto response = api(*server_, c.method, c.target, c.body);
    EXPECT_EQ(response.status, c.status) << c.target << " " << c.body << " " << response.body;
    EXPECT_EQ(body_of(response), (json{{"code", c.code}, {"message", c.message}}))
        << c.target << " " << c.body;
  }
  // The frame's body rules: content type, JSON, the record's shape.
  EXPECT_EQ(
      api(*server_, "POST", registrations, json{{"executable", toga.string()}}.dump(), "text/plain")
          .status,
      415);
  // A record without "executable", or with an unknown member, fails the shape check with 422
  // instead of one of the 400 texts above.
  EXPECT_EQ(api(*server_, "POST", registrations, R"({"label":"x"})").status, 422);
  EXPECT_EQ(
      api(*server_, "POST", registrations, json{{"executable", toga.string()}, {"other", 1}}.dump())
          .status,
      422);
}

// The fixture's 10-second handshake limit makes this test last about that long.
TEST_F(RegistrationServer, SilentEngineFailsAfterHandshakeTimeAndBlocksOtherStarts) {
  int status = 0;
  const auto started =
      start_registration(*server_, {{"executable", (*engines_ / "silent").string()}}, &status);
  ASSERT_EQ(status, 202) << started.dump();
  const std::string id = started.at("request");

  // While it validates, a second start and any save are busy.
  const auto second = api(*server_, "POST", "/api/v1/engine-registrations",
                          json{{"executable", (*engines_ / "toga/toga2").string()}}.dump());
  // Only one validation runs at a time, so a second start during the silent engine's trial run is
  // refused as busy.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(body_of(second).value("code", ""), "busy");
  EXPECT_EQ(body_of(second).value("message", ""),
            "Another engine is being validated. Try again shortly.");
  // Saving a request that is still validating is also 409, with the text that asks to press Save
  // again.
  const auto save = api(*server_, "POST", "/api/v1/engine-registrations/" + id + "/save", "{}");
  EXPECT_EQ(save.status, 409);
  EXPECT_EQ(body_of(save).value("message", ""),
            "An engine is being validated. Try Save again shortly.");

  EXPECT_EQ(
      wait_for_outcome(*server_, id),
      (json{{"message", "Engine UCI handshake timed out"}, {"request", id}, {"status", "failed"}}));
  // A failed request cannot be saved; it answers code "cancelled", like an unknown request.
  const auto failed_save =
      api(*server_, "POST", "/api/v1/engine-registrations/" + id + "/save", "{}");
  EXPECT_EQ(failed_save.status, 409);
  EXPECT_EQ(body_of(failed_save).value("code", ""), "cancelled");
}

TEST_F(RegistrationServer, CancelDuringValidationDiscardsTheOutcome) {
  int status = 0;
  const auto started = start_registration(
      *server_, {{"executable", (*engines_ / "ethereal/ethereal").string()}, {"args", {"c"}}},
      &status);
  ASSERT_EQ(status, 202);
  const std::string id = started.at("request");
  // Cancel answers "cancelled" right away, even though the trial run has not yet ended.
  EXPECT_EQ(body_of(api(*server_, "POST", "/api/v1/engine-registrations/" + id + "/cancel")),
            (json{{"request", id}, {"status", "cancelled"}}));
  // The trial run still holds the permit; once it ends the entry stays cancelled.
  json next;
  // Saving answers "busy" while the trial run still runs, so the loop polls until another code
  // comes back.
  EXPECT_TRUE(wait_until([&] {
    next = body_of(api(*server_, "POST", "/api/v1/engine-registrations/" + id + "/save", "{}"));
    return next.value("code", "") != "busy";
  }));
  EXPECT_EQ(next.value("code", ""), "cancelled");
  // The cancelled state also holds for a later GET, after the trial run has finished.
  EXPECT_EQ(body_of(api(*server_, "GET", "/api/v1/engine-registrations/" + id)),
            (json{{"request", id}, {"status", "cancelled"}}));
}

TEST_F(RegistrationServer, SaveAfterConfigurationChangedIsRefusedEveryTime) {
  int status = 0;
  const auto started =
      start_registration(*server_, {{"executable", (*engines_ / "toga/toga2").string()}}, &status);
  ASSERT_EQ(status, 202) << started.dump();
  const std::string id = started.at("request");
  const auto outcome = wait_for_outcome(*server_, id);
  ASSERT_EQ(outcome.value("status", ""), "validated") << outcome.dump();

  const auto config_path = server_->data_directory() / "config.json";
  const auto before = config_text();
  // Appending one space leaves the JSON content unchanged. Save is still refused, so any change to
  // the file's text since validation counts.
  write_file(config_path, before + " ");
  const json refused{{"code", "configuration"},
                     {"message",
                      "Configuration changed during validation. Select the engine again; no "
                      "settings were overwritten."}};
  // Two attempts show that the refusal repeats and is not a one-time answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto save = api(*server_, "POST", "/api/v1/engine-registrations/" + id + "/save", "{}");
    EXPECT_EQ(save.status, 409);
    EXPECT_EQ(body_of(save), refused);
  }
  // The refused saves wrote nothing: the file still holds the test's edit.
  EXPECT_EQ(config_text(), before + " ");
  // The request stays "validated"; only the save was refused.
  EXPECT_EQ(wait_for_outcome(*server_, id).value("status", ""), "validated");
  // No temporary file is left beside config.json.
  for (const auto& entry : fs::directory_iterator(server_->data_directory())) {
    // rfind with position 0 matches only names that start with ".engine-", so this fails for any
    // such leftover file.
    EXPECT_NE(entry.path().filename().string().rfind(".engine-", 0), 0u) << entry.path();
  }
  // The original text is restored for the tests that share this server.
  write_file(config_path, before);
}

TEST_F(RegistrationServer, ReportedNamesFallBackToTheLabel) {
  struct Case {
    std::string file;
    std::string label;
    std::string name;
  };
  // The 200-character name comes back cut to 128 characters. A blank name with no label gives the
  // file name. A blank name with a label gives the label, spaces kept.
  const std::vector<Case> cases = {
      {"long-name", "", std::string(128, 'x')},
      {"blank-name", "", "blank-name"},
      {"blank-name", " Own label ", " Own label "},
  };
  for (const auto& c : cases) {
    int status = 0;
    const auto started = start_registration(
        *server_, {{"executable", (*engines_ / c.file).string()}, {"label", c.label}}, &status);
    ASSERT_EQ(status, 202) << started.dump();
    const std::string id = started.at("request");
    // Each validated request is then cancelled so it does not stay pending on the shared server.
    EXPECT_EQ(wait_for_outcome(*server_, id).value("name", ""), c.name) << c.file;
    (void)api(*server_, "POST", "/api/v1/engine-registrations/" + id + "/cancel");
  }
}

TEST_F(RegistrationServer, EngineFilesListFoldersFirstInsideTheEnginesFolderOnly) {
  // A folder outside the engines folder, which a link inside the browse folder points to.
  TempDir outside;
  const fs::path browse = *engines_ / "browse";
  fs::create_directories(browse / "Zeta");
  fs::create_directories(browse / "alpha");
  // Beta gets owner permissions like the engines. notes.txt does not, and it is not expected in
  // the listing.
  copy_executable(kToga, browse / "Beta");
  write_file(browse / "notes.txt", "not an engine");
  fs::create_directory_symlink(outside.path(), browse / "out");
  fs::create_symlink(*engines_ / "browse" / "Beta", browse / "beta-link");

  const auto listed = api(*server_, "GET", "/api/v1/engine-files?path=" + browse.string());
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto body = body_of(listed);
  // Folders come before files, and each group is sorted regardless of case: alpha before Zeta, and
  // Beta before beta-link. The link to outside is left out. beta-link is given with its target's
  // path.
  EXPECT_EQ(
      body.at("entries"),
      (json{{{"directory", true}, {"name", "alpha"}, {"path", (browse / "alpha").string()}},
            {{"directory", true}, {"name", "Zeta"}, {"path", (browse / "Zeta").string()}},
            {{"directory", false}, {"name", "Beta"}, {"path", (browse / "Beta").string()}},
            {{"directory", false}, {"name", "beta-link"}, {"path", (browse / "Beta").string()}}}));
  // "folder" is the path shown relative to the engines root, starting with "engines".
  EXPECT_EQ(body.at("folder"), "engines/browse");
  EXPECT_EQ(body.at("parent"), engines_->string());
  EXPECT_EQ(body.at("path"), browse.string());
  EXPECT_EQ(body.at("root"), engines_->string());

  const auto root = body_of(api(*server_, "GET", "/api/v1/engine-files"));
  EXPECT_EQ(root.at("folder"), "engines");
  // At the root there is no parent to go up to, so "parent" is null.
  EXPECT_TRUE(root.at("parent").is_null());
  for (const auto& entry : root.at("entries")) EXPECT_NE(entry.at("name"), ".downloads");

  const json forbidden{{"code", "forbidden"},
                       {"message", "Choose an engine inside the engines folder"}};
  // Each path is refused with 403: outside the folder, a link leading outside, the hidden
  // ".downloads", and the engines folder's own parent.
  for (const auto& path :
       {outside.path(), browse / "out", *engines_ / ".downloads", engines_->parent_path()}) {
    const auto refused = api(*server_, "GET", "/api/v1/engine-files?path=" + path.string());
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(body_of(refused), forbidden);
  }
  const auto missing =
      api(*server_, "GET", "/api/v1/engine-files?path=" + (*engines_ / "nothing").string());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing).value("code", ""), "not_found");
  // A path parameter given twice is a malformed request.
  EXPECT_EQ(api(*server_, "GET",
                "/api/v1/engine-files?path=" + browse.string() + "&path=" + browse.string())
                .status,
            400);
}

TEST_F(RegistrationServer, EngineFilesApplyTheListingLimits) {
  const fs::path big = *engines_ / "big";
  fs::create_directories(big);
  // Each file gets owner permissions so that it counts as listable; 2000 entries are still listed
  // in full.
  for (int i = 0; i < 2000; ++i) {
    const auto path = big / std::to_string(i);
    write_file(path, "");
    fs::permissions(path, fs::perms::owner_all);
  }
  const auto full = api(*server_, "GET", "/api/v1/engine-files?path=" + big.string());
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(body_of(full).at("entries").size(), 2000u);
  // A 2,001st listable entry: whatever the reading order, the limit is met.
  write_file(big / "extra", "");
  fs::permissions(big / "extra", fs::perms::owner_all);
  // One more listable entry goes past the limit, and the whole listing is refused instead of cut
  // short.
  const auto too_large = api(*server_, "GET", "/api/v1/engine-files?path=" + big.string());
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(body_of(too_large),
            (json{{"code", "too_many_files"},
                  {"message", "This folder is too large. Open a smaller folder using its path."}}));
  // The big folder is removed so later listings of the shared engines folder stay small.
  fs::remove_all(big);
}

// All engine slots taken by a session: validation fails at once with the slot text.
TEST(RegistrationSlots, BusySlotsFailTheValidation) {
  // A separate server allows one engine process and configures Stockfish as "sf".
  TempDir dir;
  const fs::path engines = fs::canonical(dir.path()) / "engines";
  copy_executable(kToga, engines / "toga2");
  ServerOptions options;
  options.env = {{"PELLUCOR_ENGINE_DIRECTORY", engines.string()}};
  options.edit_config = [](json& config) {
    config["engine_limits"]["max_processes"] = 1;
    config["engine_limits"]["stop_ms"] = 300;
    config["engines"] =
        json::array({{{"id", "sf"}, {"label", "Stockfish"}, {"executable", kStockfish}}});
  };
  std::string error;
  auto server = RunningServer::start(std::move(options), &error);
  ASSERT_NE(server, nullptr) << error;
  {
    SocketClient client;
    ASSERT_TRUE(client.connect(*server));
    // Opening "sf" takes the only process slot.
    client.send({{"type", "open_engine"}, {"request_id", "o-1"}, {"engine_id", "sf"}});
    ASSERT_EQ(client.receive().value("type", ""), "engine_opened");
    int status = 0;
    // The registration is still accepted with 202; it is the trial run that fails, with the
    // process-limit text.
    const auto started =
        start_registration(*server, {{"executable", (engines / "toga2").string()}}, &status);
    ASSERT_EQ(status, 202);
    EXPECT_EQ(wait_for_outcome(*server, started.at("request")).value("message", ""),
              "Engine process limit reached. Close another engine and try again.");
  }
  EXPECT_TRUE(no_engine_left(server->pid()));
}

}  // namespace
}  // namespace pellucor::test::registry

namespace pellucor::test::registry {
namespace {

// A stop request while a trial run waits for a silent engine's handshake: the service ends
// within its shutdown deadline with `stopped`, and the engine is gone with it.
TEST(RegistrationShutdown, StopDuringValidationEndsTheTrialRunAndTheService) {
  TempDir dir;
  const fs::path engines = fs::canonical(dir.path()) / "engines";
  fs::create_directories(engines);
  write_silent_engine(engines / "silent");
  ServerOptions options;
  options.env = {{"PELLUCOR_ENGINE_DIRECTORY", engines.string()}};
  // The long handshake limit keeps the trial run waiting when SIGTERM arrives.
  options.edit_config = [](json& config) { config["engine_limits"]["handshake_ms"] = 10000; };
  std::string error;
  auto server = RunningServer::start(std::move(options), &error);
  ASSERT_NE(server, nullptr) << error;

  int status = 0;
  const auto started =
      start_registration(*server, {{"executable", (engines / "silent").string()}}, &status);
  ASSERT_EQ(status, 202) << started.dump();
  // The trial engine is running before the stop arrives.
  ASSERT_TRUE(wait_until([&] { return !children_of(server->pid()).empty(); }));
  // The pid is kept because the children are checked after the server has stopped.
  const pid_t pid = server->pid();
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = server->stop(SIGTERM, std::chrono::seconds(15));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // It must end within 12 seconds, less than the 15 seconds stop allows, so a shutdown stuck past
  // that fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  // "stopped" is looked for as a quoted string in the service's standard output.
  EXPECT_NE(result.out.find("\"stopped\""), std::string::npos) << result.out;
  EXPECT_TRUE(children_of(pid).empty());
}

}  // namespace
}  // namespace pellucor::test::registry
