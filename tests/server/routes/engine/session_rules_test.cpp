// The session's pure rules: request identifiers.
#include <gtest/gtest.h>

#include <string>

#include "routes/engine/session.hpp"

namespace pellucor::engine::routes {
namespace {

TEST(SessionRules, RequestIdentifiers) {
  // A 128-character identifier is the longest accepted; the next case shows 129 is refused.
  EXPECT_TRUE(is_valid_request_id(std::string(128, 'a')));
  // Letters, digits, hyphen, dot, underscore and colon are all accepted.
  EXPECT_TRUE(is_valid_request_id("A-z.0_9:x"));
  EXPECT_FALSE(is_valid_request_id(std::string(129, 'a')));
  // The empty string is refused, so an identifier needs at least one character.
  EXPECT_FALSE(is_valid_request_id(""));
  EXPECT_FALSE(is_valid_request_id("a b"));
  EXPECT_FALSE(is_valid_request_id("a/b"));
  // A non-ASCII letter is refused.
  EXPECT_FALSE(is_valid_request_id("é"));
}

}  // namespace
}  // namespace pellucor::engine::routes
