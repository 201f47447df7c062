// Helpers that run the real peers the chess tests compare against: Stockfish's `go perft` and
// the Node.js oracles in tools/oracle, plus deterministic position and game generators.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "chess/position.hpp"

namespace chess_test {

inline constexpr const char* kStockfish = "/usr/games/stockfish";

// Runs `program` with `args`, feeding it `input` on standard input; answers its standard output,
// or nothing when it cannot be started or does not exit with status 0.
std::optional<std::string> run_program(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& input);

struct PerftQuery {
  std::string fen;
  int depth = 1;
};

// Stockfish's answer to `go perft`: nodes per root move (in its UCI notation) and the total.
struct PerftAnswer {
  std::map<std::string, std::uint64_t> divide;
  std::uint64_t nodes = 0;
};

// One Stockfish process answers all queries in order; nothing when Stockfish cannot be run.
std::optional<std::vector<PerftAnswer>> stockfish_perft(const std::vector<PerftQuery>& queries,
                                                        bool chess960);

// Our divide in the same notation.
PerftAnswer our_perft(const chess::Position& pos, int depth);

// The Chess960 start position with Scharnagl number `n` (0-959; 518 is the standard one).
std::string chess960_start_fen(int n);

// A small deterministic generator: same sequence on every platform, unlike the standard
// distributions.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Plays up to `plies` random legal moves (fewer when the game ends).
chess::Position random_walk(chess::Position pos, int plies, Rng& rng);

// A game of random legal moves.
struct RandomGame {
  chess::Position start;
  std::vector<chess::Move> moves;
};

// `count` games of at most `max_plies` moves each: standard games from the initial position and
// from set-ups with castling and en-passant chances, or Chess960 games from random start
// positions. The same seed gives the same games everywhere.
std::vector<RandomGame> random_games(chess::CastlingMode mode, int count, int max_plies,
                                     std::uint64_t seed);

}  // namespace chess_test
