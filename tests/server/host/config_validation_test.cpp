// validate_configuration on records built in memory: each check reached by its own fault, the
// order in which faults are reported, and the values that must still pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/config.hpp"

namespace pellucor::host {
namespace {

// Builds Config records in memory and runs validate_configuration on each of them, without any
// files. valid_config gives a starting record that passes: default_configuration(false) with a
// 64-letter credential and one engine whose executable is absolute. Each Case changes that record
// through its callback. An empty expected message means the changed record must pass; otherwise
// the error text must match exactly. Cases built with two faults fix which check is reported
// first, and EngineHelpers calls the identifier and argument checks directly.
Config valid_config() {
  Config config = default_configuration(false);
  config.owner_credential = std::string(64, 'a');
  config.engines = {EngineConfig{"stockfish", "Stockfish", "/usr/games/stockfish", {}, {}}};
  return config;
}

// Only the id varies; the label is fixed, the executable is absolute and the remaining members are
// empty, so an id fault can be reached on its own.
EngineConfig engine(std::string id) {
  return EngineConfig{std::move(id), "Engine", "/usr/bin/engine", {}, {}};
}

// Built with append: g++ 12 warns wrongly (-Wrestrict) about "x" + std::to_string(i).
std::string numbered(std::string_view prefix, int i) {
  std::string text(prefix);
  text.append(std::to_string(i));
  return text;
}

// change edits a fresh copy of valid_config(); the expected message is compared exactly.
struct Case {
  const char* name;
  std::function<void(Config&)> change;
  std::string_view message;  // empty: the Config passes
};

TEST(ValidateConfiguration, EachCheckHasItsOwnMessage) {
  // Boundary pairs pin each limit to its exact value. A tablebase directory of 4096 bytes,
  // counting its leading slash, passes while 4097 fails; credentials pass at 32 and 1024
  // characters and fail at 31 and 1025; 32 origins pass and 33 fail; idle_timeout_seconds 300
  // still passes.
  const std::vector<Case> cases = {
      {"valid defaults", [](Config&) {}, ""},
      // 1, 2: tablebase directories
      {"16 tablebase directories", [](Config& c) { c.tablebase_directories.assign(16, "/tb"); },
       ""},
      {"17 tablebase directories, one of them bad",
       [](Config& c) {
         c.tablebase_directories.assign(16, "/tb");
         // The bad entry comes first, yet the count message wins, so the number of entries is
         // checked before the content of any entry.
         c.tablebase_directories.insert(c.tablebase_directories.begin(), "bad;dir");
       },
       kTooManyTablebaseDirectoriesMessage},
      {"tablebase directory with ';'", [](Config& c) { c.tablebase_directories = {"/tb/a;b"}; },
       kInvalidTablebaseDirectoryMessage},
      {"tablebase directory with ':'", [](Config& c) { c.tablebase_directories = {"/tb/a:b"}; },
       kInvalidTablebaseDirectoryMessage},
      {"tablebase directory with a line feed",
       [](Config& c) { c.tablebase_directories = {"/tb/a\nb"}; },
       kInvalidTablebaseDirectoryMessage},
      {"tablebase directory with a carriage return",
       [](Config& c) { c.tablebase_directories = {"/tb/a\rb"}; },
       kInvalidTablebaseDirectoryMessage},
      {"tablebase directory with NUL",
       [](Config& c) { c.tablebase_directories = {std::string("/tb/a\0b", 7)}; },
       kInvalidTablebaseDirectoryMessage},
      {"tablebase directory not UTF-8", [](Config& c) { c.tablebase_directories = {"/tb/\xFF"}; },
       kInvalidTablebaseDirectoryMessage},
      {"tablebase directory of 4096 bytes",
       [](Config& c) { c.tablebase_directories = {"/" + std::string(4095, 't')}; }, ""},
      {"tablebase directory of 4097 bytes",
       [](Config& c) { c.tablebase_directories = {"/" + std::string(4096, 't')}; },
       kInvalidTablebaseDirectoryMessage},
      // 3, 4: listen
      {"listen host name", [](Config& c) { c.listen = "localhost:8790"; },
       kListenNotSocketAddressMessage},
      {"listen without port", [](Config& c) { c.listen = "127.0.0.1"; },
       kListenNotSocketAddressMessage},
      {"listen with port 65536", [](Config& c) { c.listen = "127.0.0.1:65536"; },
       kListenNotSocketAddressMessage},
      {"listen IPv6 without brackets", [](Config& c) { c.listen = "::1:8790"; },
       kListenNotSocketAddressMessage},
      {"listen empty", [](Config& c) { c.listen = ""; }, kListenNotSocketAddressMessage},
      {"listen 127.10.0.1", [](Config& c) { c.listen = "127.10.0.1:9000"; }, ""},
      {"listen [::1]", [](Config& c) { c.listen = "[::1]:8790"; }, ""},
      {"listen 0.0.0.0", [](Config& c) { c.listen = "0.0.0.0:8790"; }, kNonLoopbackMessage},
      {"listen [::]", [](Config& c) { c.listen = "[::]:8790"; }, kNonLoopbackMessage},
      {"listen IPv4-mapped loopback", [](Config& c) { c.listen = "[::ffff:127.0.0.1]:8790"; },
       kNonLoopbackMessage},
      {"listen 0.0.0.0 allowed",
       [](Config& c) {
         c.listen = "0.0.0.0:8790";
         c.allow_non_loopback = true;
       },
       ""},
      // 5: credential
      {"credential of 31 letters", [](Config& c) { c.owner_credential = std::string(31, 'a'); },
       kInvalidCredentialFormatMessage},
      {"credential of 32 letters", [](Config& c) { c.owner_credential = std::string(32, 'a'); },
       ""},
      {"credential of 1024 letters", [](Config& c) { c.owner_credential = std::string(1024, 'Z'); },
       ""},
      {"credential of 1025 letters", [](Config& c) { c.owner_credential = std::string(1025, 'Z'); },
       kInvalidCredentialFormatMessage},
      {"credential with a hyphen",
       [](Config& c) { c.owner_credential = std::string(40, 'a') + "-"; },
       kInvalidCredentialFormatMessage},
      {"credential empty", [](Config& c) { c.owner_credential.clear(); },
       kInvalidCredentialFormatMessage},
      // 6, 7, 8: origins
      {"no origins", [](Config& c) { c.allowed_origins.clear(); }, kOriginCountMessage},
      {"32 origins", [](Config& c) { c.allowed_origins.assign(32, "http://localhost:8788"); }, ""},
      {"33 origins", [](Config& c) { c.allowed_origins.assign(33, "http://localhost:8788"); },
       kOriginCountMessage},
      {"origin with a space", [](Config& c) { c.allowed_origins = {"http://local host"}; },
       kInvalidOriginMessage},
      {"origin empty", [](Config& c) { c.allowed_origins = {""}; }, kInvalidOriginMessage},
      {"origin as a bare host", [](Config& c) { c.allowed_origins = {"localhost"}; },
       kInvalidOriginMessage},
      {"origin with a fragment", [](Config& c) { c.allowed_origins = {"http://a:1#x"}; },
       kInvalidOriginMessage},
      {"origin with trailing slash",
       [](Config& c) { c.allowed_origins = {"http://localhost:8788/"}; }, kInexactOriginMessage},
      {"origin with path", [](Config& c) { c.allowed_origins = {"http://localhost:8788/app"}; },
       kInexactOriginMessage},
      {"origin with query", [](Config& c) { c.allowed_origins = {"http://localhost:8788?x=1"}; },
       kInexactOriginMessage},
      {"origin with upper-case scheme",
       [](Config& c) { c.allowed_origins = {"HTTP://localhost:8788"}; }, kInexactOriginMessage},
      {"origin with user information",
       [](Config& c) { c.allowed_origins = {"http://user@localhost:8788"}; },
       kInexactOriginMessage},
      {"origin with another scheme", [](Config& c) { c.allowed_origins = {"ftp://localhost"}; },
       kInexactOriginMessage},
      {"origin without scheme", [](Config& c) { c.allowed_origins = {"localhost:8788"}; },
       kInexactOriginMessage},
      {"origin as a bare path", [](Config& c) { c.allowed_origins = {"/app"}; },
       kInexactOriginMessage},
      {"origin with empty authority", [](Config& c) { c.allowed_origins = {"http://"}; },
       kInexactOriginMessage},
      {"inexact origin reported before a later unparsable one",
       [](Config& c) {
         // The first origin is inexact and the second cannot be parsed at all. The first one's
         // message is reported, so faults follow the order of the origins rather than the kind of
         // fault.
         c.allowed_origins = {"http://localhost:8788/", "not an origin"};
       },
       kInexactOriginMessage},
      {"exact origins",
       [](Config& c) {
         // These count as exact: a lower-case http or https scheme, a host and a port, with no
         // path, slash, query or user part.
         c.allowed_origins = {"http://127.0.0.1:8788", "https://localhost:8443"};
       },
       ""},
      // 9: engine limits and engine count
      {"max_processes 0", [](Config& c) { c.engine_limits.max_processes = 0; },
       kEngineLimitsMessage},
      {"max_processes 33", [](Config& c) { c.engine_limits.max_processes = 33; },
       kEngineLimitsMessage},
      {"handshake_ms 99", [](Config& c) { c.engine_limits.handshake_ms = 99; },
       kEngineLimitsMessage},
      {"stop_ms 2001", [](Config& c) { c.engine_limits.stop_ms = 2001; }, kEngineLimitsMessage},
      {"max_search_ms 3600001", [](Config& c) { c.engine_limits.max_search_ms = 3'600'001; },
       kEngineLimitsMessage},
      {"max_threads -1", [](Config& c) { c.engine_limits.max_threads = -1; }, kEngineLimitsMessage},
      {"max_threads 257", [](Config& c) { c.engine_limits.max_threads = 257; },
       kEngineLimitsMessage},
      {"max_hash_mib 65537", [](Config& c) { c.engine_limits.max_hash_mib = 65'537; },
       kEngineLimitsMessage},
      {"64 valid engines",
       [](Config& c) {
         c.engines.clear();
         // numbered gives distinct ids e0 to e63, so only the count varies. At 65 engines the
         // fault is reported as an engine-limits fault, not as an invalid engine.
         for (int i = 0; i < 64; ++i) c.engines.push_back(engine(numbered("e", i)));
       },
       ""},
      {"65 valid engines",
       [](Config& c) {
         c.engines.clear();
         for (int i = 0; i < 65; ++i) c.engines.push_back(engine(numbered("e", i)));
       },
       kEngineLimitsMessage},
      {"bad engine limits reported before bad limits",
       [](Config& c) {
         // Two faults at once: the engine-limits message is reported, not the limits message.
         c.engine_limits.stop_ms = 1;
         c.limits.max_connections = 0;
       },
       kEngineLimitsMessage},
      // 10: engines
      {"duplicate engine id",
       [](Config& c) {
         // Each id is valid on its own; only the repetition is refused.
         c.engines = {engine("a"), engine("a")};
       },
       kInvalidEngineMessage},
      {"engine id of 64 characters", [](Config& c) { c.engines = {engine(std::string(64, 'x'))}; },
       ""},
      {"engine id of 65 characters", [](Config& c) { c.engines = {engine(std::string(65, 'x'))}; },
       kInvalidEngineMessage},
      {"engine id with a space", [](Config& c) { c.engines = {engine("a b")}; },
       kInvalidEngineMessage},
      {"engine id empty", [](Config& c) { c.engines = {engine("")}; }, kInvalidEngineMessage},
      {"engine label empty", [](Config& c) { c.engines[0].label.clear(); }, kInvalidEngineMessage},
      {"engine label of 129 bytes", [](Config& c) { c.engines[0].label = std::string(129, 'l'); },
       kInvalidEngineMessage},
      {"relative executable", [](Config& c) { c.engines[0].executable = "bin/engine"; },
       kInvalidEngineMessage},
      {"65 arguments", [](Config& c) { c.engines[0].args.assign(65, "x"); }, kInvalidEngineMessage},
      {"argument with NUL", [](Config& c) { c.engines[0].args = {std::string("a\0b", 3)}; },
       kInvalidEngineMessage},
      {"argument of 4097 bytes", [](Config& c) { c.engines[0].args = {std::string(4097, 'a')}; },
       kInvalidEngineMessage},
      {"129 options",
       [](Config& c) {
         // The keys "0" to "128" are all distinct, so all 129 options are stored and the count
         // exceeds the limit by one.
         for (int i = 0; i < 129; ++i) c.engines[0].options.emplace(std::to_string(i), "1");
       },
       kInvalidEngineMessage},
      // 11: limits
      {"max_connections 0", [](Config& c) { c.limits.max_connections = 0; }, kLimitsMessage},
      {"max_connections 257", [](Config& c) { c.limits.max_connections = 257; }, kLimitsMessage},
      {"max_pending_tickets 4097", [](Config& c) { c.limits.max_pending_tickets = 4097; },
       kLimitsMessage},
      {"requests_per_minute 10001", [](Config& c) { c.limits.requests_per_minute = 10'001; },
       kLimitsMessage},
      {"max_request_bytes 65537", [](Config& c) { c.limits.max_request_bytes = 65'537; },
       kLimitsMessage},
      {"request_timeout_seconds 0", [](Config& c) { c.limits.request_timeout_seconds = 0; },
       kLimitsMessage},
      {"shutdown_timeout_seconds 301", [](Config& c) { c.limits.shutdown_timeout_seconds = 301; },
       kLimitsMessage},
      {"idle_timeout_seconds 300", [](Config& c) { c.limits.idle_timeout_seconds = 300; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh valid_config(), so changes never accumulate from one case to
    // the next.
    Config config = valid_config();
    c.change(config);
    auto result = validate_configuration(config);
    if (c.message.empty()) {
      // result.error() is streamed only when the expectation fails, which is exactly when result
      // holds an error.
      EXPECT_TRUE(result) << result.error();
    } else {
      // A case that wrongly passes ends the test here, so error() is never read from a successful
      // result.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

TEST(ValidateConfiguration, EngineHelpers) {
  // The empty string passes this helper, even though an empty engine id fails
  // validate_configuration above.
  EXPECT_TRUE(is_valid_identifier(""));
  EXPECT_TRUE(is_valid_identifier("Stockfish_16-nnue"));
  EXPECT_FALSE(is_valid_identifier("a.b"));
  // Non-ASCII bytes are refused, just like '.'.
  EXPECT_FALSE(is_valid_identifier("\xC3\xA9"));
  EXPECT_TRUE(validate_engine_arguments({}));
  // An argument of 4096 bytes and an empty argument both pass, while 4097 bytes or a lone NUL
  // fail, matching the per-engine cases above.
  EXPECT_TRUE(validate_engine_arguments({std::string(4096, 'a'), ""}));
  EXPECT_FALSE(validate_engine_arguments({std::string(4097, 'a')}));
  EXPECT_FALSE(validate_engine_arguments({std::string(1, '\0')}));
}

}  // namespace
}  // namespace pellucor::host
