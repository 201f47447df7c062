// The session's pure rules: request identifiers, the error-code choice, which search failures
// stop the engine.
#include "routes/engine/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pellucor::engine {
namespace {

TEST(SessionRules, RequestIdentifiers) {
  EXPECT_TRUE(is_valid_request_id(std::string(128, 'a')));
  EXPECT_TRUE(is_valid_request_id("A-z.0_9:x"));
  EXPECT_FALSE(is_valid_request_id(std::string(129, 'a')));
  EXPECT_FALSE(is_valid_request_id(""));
  EXPECT_FALSE(is_valid_request_id("a b"));
  EXPECT_FALSE(is_valid_request_id("a/b"));
  EXPECT_FALSE(is_valid_request_id("é"));
}

TEST(SessionRules, ErrorCodeChoice) {
  struct Case {
    std::string_view text;
    bool engine_failure;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"Engine is busy; cancel and drain the previous search first", false, "busy"},
      {kProcessLimitReached, false, "busy"},
      {kProcessLimitReached, true, "engine_failed"},
      {"Engine is Busy", false, "invalid_request"},
      {kUnknownEngineId, false, "invalid_request"},
      {kServerStopping, false, "invalid_request"},
      {kServerStopping, true, "engine_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_error_code(c.text, c.engine_failure), c.code);
}

TEST(SessionRules, SearchFailuresThatStopTheEngine) {
  EXPECT_TRUE(search_failure_is_engine_failure("Invalid position", true, false));
  EXPECT_FALSE(search_failure_is_engine_failure("Engine is busy", true, true));
  EXPECT_TRUE(search_failure_is_engine_failure("Engine input timed out", false, false));
  EXPECT_TRUE(search_failure_is_engine_failure("Engine readiness timed out", false, false));
  EXPECT_TRUE(search_failure_is_engine_failure("Engine exited during search", false, false));
  EXPECT_FALSE(search_failure_is_engine_failure("Invalid position", false, false));
  EXPECT_FALSE(search_failure_is_engine_failure("Server is stopping", false, false));
}

}  // namespace
}  // namespace pellucor::engine
