// Running Stockfish and Node.js for the chess tests, without a shell in between.
#include "peers.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "chess/fen.hpp"
#include "chess/uci.hpp"

// Passed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace chess_test {

// Runs the program found on PATH with the input on its standard input and returns its whole
// standard output, or nullopt when a system call, the spawn or the program's exit status fails.
std::optional<std::string> run_program(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& input) {
  // The input goes through a temporary file so that a large input cannot dead-lock against the
  // output pipe.
  char input_path[] = "/tmp/chess-peer-input-XXXXXX";
  int input_fd = mkstemp(input_path);
  if (input_fd < 0) return std::nullopt;
  // Unlinking right after creation leaves only the open descriptor, so the file is gone on every
  // return path.
  unlink(input_path);
  // A short write counts as failure; the seek back to 0 lets the child read the input from its
  // start.
  if (write(input_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
      lseek(input_fd, 0, SEEK_SET) != 0) {
    close(input_fd);
    return std::nullopt;
  }
  int out[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; the dup2 onto descriptor 1 gives the
  // child a copy without that flag.
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(input_fd);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input_fd);
  // The parent must close its write end, or the read loop would never see end of file after the
  // child exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[65536];
  // Reads until end of file or a read error.
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Output from a run that exits non-zero or by a signal is discarded.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::optional<std::vector<PerftAnswer>> stockfish_perft(const std::vector<PerftQuery>& queries,
                                                        bool chess960) {
  // One UCI script covers all queries in a single engine process and ends with quit, so the engine
  // exits after the last search.
  std::string input = "uci\n";
  if (chess960) input += "setoption name UCI_Chess960 value true\n";
  for (const auto& q : queries) {
    input += "position fen " + q.fen + "\ngo perft " + std::to_string(q.depth) + "\n";
  }
  input += "quit\n";
  auto output = run_program(kStockfish, {}, input);
  if (!output) return std::nullopt;
  // Starts with one open answer; each "Nodes searched: " line (16 characters) closes it and opens
  // the next, and the final pop_back drops the one left open, giving one answer per such line.
  std::vector<PerftAnswer> answers(1);
  std::istringstream lines(*output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("Nodes searched: ")) {
      answers.back().nodes = std::stoull(line.substr(16));
      answers.emplace_back();
      continue;
    }
    auto colon = line.find(": ");
    // Divide lines look like "e2e4: 20" or, for a promotion, "e7e8q: 1", so the colon sits at
    // index 4 or 5; other lines are ignored.
    if (colon == 4 || colon == 5) {
      answers.back().divide[line.substr(0, colon)] = std::stoull(line.substr(colon + 2));
    }
  }
  answers.pop_back();
  return answers;
}

// Splits the node count by first move, keyed by the same UCI text as the engine's divide lines so
// the two maps compare key by key; each move's count is the depth-1 perft of the position after
// it.
PerftAnswer our_perft(const chess::Position& pos, int depth) {
  PerftAnswer answer;
  for (chess::Move m : pos.legal_moves()) {
    std::uint64_t n = pos.after(m).perft(depth - 1);
    answer.divide[chess::write_uci(m, pos.castling_mode())] = n;
    answer.nodes += n;
  }
  return answer;
}

// Maps n in 0 to 959 to a back rank: 4 × 4 bishop files × 6 queen places × 10 knight pairs. One
// bishop takes an odd file index and the other an even one, so they stand on opposite colours; the
// queen takes the (n % 6)-th empty square, the knights two of the five left, and rook, king, rook
// fill the last three from left to right, keeping the king between the rooks. For n = 0 this gives
// bbqnnrkr.
std::string chess960_start_fen(int n) {
  char rank[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  rank[2 * (n % 4) + 1] = 'b';
  n /= 4;
  rank[2 * (n % 4)] = 'b';
  n /= 4;
  auto place_in_empty = [&rank](int nth, char piece) {
    for (int f = 0; f < 8; ++f) {
      if (rank[f] == 0 && nth-- == 0) {
        rank[f] = piece;
        return;
      }
    }
  };
  place_in_empty(n % 6, 'q');
  n /= 6;
  // The ten ways to choose two of five empty squares, as indices into those five.
  static constexpr int kKnights[10][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2},
                                          {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};
  // The second knight's index counts the empty squares left after the first is placed.
  place_in_empty(kKnights[n][0], 'n');
  place_in_empty(kKnights[n][1] - 1, 'n');
  place_in_empty(0, 'r');
  place_in_empty(0, 'k');
  place_in_empty(0, 'r');
  std::string black(rank, 8);
  std::string white = black;
  // The white rank is the black one in upper case; the rights are written as KQkq, which name the
  // outermost rooks.
  for (char& c : white) c = static_cast<char>(c - 'a' + 'A');
  return black + "/pppppppp/8/8/8/8/PPPPPPPP/" + white + " w KQkq - 0 1";
}

namespace {

// The legal moves in the order of their UCI text, so that the random games do not depend on
// the order in which the generator happens to produce moves.
std::vector<chess::Move> sorted_moves(const chess::Position& pos) {
  std::vector<std::pair<std::string, chess::Move>> named;
  for (chess::Move m : pos.legal_moves()) {
    named.emplace_back(chess::write_uci(m, chess::CastlingMode::chess960), m);
  }
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<chess::Move> moves;
  for (const auto& [name, m] : named) moves.push_back(m);
  return moves;
}

}  // namespace

// Plays up to plies random legal moves on its own copy and stops early when no move is left; the
// same Rng state gives the same walk.
chess::Position random_walk(chess::Position pos, int plies, Rng& rng) {
  for (int i = 0; i < plies; ++i) {
    std::vector<chess::Move> moves = sorted_moves(pos);
    if (moves.empty()) break;
    pos.play(moves[rng.below(moves.size())]);
  }
  return pos;
}

// Every choice comes from one Rng seeded once, so the same arguments always give the same games.
// In Chess960 mode each game starts from one of the 960 back ranks; in standard mode games 7, 15,
// 23 and so on start from one of five fixed positions and the rest from the initial position.
std::vector<RandomGame> random_games(chess::CastlingMode mode, int count, int max_plies,
                                     std::uint64_t seed) {
  static const char* const kStandardStarts[] = {
      "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
      "rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3",
      "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
      "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
      "4k3/1P6/8/8/8/8/6p1/4K3 w - - 0 1",
  };
  Rng rng{seed};
  std::vector<RandomGame> games;
  for (int i = 0; i < count; ++i) {
    std::string fen;
    if (mode == chess::CastlingMode::chess960) {
      fen = chess960_start_fen(static_cast<int>(rng.below(960)));
    } else if (i % 8 == 7) {
      fen = kStandardStarts[rng.below(std::size(kStandardStarts))];
    } else {
      fen = std::string(chess::kInitialFen);
    }
    auto start = chess::read_fen(fen, mode);
    if (!start) std::abort();  // the tables above are valid
    // The game keeps its starting position and records each move, so a caller can replay it from
    // the start.
    RandomGame game{*start, {}};
    chess::Position pos = *start;
    for (int ply = 0; ply < max_plies; ++ply) {
      std::vector<chess::Move> moves = sorted_moves(pos);
      if (moves.empty()) break;
      chess::Move m = moves[rng.below(moves.size())];
      game.moves.push_back(m);
      pos.play(m);
    }
    games.push_back(std::move(game));
  }
  return games;
}

}  // namespace chess_test
