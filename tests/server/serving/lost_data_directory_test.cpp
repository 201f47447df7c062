// A data directory moved away, or removed and made anew by another service, under a running
// pellucor-server: what stands at its path now is gone or another service's. The engines-folder
// browser says what happened and what to do instead of listing it, the archive statistics
// show no file sizes rather than those of the files now at the archive's path, and no write
// reaches what now stands at the path.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/data_directory.hpp"
#include "support/http.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json answer_json(const HttpResponse& answer) { return json::parse(answer.body, nullptr, false); }

TEST(LostDataDirectory, TheEnginesFolderAndTheFileSizesAreNotTakenFromItsPath) {
  struct Way {
    const char* name;
    // Takes the data directory away; may start the service that owns what is there afterwards.
    std::function<std::unique_ptr<RunningServer>(const fs::path& data, const fs::path& elsewhere)>
        take_away;
  };
  const Way ways[] = {
      {"moved",
       [](const fs::path& data, const fs::path& elsewhere) {
         fs::rename(data, elsewhere);
         return std::unique_ptr<RunningServer>();
       }},
      {"replaced by another service's",
       [](const fs::path& data, const fs::path&) {
         fs::remove_all(data);
         EXPECT_TRUE(prepare_data_directory(data));
         std::string error;
         auto other = RunningServer::start(serving(data), &error);
         EXPECT_NE(other, nullptr) << error;
         return other;
       }},
  };
  const std::string gone =
      json({{"code", "not_found"}, {"message", std::string(host::kDataDirectoryGone)}}).dump();
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir dir{"lost-data"};
    const fs::path data = dir / "data";
    ASSERT_TRUE(
        prepare_data_directory(data, [](json& config) { config["automatic_import"] = false; }));
    std::string error;
    auto server = RunningServer::start(serving(data), &error);
    ASSERT_NE(server, nullptr) << error;
    const auto headers = guarded_headers(server->owner_token());
    const std::string engines = fs::canonical(data / "engines").string();
    ASSERT_EQ(http_get(server->port(), "/api/v1/engine-files", headers).status, 200);
    HttpRequest import;
    import.method = "POST";
    import.target = "/api/v1/archive/import";
    import.headers = headers;
    import.headers.emplace_back("Content-Type", "application/json");
    import.body = json({{
                    "pgn",
                    "[White \"A\"]\n[Black \"B\"]\n\n1. e4 e5 2. Nf3 Nc6 *\n"
                  }}).dump();
    ASSERT_EQ(http_request(server->port(), import).status, 200);
    const auto before = answer_json(http_get(server->port(), "/api/v1/archive/stats", headers));
    ASSERT_TRUE(before["database_bytes"].is_number()) << before;

    const auto other = way.take_away(data, dir / "elsewhere");

    for (const std::string& target :
         {std::string("/api/v1/engine-files"), "/api/v1/engine-files?path=" + engines}) {
      const auto listing = http_get(server->port(), target, headers);
      EXPECT_EQ(listing.status, 404) << target;
      EXPECT_EQ(listing.body, gone) << target;
    }
    const auto stats = http_get(server->port(), "/api/v1/archive/stats", headers);
    EXPECT_EQ(stats.status, 200) << stats.body;
    const auto after = answer_json(stats);
    EXPECT_EQ(after["games"], 1) << after;
    for (const char* size : {"database_bytes", "wal_bytes", "shared_memory_bytes", "total_bytes"}) {
      EXPECT_TRUE(after[size].is_null()) << size << ": " << after;
    }
  }
}

