// The benchmarks' import corpus: the real games of tests/data (Flohr's games and the PGN
// folder) that the archive accepts, one of each, and as many distinct copies of them as a
// benchmark wants, each round of copies with its own Round tag so that none is a duplicate.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "pgn/builder.hpp"

namespace pellucor::bench {

// Every accepted game of at least the archive's minimum length under `test_data`, one of each
// (equal normalised texts are one game).
[[nodiscard]] std::vector<pgn::ParsedGame> corpus_source_games(
    const std::filesystem::path& test_data);

// `count` PGN game texts: the source games over and over, each round with its own Round tag.
[[nodiscard]] std::vector<std::string> distinct_game_texts(
    const std::vector<pgn::ParsedGame>& sources, std::size_t count);

}  // namespace pellucor::bench
