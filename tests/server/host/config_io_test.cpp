// config.json as bytes: the defaults written byte for byte, the strict reading rules, and the
// round trip through the writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/config.hpp"
#include "json/json.hpp"

namespace pellucor::host {
namespace {

// These are the exact bytes the writer must produce for the non-docker defaults: two-space
// indents, one member per line, members in declaration order rather than sorted, an explicit null
// for the unset backup directory, and nothing after the closing brace. automatic_import does not
// appear here at its default, although the engines case below shows it written when false.
constexpr std::string_view kDefaultConfigJson = R"({
  "listen": "127.0.0.1:8790",
  "allowed_origins": [
    "https://app.pellucor.com",
    "http://localhost:8788",
    "http://127.0.0.1:8788"
  ],
  "token_file": "owner-token",
  "allow_non_loopback": false,
  "limits": {
    "max_connections": 16,
    "max_pending_tickets": 64,
    "requests_per_minute": 240,
    "archive_reads_per_minute": 1200,
    "preflight_requests_per_minute": 2400,
    "max_request_bytes": 4096,
    "request_timeout_seconds": 10,
    "authentication_timeout_seconds": 5,
    "idle_timeout_seconds": 30,
    "shutdown_timeout_seconds": 5
  },
  "engines": [],
  "engine_limits": {
    "max_processes": 4,
    "handshake_ms": 3000,
    "stop_ms": 1000,
    "max_search_ms": 300000,
    "max_threads": 8,
    "max_hash_mib": 1024
  },
  "archive": "archive/archive.sqlite3",
  "tablebase_directories": [],
  "backup_directory": null
})";

// The text is split at each line feed and the piece after the last one is kept, so "a\nb" gives
// two lines, "a\n" gives "a" and an empty line, and an empty text gives one empty line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    // When end is npos, end - start wraps to a huge count and substr takes the rest of the text.
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

TEST(WriteConfigPretty, DefaultsAreWrittenByteForByte) {
  auto written = write_config_pretty(default_configuration(false));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, kDefaultConfigJson);
  // With 34 lines and the last byte a closing brace, the text has no final newline.
  EXPECT_EQ(lines_of(*written).size(), 34u);
  EXPECT_EQ(written->back(), '}');
  EXPECT_EQ(written->find('\r'), std::string::npos);
}

TEST(WriteConfigPretty, DockerDefaultsDifferOnlyInListenAndNonLoopback) {
  auto plain = lines_of(*write_config_pretty(default_configuration(false)));
  auto docker = lines_of(*write_config_pretty(default_configuration(true)));
  // Comparing by index relies on both outputs having the same number of lines, so only lines that
  // changed in place can differ.
  ASSERT_EQ(plain.size(), docker.size());
  std::vector<std::string> differing;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] != docker[i]) differing.push_back(docker[i]);
  }
  EXPECT_EQ(differing, (std::vector<std::string>{R"(  "listen": "0.0.0.0:8790",)",
                                                 R"(  "allow_non_loopback": true,)"}));
}

// Each nesting level adds two spaces, and empty arrays and objects stay inline. Options come out
// sorted by name whatever order they were given in, quotes and backslashes are escaped, and a
// negative max_threads is written as is. The reset archive becomes null, and a false
// automatic_import closes the object.
TEST(WriteConfigPretty, EnginesStandAtDepthThreeAndTheirListsAtDepthFour) {
  Config config = default_configuration(false);
  config.allowed_origins = {"http://localhost:8788"};
  config.engines = {
      EngineConfig{"sf", "Stockfish", "/usr/games/stockfish", {}, {}},
      EngineConfig{
          "e2", "Two \"quoted\"", "/opt/e2", {"-a", "b\\c"}, {{"Threads", "2"}, {"Hash", "64"}}},
  };
  config.archive.reset();
  config.tablebase_directories = {"/tb/a", "/tb/b"};
  config.backup_directory = "/backups";
  config.automatic_import = false;
  config.engine_limits.max_threads = -3;
  // The credential is set only to prove the writer leaves it out.
  config.owner_credential = "never-written";
  auto written = write_config_pretty(config);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->find("never-written"), std::string::npos);
  const std::string_view expected_tail = R"(  "engines": [
    {
      "id": "sf",
      "label": "Stockfish",
      "executable": "/usr/games/stockfish",
      "args": [],
      "options": {}
    },
    {
      "id": "e2",
      "label": "Two \"quoted\"",
      "executable": "/opt/e2",
      "args": [
        "-a",
        "b\\c"
      ],
      "options": {
        "Hash": "64",
        "Threads": "2"
      }
    }
  ],
  "engine_limits": {
    "max_processes": 4,
    "handshake_ms": 3000,
    "stop_ms": 1000,
    "max_search_ms": 300000,
    "max_threads": -3,
    "max_hash_mib": 1024
  },
  "archive": null,
  "tablebase_directories": [
    "/tb/a",
    "/tb/b"
  ],
  "backup_directory": "/backups",
  "automatic_import": false
})";
  // Only the tail from the engines member on is compared, because the head is already pinned by
  // the defaults case.
  ASSERT_GE(written->size(), expected_tail.size());
  EXPECT_EQ(written->substr(written->size() - expected_tail.size()), expected_tail);

  // Everything written reads back to the same record (the credential is no key of the file).
  auto back = parse_config(*written);
  ASSERT_TRUE(back) << back.error();
  // It is cleared because the text never holds the credential, so reading back gives an empty one.
  config.owner_credential.clear();
  EXPECT_EQ(*back, config);
}