// A registration, an engine's settings and removal, and the backup folder each write by path
// into the data directory. Whatever stands at its path afterwards, each refuses with the cause
// rather than as an unreadable or changed config.json, whose advice to reload cannot help:
// nothing, a copy of it another service locked (every revision and snapshot still matches), or
// such a copy whose config.json its owner has changed. That service's files stay as they were;
// where nothing stands, nothing is made.
TEST(LostDataDirectory, NoWriteReachesWhatNowStandsAtItsPath) {
  constexpr const char* kStockfish = "/usr/games/stockfish";
  constexpr const char* kKept = "engine-kept";
  struct Route {
    const char* name;
    std::string target;
    json body;
    int status;
    const char* code;
  };
  struct Loss {
    const char* name;
    bool replaced;
    bool config_changed;  // by the service that holds the replacement
  };
  const Loss losses[] = {
      {"moved", false, false},
      {"replaced by a copy of it", true, false},
      {"replaced by a copy of it with another config.json", true, true},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    TempDir dir{"lost-writes"};
    fs::create_directories(dir / "data");
    const fs::path data = fs::canonical(dir / "data");
    const fs::path engines = data / "engines";
    for (const char* folder : {"kept", "new"}) {
      fs::create_directories(engines / folder);
      fs::copy_file(kStockfish, engines / folder / "stockfish");
    }
    ASSERT_TRUE(prepare_data_directory(data, [&](json& config) {
      config["automatic_import"] = false;
      config["engines"] = json::array({{{"id", kKept},
                                        {"label", "Kept"},
                                        {"executable", (engines / "kept/stockfish").string()},
                                        {"args", json::array()},
                                        {"options", json::object()}}});
    }));
    const fs::path copy = dir / "copy";
    fs::copy(data, copy, fs::copy_options::recursive);
    std::string error;
    auto server = RunningServer::start(serving(data), &error);
    ASSERT_NE(server, nullptr) << error;
    const auto headers = guarded_headers(server->owner_token());
    const auto call = [&](const std::string& target, const json& body) {
      HttpRequest request;
      request.method = body.is_null() ? "GET" : "POST";
      request.target = target;
      request.headers = headers;
      if (!body.is_null()) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body.dump();
      }
      return http_request(server->port(), request);
    };

    const auto started = call("/api/v1/engine-registrations",
                              {{"executable", (engines / "new/stockfish").string()}});
    ASSERT_EQ(started.status, 202) << started.body;
    const std::string request = answer_json(started).at("request");
    json outcome;
    ASSERT_TRUE(wait_until([&] {
      outcome = answer_json(call("/api/v1/engine-registrations/" + request, nullptr));
      return outcome.value("status", "") != "validating";
    }));
    ASSERT_EQ(outcome.value("status", ""), "validated") << outcome;
    const auto settings = call(std::string("/api/v1/engine-management/") + kKept, nullptr);
    ASSERT_EQ(settings.status, 200) << settings.body;
    const std::string token = answer_json(settings).at("token");

    fs::rename(data, dir / "moved");
    std::unique_ptr<RunningServer> other;
    std::map<std::string, std::string> before;
    if (loss.replaced) {
      fs::copy(copy, data, fs::copy_options::recursive);
      if (loss.config_changed) {
        json config = json::parse(read_file(data / "config.json"));
        config["engines"][0]["label"] = "Theirs";
        write_file(data / "config.json", config.dump(2));
      }
      other = RunningServer::start(serving(data), &error);
      ASSERT_NE(other, nullptr) << error;
      before = file_tree(data, {"archive"});
    }

    const Route routes[] = {
        {"registration saved", "/api/v1/engine-registrations/" + request + "/save", json::object(),
         409, "configuration"},
        {"settings saved",
         std::string("/api/v1/engine-management/") + kKept,
         {{"token", token},
          {"label", "Renamed"},
          {"args", json::array()},
          {"options", json::object()}},
         400,
         "configuration"},
        {"engine removed",
         std::string("/api/v1/engine-management/") + kKept + "/remove",
         {{"token", token}, {"delete_files", false}},
         409,
         "remove_failed"},
        {"backup folder set",
         "/api/v1/archive/backups/settings",
         {{"folder", (dir / "backups-elsewhere").string()}},
         400,
         "backup_failed"},
    };
    for (const Route& route : routes) {
      SCOPED_TRACE(route.name);
      const auto answer = call(route.target, route.body);
      EXPECT_EQ(answer.status, route.status) << answer.body;
      EXPECT_EQ(answer_json(answer),
                json({{"code", route.code}, {"message", std::string(host::kDataDirectoryGone)}}));
    }
    if (loss.replaced) {
      EXPECT_EQ(file_tree(data, {"archive"}), before);
    } else {
      EXPECT_FALSE(fs::exists(data)) << "made anew by a write";
    }
  }
}

}  // namespace
}  // namespace pellucor::test
