// Opening classification against the built-in ECO tables, and reconciliation with game tags.
#include "opening_classification/classification.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellucor::opening_classification {
namespace {

// Each four plies of Nf3, Nf6, Ng1, Ng8 bring both knights home, so after a count that is a
// multiple of four the board is the start position with white to move; after 76 plies, for
// example, "e4" is legal as ply 77.
std::vector<std::string> shuffle_plies(int count) {
  static const char* const kShuffle[] = {"Nf3", "Nf6", "Ng1", "Ng8"};
  std::vector<std::string> moves;
  for (int i = 0; i < count; ++i) moves.emplace_back(kShuffle[i % 4]);
  return moves;
}

TEST(ClassifyOpening, DeepestKnownPositionWins) {
  auto ruy = classify_opening(std::vector<std::string>{"e4", "e5", "Nf3", "Nc6", "Bb5"});
  ASSERT_TRUE(ruy);
  EXPECT_EQ(ruy->eco, "C60");
  EXPECT_EQ(ruy->name, "Ruy Lopez (Spanish opening)");
  // Marks are ignored; moves past the book keep the deepest match.
  auto deeper = classify_opening(
      std::vector<std::string>{"e4!?", "e5", "Nf3", "Nc6", "Bb5", "a6", "Ba4+", "h6", "h3", "h5"});
  ASSERT_TRUE(deeper);
  EXPECT_EQ(deeper->eco, "C70");
  EXPECT_EQ(deeper->name, "Ruy Lopez");
  // Transpositions are found by position.
  auto transposed = classify_opening(std::vector<std::string>{"Nf3", "Nc6", "e4", "e5", "Bb5"});
  ASSERT_TRUE(transposed);
  EXPECT_EQ(transposed->eco, "C60");
}

// An empty list, a first move white cannot play, and a token made only of marks each give no
// match.
TEST(ClassifyOpening, StopsQuietly) {
  EXPECT_FALSE(classify_opening(std::vector<std::string>{}));
  EXPECT_FALSE(classify_opening(std::vector<std::string>{"e5", "e4"}));
  EXPECT_FALSE(classify_opening(std::vector<std::string>{"!?"}));
  // An illegal move ends the replay; the match so far stands.
  auto partial = classify_opening(std::vector<std::string>{"e4", "e5", "Ke3", "Nc6", "Bb5"});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->eco, "C20");
}

TEST(ClassifyOpening, LooksAtEightyPliesOnly) {
  auto after_e4 = classify_opening(std::vector<std::string>{"e4"});
  ASSERT_TRUE(after_e4);
  // 76 shuffle plies (19 full cycles) end at the start position, so "e4" here is ply 77 and must
  // classify exactly as "e4" alone.
  auto at_77 = shuffle_plies(76);
  at_77.emplace_back("e4");
  EXPECT_EQ(classify_opening(at_77)->eco, after_e4->eco);
  // 80 shuffle plies also end at the start position, but "e4" is then ply 81 and is ignored, so
  // the result must be the one for the shuffle alone.
  auto at_81 = shuffle_plies(80);
  auto shuffled = classify_opening(at_81);
  at_81.emplace_back("e4");
  auto late = classify_opening(at_81);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->eco, shuffled->eco);
  EXPECT_NE(late->eco, after_e4->eco);
}

// Read from the table: the ECO tag is trimmed and upper-cased, "?" and "-" are placeholders, a tag
// code wins over the classification, and an opening tag that is the listed name of another code is
// replaced.
TEST(ReconcileOpening, Cases) {
  const OpeningMatch ruy{"C60", "Ruy Lopez (Spanish opening)"};
  const OpeningMatch kp{"C20", "King's pawn game"};
  struct Case {
    std::string eco_tag;
    std::string opening_tag;
    std::optional<OpeningMatch> classification;
    OpeningLabel label;
  };
  const std::vector<Case> cases = {
      {" c20 ", "", std::nullopt, {"C20", "King's pawn game"}},
      {"?", "My opening", std::nullopt, {"", "My opening"}},
      {"?", "-", std::nullopt, {"", ""}},
      {"", "", ruy, {"C60", "Ruy Lopez (Spanish opening)"}},
      {"", "Ruy Lopez: Pollock defence", ruy, {"C60", "Ruy Lopez: Pollock defence"}},
      {"", "Something unlisted", ruy, {"C60", "Something unlisted"}},
      {"", "King's pawn game", ruy, {"C60", "Ruy Lopez (Spanish opening)"}},
      {"C60", "-", ruy, {"C60", "Ruy Lopez (Spanish opening)"}},
      {"C60", "-", kp, {"C60", "Ruy Lopez (Spanish opening)"}},
      {"C60",
       "?",
       OpeningMatch{"C60", "Ruy Lopez: Pollock defence"},
       {"C60", "Ruy Lopez: Pollock defence"}},
      {"C20", "-", std::nullopt, {"C20", "King's pawn game"}},
      {"C60", "King's pawn game", std::nullopt, {"C60", "Ruy Lopez (Spanish opening)"}},
      {"C60", " Ruy Lopez ", std::nullopt, {"C60", " Ruy Lopez "}},
      {"Z99", "?", std::nullopt, {"Z99", "?"}},
      {"z99", "", kp, {"Z99", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reconcile_opening(c.eco_tag, c.opening_tag, c.classification), c.label)
        << "'" << c.eco_tag << "' '" << c.opening_tag << "'";
  }
}

}  // namespace
}  // namespace pellucor::opening_classification