// Each of these path fields with non-UTF-8 bytes makes the whole write fail with one message, even
// when the bad entry follows a good one in the tablebase list. engine_config_to_value refuses the
// same engine the same way on its own.
TEST(WriteConfigPretty, PathsThatAreNotUnicodeAreRefused) {
  const std::filesystem::path bad = "/data/\xFF\xFE";
  std::vector<std::pair<const char*, std::function<void(Config&)>>> cases = {
      {"archive", [&](Config& c) { c.archive = bad; }},
      {"backup_directory", [&](Config& c) { c.backup_directory = bad; }},
      {"tablebase_directories",
       [&](Config& c) {
         c.tablebase_directories = {"/ok", bad};
       }},
      {"engine executable",
       [&](Config& c) {
         c.engines = {EngineConfig{"x", "X", bad, {}, {}}};
       }},
  };
  for (auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Config config = default_configuration(false);
    change(config);
    auto written = write_config_pretty(config);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kInvalidUtf8PathMessage);
  }
  auto value = engine_config_to_value(EngineConfig{"x", "X", bad, {}, {}});
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), kInvalidUtf8PathMessage);
}

// A minimal file around `members`, which follow the three required keys.
std::string config_with(std::string_view members) {
  // The three required keys come first with the brace still open, so further members can follow
  // after a comma.
  std::string text = R"({"listen":"127.0.0.1:8790","allowed_origins":["http://localhost:8788"],)"
                     R"("token_file":"owner-token")";
  if (!members.empty()) {
    text += ',';
    text += members;
  }
  text += '}';
  return text;
}

