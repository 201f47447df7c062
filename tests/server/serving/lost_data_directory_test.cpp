// A data directory moved away, or removed and made anew by another service, under a running
// pellucor-server: what stands at its path now is gone or another service's. The engines-folder
// browser says what happened and what to do instead of listing it, and the archive statistics
// show no file sizes rather than those of the files now at the archive's path.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/data_directory.hpp"
#include "support/http.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

ServerOptions serving(const fs::path& data) {
  ServerOptions options;
  options.args = {"serve", "--data-dir", data.string()};
  return options;
}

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

}  // namespace
}  // namespace pellucor::test
