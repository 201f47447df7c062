// Probes per second of our prober over the positions of endgame-large.epd (tables already
// opened, as in a long run), and of libfathom on the same positions and files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chess/bitboard.hpp"
#include "chess/fen.hpp"
#include "tablebases/prober.hpp"

#ifdef PELLUCOR_WITH_FATHOM
#include <tbprobe.h>
#endif

namespace {

namespace tb = pellucor::tablebases;
// Root of the test data. The EPD positions are read from its epd directory and the table files
// from its tables directory, by both our prober and libfathom.
const std::filesystem::path kSyzygy = std::filesystem::path(PELLUCOR_TEST_DATA) / "syzygy";

const std::vector<chess::Position>& positions() {
  // The list is built once, on the first call, as a function-local static. The timed loops
  // therefore pay nothing for file reading or FEN parsing. If the file cannot be opened, the list
  // is empty and every benchmark reports zero items.
  static const std::vector<chess::Position> all = [] {
    std::vector<chess::Position> out;
    std::ifstream in(kSyzygy / "epd" / "endgame-large.epd");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string a, b, c, d;
      // Only the first four fields are kept: placement, side, castling and en passant. " 0 1" is
      // appended so read_fen's six-field rule accepts the line. A short line leaves some strings
      // empty, gives fewer than six fields, and is dropped by the check below.
      fields >> a >> b >> c >> d;
      auto p =
          chess::read_fen(a + " " + b + " " + c + " " + d + " 0 1", chess::CastlingMode::standard);
      // Lines that fail to read are skipped silently. The position count printed by check_answers
      // is therefore the count that parsed, not the count of lines.
      if (p) out.push_back(*p);
    }
    return out;
  }();
  return all;
}

tb::TableSet& tables() {
  // Every directory entry is offered to add() with its size, and the result is ignored, so files
  // it refuses are passed over. Opening happens once, outside the timed loops, so the loops
  // measure probes against tables that are already open.
  static tb::TableSet set = [] {
    tb::TableSet s;
    for (const auto& e : std::filesystem::directory_iterator(kSyzygy / "tables")) {
      (void)s.add(e.path(), e.file_size());
    }
    return s;
  }();
  return set;
}

void OursWdl(benchmark::State& state) {
  auto& set = tables();
  // Each iteration probes every position once. DoNotOptimize keeps the otherwise unused result
  // from being optimised away.
  for (auto _ : state) {
    for (const auto& p : positions()) benchmark::DoNotOptimize(set.probe_wdl_five(p));
  }
  // Items are iterations times positions, so the report reads as probes per second.
  state.SetItemsProcessed(state.iterations() * positions().size());
}
BENCHMARK(OursWdl)->Unit(benchmark::kMillisecond);

void OursDtz(benchmark::State& state) {
  auto& set = tables();
  for (auto _ : state) {
    for (const auto& p : positions()) benchmark::DoNotOptimize(set.probe_dtz(p));
  }
  state.SetItemsProcessed(state.iterations() * positions().size());
}
BENCHMARK(OursDtz)->Unit(benchmark::kMillisecond);

#ifdef PELLUCOR_WITH_FATHOM
// Position in the piece-set form that libfathom's probe calls take. It is converted once so the
// conversion stays out of the timed loops. An ep of 0 means no capturable en-passant square.
struct FathomPosition {
  std::uint64_t white, black, kings, queens, rooks, bishops, knights, pawns;
  unsigned ep;
  bool white_to_move;
};

const std::vector<FathomPosition>& fathom_positions() {
  static const std::vector<FathomPosition> all = [] {
    // Fathom's tables are initialised inside this one-time initialiser. Every Fathom benchmark and
    // check_answers reach it before their first Fathom probe.
    tb_init((kSyzygy / "tables").c_str());
    std::vector<FathomPosition> out;
    using chess::PieceType;
    for (const auto& p : positions()) {
      // Only a legally capturable en-passant square is passed, matching the square our key and FEN
      // writer use.
      auto ep = p.legal_en_passant_square();
      out.push_back(
          {p.pieces(chess::Color::white), p.pieces(chess::Color::black), p.pieces(PieceType::king),
           p.pieces(PieceType::queen), p.pieces(PieceType::rook), p.pieces(PieceType::bishop),
           p.pieces(PieceType::knight), p.pieces(PieceType::pawn),
           ep ? static_cast<unsigned>(*ep) : 0u, p.side_to_move() == chess::Color::white});
    }
    return out;
  }();
  return all;
}

