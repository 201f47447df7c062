// Helpers shared by the Scid reader tests: fixture paths, file reading, byte building, and a
// small PGN normaliser that reduces a game to its tags and movetext tokens so that our output
// can be compared with Scid's own export despite different spacing and line breaks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace scid_test {

std::filesystem::path test_data();
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);

std::vector<std::uint8_t> bytes(std::string_view text);

struct PgnGame {
  std::map<std::string, std::string> tags;
  // SAN moves, "(", ")", "$n", "{comment}" with white space collapsed, and the result.
  std::vector<std::string> tokens;
};

std::vector<PgnGame> parse_pgn(std::string_view text);

// Compares our PGN of one game with Scid's export of it: the seven roster tags, the ratings,
// SetUp and FEN, the ECO code (Scid adds a sub-code letter), and the movetext tokens. What the
// reader leaves out by design is dropped from Scid's side first: comments before the first move
// and NAGs above 6.
void expect_same_game(std::string_view ours, const PgnGame& theirs);

// Runs a shell command and returns its standard output and error.
std::string run_command(const std::string& command);

}  // namespace scid_test
