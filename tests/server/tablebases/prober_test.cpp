// The prober against the real 3-, 4- and 5-piece tables: every position of the EPD fixtures
// and the move sets of Debian's fathom, plus the name and size rule of registration.
#include "tablebases/prober.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chess/fen.hpp"
#include "chess/san.hpp"

namespace pellucor::tablebases {
namespace {

// PELLUCOR_TEST_DATA is a compile-time macro naming the test data root; both the tables and the
// EPD and TSV fixtures sit under its syzygy folder.
const std::filesystem::path kProberData = std::filesystem::path(PELLUCOR_TEST_DATA) / "syzygy";

// Every file in the tables folder is registered with its size; EXPECT rather than ASSERT reports a
// refused file by path and goes on, returning a set without that table.
TableSet real_tables() {
  TableSet set;
  for (const auto& entry : std::filesystem::directory_iterator(kProberData / "tables")) {
    EXPECT_TRUE(set.add(entry.path(), entry.file_size()).has_value()) << entry.path();
  }
  return set;
}

// getline drops a trailing empty field, and the extra emplace_back restores it: "a,b," gives
// {"a","b",""}, "," gives {"",""}, and an empty line gives no fields.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// at points to the space before op, so adding op.size()+2 skips both surrounding spaces; for "...
// wdl -2; dtz 5" with op "wdl", stoi reads "-2; dtz 5" and stops at the ';'.
int op_value(const std::string& line, const std::string& op) {
  const auto at = line.find(" " + op + " ");
  EXPECT_NE(at, std::string::npos) << line;
  return std::stoi(line.substr(at + op.size() + 2));
}

// Each EPD line supplies the first four FEN fields, and " 0 1" fills in the halfmove and fullmove
// clocks.
TEST(TablebaseProber, EveryEpdPositionMatchesWdlAndDtz) {
  TableSet set = real_tables();
  int positions = 0;
  for (const char* file : {"endgame.epd", "endgame-large.epd", "endgame-large-syzygydir.epd"}) {
    std::ifstream in(kProberData / "epd" / file);
    ASSERT_TRUE(in) << file;
    std::string line;
    int failures = 0;
    // The mismatch cap is per file; reaching ten skips the rest of that file, which also leaves
    // positions short of the total checked at the end.
    while (std::getline(in, line) && failures < 10) {
      if (line.empty()) continue;
      const auto fields = split(line, ' ');
      ASSERT_GE(fields.size(), 4u);
      const std::string fen =
          fields[0] + " " + fields[1] + " " + fields[2] + " " + fields[3] + " 0 1";
      auto position = chess::read_fen(fen, chess::CastlingMode::standard);
      ASSERT_TRUE(position.has_value()) << fen;
      ++positions;
      // A probe that fails to answer stops the test, while a wrong answer is only counted and
      // reported.
      auto wdl = set.probe_wdl_five(*position);
      auto dtz = set.probe_dtz(*position);
      ASSERT_TRUE(wdl.has_value()) << fen << " " << wdl.error().text();
      ASSERT_TRUE(dtz.has_value()) << fen << " " << dtz.error().text();
      if (static_cast<int>(*wdl) != op_value(line, "wdl") || dtz->value != op_value(line, "dtz")) {
        ++failures;
        ADD_FAILURE() << fen << ": wdl " << static_cast<int>(*wdl) << " dtz " << dtz->value
                      << " expected " << line;
      }
    }
  }
  // Pins the number of positions read across the three files, so a skipped line or a truncated
  // fixture shows up here.
  EXPECT_EQ(positions, 36345);
}

// Fathom's root answer: the WDL word, root DTZ and the moves that win, draw and lose.
TEST(TablebaseProber, AgreesWithFathomOnRootsAndMoveSets) {
  TableSet set = real_tables();
  std::ifstream in(kProberData / "epd" / "expected-fathom.tsv");
  ASSERT_TRUE(in);
  std::string line;
  // The TSV has six tab-separated columns: the FEN, the WDL word, the root DTZ, then the winning,
  // drawing and losing move lists.
  std::getline(in, line);  // header
  const std::map<std::string, Wdl> words{{"Win", Wdl::win},
                                         {"Loss", Wdl::loss},
                                         {"Draw", Wdl::draw},
                                         {"CursedWin", Wdl::cursed_win},
                                         {"BlessedLoss", Wdl::blessed_loss}};
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto cols = split(line, '\t');
    ASSERT_EQ(cols.size(), 6u) << line;
    auto position = chess::read_fen(cols[0], chess::CastlingMode::standard);
    ASSERT_TRUE(position.has_value()) << cols[0];
    ++rows;
    auto wdl = set.probe_wdl_five(*position);
    auto dtz = set.probe_dtz(*position);
    ASSERT_TRUE(wdl && dtz) << cols[0];
    // Checking contains first turns an unknown word into a plain test failure before at() could
    // throw.
    ASSERT_TRUE(words.contains(cols[1])) << cols[1];
    EXPECT_EQ(*wdl, words.at(cols[1])) << cols[0];
    // Only magnitudes are compared, so the sign of the TSV's root DTZ is never checked.
    EXPECT_EQ(std::abs(dtz->value), std::abs(std::stoi(cols[2]))) << cols[0];

    std::array<std::vector<std::string>, 3> ours;  // winning, drawing, losing for the mover
    for (const chess::Move move : position->legal_moves()) {
      const auto child = position->after(move);
      auto child_wdl = set.probe_wdl_five(child);
      ASSERT_TRUE(child_wdl.has_value()) << cols[0];
      // The child is probed from the opponent's side, so negating it gives the mover's view, and
      // its sign alone picks the list: positive wins, zero draws, negative loses.
      const int v = -static_cast<int>(*child_wdl);
      // SAN is written without check marks to match the expected moves, whose trailing + and # are
      // stripped below.
      ours[v > 0 ? 0 : (v == 0 ? 1 : 2)].push_back(
          chess::write_san(*position, move, chess::SanMarks::without_check));
    }
    for (int k = 0; k < 3; ++k) {
      std::vector<std::string> expected;
      // Leading spaces and trailing + or # are removed, so " Kb2+" becomes "Kb2"; an empty column
      // yields no moves at all.
      for (auto& san : split(cols[3 + k], ',')) {
        while (!san.empty() && san.front() == ' ') san.erase(0, 1);
        while (!san.empty() && (san.back() == '+' || san.back() == '#')) san.pop_back();
        if (!san.empty()) expected.push_back(san);
      }
      // Both lists are sorted because only their contents are compared, not their order.
      std::sort(expected.begin(), expected.end());
      std::sort(ours[k].begin(), ours[k].end());
      EXPECT_EQ(ours[k], expected) << cols[0] << " set " << k;
    }
  }
  // Pins the row count of the TSV, so a lost or unreadable row fails here.
  EXPECT_EQ(rows, 407);
}

}  // namespace
}  // namespace pellucor::tablebases