// Reading accepts one top-level object only: a byte-order mark or a second value is refused, while
// trailing whitespace is allowed. Keys are case-sensitive and must be declared at the top level,
// in limits, in engine_limits and in each engine, though option names may be anything. A repeated
// key is refused everywhere except inside options.
TEST(ParseConfig, FollowsTheReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Counts must be plain integers with no fraction or exponent. max_connections refuses -1 and
  // 2^32, max_pending_tickets takes 2^32, and max_threads takes -1 where max_processes does not.
  // null is accepted only for archive and backup_directory, and wrong member types are refused.
  const std::vector<Case> cases = {
      {"required keys only", config_with(""), true},
      {"listen missing",
       R"({"allowed_origins":["http://localhost:8788"],"token_file":"owner-token"})", false},
      {"token_file missing", R"({"listen":"127.0.0.1:8790","allowed_origins":[]})", false},
      {"not an object", "[]", false},
      {"not JSON", "listen = 1", false},
      {"byte-order mark", "\xEF\xBB\xBF" + config_with(""), false},
      {"second object after it", config_with("") + "{}", false},
      {"line feeds and spaces after it", config_with("") + "\n\n  \r\n", true},
      {"Listen with a capital L", config_with(R"("Listen":"127.0.0.1:1")"), false},
      {"undeclared top-level key", config_with(R"("port":8790)"), false},
      {"undeclared key in limits", config_with(R"("limits":{"max_connection":1})"), false},
      {"undeclared key in engine_limits", config_with(R"("engine_limits":{"threads":1})"), false},
      {"undeclared key in an engine",
       config_with(R"("engines":[{"id":"a","label":"A","executable":"/a","path":"x"}])"), false},
      {"any key inside options",
       config_with(R"("engines":[{"id":"a","label":"A","executable":"/a","options":{"x y":"1"}}])"),
       true},
      {"two listen keys", config_with(R"("listen":"127.0.0.1:1")"), false},
      {"repeated key in limits",
       config_with(R"("limits":{"max_connections":1,"max_connections":2})"), false},
      {"repeated key in an engine",
       config_with(R"("engines":[{"id":"a","id":"b","label":"A","executable":"/a"}])"), false},
      {"option value as number",
       config_with(
           R"("engines":[{"id":"a","label":"A","executable":"/a","options":{"Hash":256}}])"),
       false},
      {"engine without executable", config_with(R"("engines":[{"id":"a","label":"A"}])"), false},
      {"engine arg not a string",
       config_with(R"("engines":[{"id":"a","label":"A","executable":"/a","args":[1]}])"), false},
      {"engines not an array", config_with(R"("engines":{})"), false},
      {"max_connections 16.0", config_with(R"("limits":{"max_connections":16.0})"), false},
      {"max_connections 1e3", config_with(R"("limits":{"max_connections":1e3})"), false},
      {"max_connections -1", config_with(R"("limits":{"max_connections":-1})"), false},
      {"max_connections 2^32", config_with(R"("limits":{"max_connections":4294967296})"), false},
      {"max_pending_tickets 2^32", config_with(R"("limits":{"max_pending_tickets":4294967296})"),
       true},
      {"max_threads -1", config_with(R"("engine_limits":{"max_threads":-1})"), true},
      {"max_processes -1", config_with(R"("engine_limits":{"max_processes":-1})"), false},
      {"limits empty object", config_with(R"("limits":{})"), true},
      {"limits null", config_with(R"("limits":null)"), false},
      {"engine_limits null", config_with(R"("engine_limits":null)"), false},
      {"automatic_import null", config_with(R"("automatic_import":null)"), false},
      {"allow_non_loopback null", config_with(R"("allow_non_loopback":null)"), false},
      {"allow_non_loopback as string", config_with(R"("allow_non_loopback":"true")"), false},
      {"archive null", config_with(R"("archive":null)"), true},
      {"archive number", config_with(R"("archive":1)"), false},
      {"backup_directory null", config_with(R"("backup_directory":null)"), true},
      {"tablebase_directories null", config_with(R"("tablebase_directories":null)"), false},
      {"allowed_origins with a number", R"({"listen":"x","allowed_origins":[1],"token_file":"t"})",
       false},
      {"token_file null", R"({"listen":"x","allowed_origins":[],"token_file":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_config(c.text);
    // error() is read only when there is no value.
    EXPECT_EQ(config.has_value(), c.accepted) << (config ? "" : config.error());
  }
}

// With only the required keys, every other member equals the non-docker default. allowed_origins
// differs because the minimal text sets its own.
TEST(ParseConfig, AbsentMembersTakeTheirDefaults) {
  auto config = parse_config(config_with(""));
  ASSERT_TRUE(config) << config.error();
  Config expected = default_configuration(false);
  expected.allowed_origins = {"http://localhost:8788"};
  EXPECT_EQ(*config, expected);
  EXPECT_EQ(config->archive, std::filesystem::path("archive/archive.sqlite3"));
  EXPECT_TRUE(config->automatic_import);
  EXPECT_TRUE(config->owner_credential.empty());

  // A partial limits object keeps the default for every limit it does not name, and an explicit
  // null archive leaves the optional empty instead of taking the default path.
  auto partial = parse_config(config_with(R"("limits":{"max_connections":3},"archive":null)"));
  ASSERT_TRUE(partial) << partial.error();
  Limits limits;
  limits.max_connections = 3;
  EXPECT_EQ(partial->limits, limits);
  EXPECT_FALSE(partial->archive.has_value());

  // max_threads is signed, so reading keeps -1.
  auto negative = parse_config(config_with(R"("engine_limits":{"max_threads":-1})"));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->engine_limits.max_threads, -1);
}

// Unlike repeated keys elsewhere, a repeated option name is accepted, and the later value replaces
// the earlier one in the map.
TEST(ParseConfig, RepeatedOptionNamesKeepTheLastValue) {
  auto config = parse_config(config_with(
      R"("engines":[{"id":"a","label":"A","executable":"/a","options":{"Hash":"1","Hash":"2"}}])"));
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->engines.size(), 1u);
  EXPECT_EQ(config->engines[0].options, (std::map<std::string, std::string>{{"Hash", "2"}}));
}

// A single engine value writes its members sorted by key, unlike the declaration order of the
// pretty writer, and reads back equal. One extra undeclared member makes parse_engine_config
// refuse it.
TEST(EngineConfigToValue, WritesMembersInKeyOrderAndReadsBack) {
  EngineConfig engine{"sf", "Stockfish", "/usr/games/stockfish", {"--x"}, {{"Hash", "16"}}};
  auto value = engine_config_to_value(engine);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(json::write_json(*value),
            R"({"args":["--x"],"executable":"/usr/games/stockfish","id":"sf","label":"Stockfish",)"
            R"("options":{"Hash":"16"}})");
  auto back = parse_engine_config(*value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, engine);

  (*value)["extra"] = 1;
  EXPECT_FALSE(parse_engine_config(*value));
}

// Directories are joined with colons in the order given. None gives an empty string, and one comes
// back unchanged with no separator.
TEST(SyzygyPath, JoinsDirectoriesWithColons) {
  EXPECT_EQ(syzygy_path({}), "");
  EXPECT_EQ(syzygy_path({"/tb/345"}), "/tb/345");
  EXPECT_EQ(syzygy_path({"/tb/345", "/tb/6"}), "/tb/345:/tb/6");
}

}  // namespace
}  // namespace pellucor::host