void FathomWdl(benchmark::State& state) {
  const auto& all = fathom_positions();
  for (auto _ : state) {
    for (const auto& f : all) {
      // The two zeros are the fifty-move counter and the castling rights; the EPD clocks above are
      // read as 0 as well.
      benchmark::DoNotOptimize(tb_probe_wdl(f.white, f.black, f.kings, f.queens, f.rooks, f.bishops,
                                            f.knights, f.pawns, 0, 0, f.ep, f.white_to_move));
    }
  }
  state.SetItemsProcessed(state.iterations() * all.size());
}
BENCHMARK(FathomWdl)->Unit(benchmark::kMillisecond);

// Fathom offers DTZ only through its root probe, which also picks a move.
void FathomRootDtz(benchmark::State& state) {
  const auto& all = fathom_positions();
  for (auto _ : state) {
    for (const auto& f : all) {
      // With a null results array, only the root result is returned, not one entry per move.
      benchmark::DoNotOptimize(tb_probe_root(f.white, f.black, f.kings, f.queens, f.rooks,
                                             f.bishops, f.knights, f.pawns, 0, 0, f.ep,
                                             f.white_to_move, nullptr));
    }
  }
  state.SetItemsProcessed(state.iterations() * all.size());
}
BENCHMARK(FathomRootDtz)->Unit(benchmark::kMillisecond);
#endif

// Before timing anything: every answer of ours beside libfathom's (WDL of tb_probe_wdl, DTZ
// size of tb_probe_root), so a speedup that changes an answer shows at once. With
// PELLUCOR_TB_ANSWERS set, our answers are also written there, one line per position, for
// comparing two builds of the prober.
void check_answers() {
  auto& set = tables();
  std::ofstream dump;
  // The dump is opened only when the variable is set. If opening fails, the stream tests false and
  // every write below is skipped.
  if (const char* path = std::getenv("PELLUCOR_TB_ANSWERS")) dump.open(path);
  std::size_t failures = 0;
  std::size_t wdl_mismatches = 0;
  std::size_t dtz_mismatches = 0;
#ifdef PELLUCOR_WITH_FATHOM
  const auto& theirs = fathom_positions();
#endif
  // Index i of positions() matches theirs[i], because fathom_positions() is built from positions()
  // in the same order.
  for (std::size_t i = 0; i < positions().size(); ++i) {
    const auto& p = positions()[i];
    auto wdl = set.probe_wdl_five(p);
    auto dtz = set.probe_dtz(p);
    // A failure of either probe counts once. It still writes a line, so the dump keeps one line
    // per position for diffing.
    if (!wdl || !dtz) {
      ++failures;
      if (dump) dump << "failed\n";
      continue;
    }
    if (dump) dump << static_cast<int>(*wdl) << ' ' << dtz->value << ' ' << dtz->rounded << '\n';
#ifdef PELLUCOR_WITH_FATHOM
    const auto& f = theirs[i];
    const unsigned fw = tb_probe_wdl(f.white, f.black, f.kings, f.queens, f.rooks, f.bishops,
                                     f.knights, f.pawns, 0, 0, f.ep, f.white_to_move);
    // Fathom's WDL runs 0 to 4, from loss to win. Subtracting 2 maps it onto -2..2, which the
    // comparison expects as our WDL's integer values; for example, Fathom 4 compares with 2.
    if (fw == TB_RESULT_FAILED || static_cast<int>(fw) - 2 != static_cast<int>(*wdl)) {
      ++wdl_mismatches;
    }
    const unsigned root = tb_probe_root(f.white, f.black, f.kings, f.queens, f.rooks, f.bishops,
                                        f.knights, f.pawns, 0, 0, f.ep, f.white_to_move, nullptr);
    // TB_GET_DTZ gives a magnitude, so it is compared with the absolute value. A sign disagreement
    // shows only through the WDL count.
    if (root == TB_RESULT_FAILED || static_cast<int>(TB_GET_DTZ(root)) != std::abs(dtz->value)) {
      ++dtz_mismatches;
    }
#endif
  }
  std::printf("answers: %zu positions, %zu probe failures", positions().size(), failures);
#ifdef PELLUCOR_WITH_FATHOM
  std::printf(", %zu WDL and %zu DTZ mismatches with libfathom", wdl_mismatches, dtz_mismatches);
#endif
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The answers are checked before the benchmark flags are read, so they print even when a filter
  // selects no benchmark.
  check_answers();
  benchmark::Initialize(&argc, argv);
  // An unknown flag ends the run with status 1 before any timing.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
