// Random inputs for the readers of outside text (FEN, SAN, UCI, packed moves): mutated valid
// inputs and random bytes always give an error value or a move that is legal and round-trips.
// Run under the sanitizer build this is the quick form of the libFuzzer targets in chess/.
#include <gtest/gtest.h>

#include "chess/fen.hpp"
#include "chess/san.hpp"
#include "chess/uci.hpp"
#include "peers.hpp"

namespace {

using chess::CastlingMode;

// Characters that FEN, SAN and UCI use, so that mutations stay near the grammar.
constexpr std::string_view kAlphabet = "pnbrqkPNBRQKabcdefghABCDEFGH012345678/ -wxO=+#\t\n";

std::string mutate(std::string text, chess_test::Rng& rng) {
  int edits = 1 + static_cast<int>(rng.below(4));
  for (int i = 0; i < edits; ++i) {
    std::size_t at = text.empty() ? 0 : rng.below(text.size() + 1);
    char c = rng.below(8) == 0 ? static_cast<char>(rng.below(256))
                               : kAlphabet[rng.below(kAlphabet.size())];
    switch (rng.below(4)) {
      case 0:
        if (at < text.size()) text[at] = c;
        break;
      case 1:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
        break;
      case 2:
        if (at < text.size()) text.erase(at, 1);
        break;
      default:
        text.resize(std::min(text.size(), at));
        break;
    }
  }
  return text;
}

const char* const kFenSeeds[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3",
    "rr2k1rr/8/8/8/8/8/8/RR2K1RR w BGbg - 0 1",
    "bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9",
    "4k3/1P6/8/8/8/8/6p1/4K3 w - - 0 1",
};

TEST(Robustness, FenReaderOnMutatedText) {
  chess_test::Rng rng{1};
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = mutate(kFenSeeds[rng.below(std::size(kFenSeeds))], rng);
    for (CastlingMode mode : {CastlingMode::standard, CastlingMode::chess960}) {
      auto pos = chess::read_fen(text, mode);
      if (!pos) {
        ASSERT_FALSE(pos.error().message.empty());
        continue;
      }
      ++accepted;
      std::string fen = chess::write_fen(*pos);
      auto again = chess::read_fen(fen, mode);
      ASSERT_TRUE(again) << fen << " from " << text;
      ASSERT_EQ(chess::write_fen(*again), fen);
      for (chess::Move m : pos->legal_moves())
        ASSERT_EQ(chess::read_san(*pos, chess::write_san(*pos, m)), m);
    }
  }
  EXPECT_GT(accepted, 100);  // the mutations keep some inputs valid, so both paths are run
}

TEST(Robustness, MoveReadersOnMutatedText) {
  chess_test::Rng rng{2};
  for (const char* fen : kFenSeeds) {
    for (CastlingMode mode : {CastlingMode::standard, CastlingMode::chess960}) {
      auto pos = chess::read_fen(fen, mode);
      if (!pos) continue;  // the Chess960 set-ups are refused in standard mode
      chess::MoveList moves = pos->legal_moves();
      for (int i = 0; i < 4000; ++i) {
        chess::Move seed = moves[rng.below(moves.size())];
        std::string text =
            mutate(rng.below(2) ? chess::write_san(*pos, seed) : chess::write_uci(seed, mode), rng);
        auto san = chess::read_san(*pos, text);
        if (san) {
          ASSERT_TRUE(pos->is_legal(*san)) << text;
        }
        auto parsed = chess::parse_san(text);
        if (parsed) {
          ASSERT_LE(parsed->total_length(), text.size()) << text;
        }
        auto uci = chess::read_uci(*pos, text);
        if (uci) {
          ASSERT_TRUE(pos->is_legal(*uci)) << text;
          ASSERT_EQ(chess::read_uci(*pos, chess::write_uci(*uci, mode)), *uci);
        }
        auto packed = chess::unpack_move(*pos, static_cast<std::uint16_t>(rng.next()));
        if (packed) {
          ASSERT_TRUE(pos->is_legal(*packed));
        }
      }
    }
  }
}

}  // namespace
