// Random ids: lower-case hex of the asked length, distinct draw after draw; fair choices in range.
#include "text/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pellucor::text {
namespace {

// Each length gets fifty draws, and every draw must be exactly 2 * bytes characters from the
// lower-case hex digits, so 8 bytes gives 16 characters.
TEST(RandomHex, TwoDigitsPerByteLowerCaseAndNeverRepeated) {
  // Zero and the library's own kIdBytes are among the lengths, so the empty edge and the default
  // id length are both covered.
  for (std::size_t bytes : {std::size_t{0}, std::size_t{8}, kIdBytes, std::size_t{32}}) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      auto id = random_hex(bytes);
      ASSERT_TRUE(id.has_value()) << id.error().message;
      EXPECT_EQ(id->size(), 2 * bytes);
      EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
      seen.insert(*id);
    }
    // With zero bytes every draw is the empty string and the set holds one entry; for any other
    // length a single repeat among fifty draws fails.
    EXPECT_EQ(seen.size(), bytes == 0 ? 1u : 50u) << bytes;
  }
}

TEST(FairChoice, StaysInRangeAndReachesEveryCandidate) {
  auto choice = FairChoice::seeded();
  ASSERT_TRUE(choice.has_value()) << choice.error().message;
  std::set<std::size_t> seen;
  for (int i = 0; i < 400; ++i) {
    // Four hundred draws below 4 make missing one of the four values very unlikely if the choice
    // is fair; below(1) can only give 0.
    const std::size_t picked = choice->below(4);
    ASSERT_LT(picked, 4u);
    seen.insert(picked);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(choice->below(1), 0u);
}

}  // namespace
}  // namespace pellucor::text
