// Byte-level cases of the game record decoder: corrupt move streams, start positions, piece
// lists, variations, NAGs and comments.
#include "scid/game.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scid/pgn_writer.hpp"

namespace {

using Record = std::vector<std::uint8_t>;

// Record bytes: the given bytes, with a start FEN spliced in where a string is given.
struct R {
  Record bytes;
  R& b(std::initializer_list<int> values) {
    for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  R& s(std::string_view text, bool terminate = true) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    if (terminate) bytes.push_back(0);
    return *this;
  }
};

// Standard-position move bytes (high nibble = slot, low nibble = code).
constexpr int kE4 = 0xCF;       // slot 12 = e2, double step; also 1... e5 (slot 12 = e7)
constexpr int kD4 = 0xBF;       // slot 11 = d2 (or d7 for Black), double step
constexpr int kNf3 = 0x67;      // slot 6 = g1, offset +15
constexpr int kNc6 = 0x22;      // slot 2 = b8, offset -15
constexpr int kBb5 = 0x59;      // slot 5 = f1, falling diagonal to file b
constexpr int kA6 = 0x81;       // slot 8 = a7, single step
constexpr int kWhiteOO = 0x0A;  // slot 0 = king, code 10

std::vector<std::string> main_line(const scid::ScidGame& game) {
  std::vector<std::string> sans;
  if (game.roots.empty()) return sans;
  std::uint32_t id = game.roots.front();
  while (true) {
    sans.push_back(game.nodes[id].san);
    if (game.nodes[id].children.empty()) break;
    id = game.nodes[id].children.front();
  }
  return sans;
}

std::string movetext(const scid::ScidGame& game) {
  const std::string pgn = scid::write_scid_pgn(game);
  return pgn.substr(pgn.find("\n\n") + 2);
}

TEST(DecodeGame, CorruptStreamsGiveTheirTexts) {
  struct Case {
    const char* name;
    Record record;
    std::string error;
  };
  std::string prefix = "flux de coups corrompu : ";
  const std::vector<Case> cases = {
      {"empty record", {}, prefix + "tags PGN annexes corrompus"},
      {"single zero byte", {0}, prefix + "octet de flags de partie manquant"},
      {"tag name cut", R().b({5, 'a', 'b'}).bytes, prefix + "tags PGN annexes corrompus"},
      {"tag value cut", R().b({1, 'a', 4, 'x'}).bytes, prefix + "tags PGN annexes corrompus"},
      {"packed tag cut", R().b({0xFF, 1, 2}).bytes, prefix + "tags PGN annexes corrompus"},
      {"no terminator for tags", R().b({241, 1, 'x'}).bytes, prefix + "tags PGN annexes corrompus"},
      {"no end of game", R().b({0, 0, kE4}).bytes, prefix + "fin de flux de coups inattendue"},
      {"no end in variation", R().b({0, 0, kE4, 13, kD4}).bytes,
       prefix + "fin de flux de coups inattendue (variante)"},
      {"NAG missing", R().b({0, 0, kE4, 11}).bytes, prefix + "code NAG manquant"},
      {"NAG missing in variation", R().b({0, 0, kE4, 13, 11}).bytes,
       prefix + "code NAG manquant (variante)"},
      {"variation before first move", R().b({0, 0, 13}).bytes,
       prefix + "variante rencontrée avant tout coup de la ligne principale"},
      {"variation end in main line", R().b({0, 0, kE4, 14}).bytes,
       prefix + "marqueur de fin de variante en dehors d'une variante"},
      {"variation start after variation start", R().b({0, 0, kE4, 13, 13}).bytes,
       prefix + "variante rencontrée avant tout coup de sa propre ligne"},
      {"game end in variation", R().b({0, 0, kE4, 13, 15}).bytes,
       prefix + "fin de partie rencontrée à l'intérieur d'une variante"},
      {"target off the board", R().b({0, 0, 0x30}).bytes,  // bishop c1 to file a, rising
       prefix + "case d'arrivée hors échiquier"},
      {"queen diagonal byte missing", R().b({0, 0, 0x43}).bytes,
       prefix + "octet manquant (Dame diagonale)"},
      {"queen diagonal byte below the board", R().b({0, 0, 0x43, 10}).bytes,
       prefix + "case d'arrivée hors échiquier"},
      {"comment block cut", R().b({0, 0, kE4, 12, 15}).s("no end", false).bytes,
       prefix + "truncated Scid comment block"},
      {"start FEN without terminator", R().b({0, 1}).s("8/8/8/8/8/8/8/K6k w - - 0 1", false).bytes,
       prefix + "FEN de départ non standard manquant"},
      {"slot not in use", R().b({0, 1}).s("8/8/8/8/8/8/8/K6k w - - 0 1").b({0x1F, 15}).bytes,
       prefix + "aucune pièce sur la case déduite de l'indice"},
      {"null move", R().b({0, 0, 0x00, 15}).bytes, "coup nul rencontré (non représentable)"},
      {"null move in a variation", R().b({0, 0, kE4, 13, 0x00, 14, 15}).bytes,
       "coup nul rencontré (non représentable)"},
      {"illegal first move", R().b({0, 0, 0x47, 15}).bytes, "coup illégal au demi-coup 0"},
      {"illegal third move", R().b({0, 0, kE4, kE4, 0x47, 15}).bytes,
       "coup illégal au demi-coup 2"},
      {"illegal move in a variation", R().b({0, 0, kE4, kE4, 13, kD4, 0x47, 14, 15}).bytes,
       "coup illégal au demi-coup 2"},
      {"knight code without offset", R().b({0, 0, 0x69, 15}).bytes, "coup illégal au demi-coup 0"},
      {"promotion code on a plain step", R().b({0, 0, 0xC4, 15}).bytes,
       "coup illégal au demi-coup 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto game = scid::decode_game_blob(c.record);
    ASSERT_FALSE(game.has_value());
    EXPECT_EQ(game.error().message(), c.error);
  }
}

TEST(DecodeGame, StartPositionsThatCannotBeReplayedAreRefused) {
  const std::string invalid = "flux de coups corrompu : FEN de départ non standard invalide";
  struct Case {
    const char* fen;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"not a fen", invalid},
      {"8/8/8/8/8/8/8/K7 w - - 0 1", invalid},          // no Black king
      {"8/8/8/8/8/8/8/KK5k w - - 0 1", invalid},        // two White kings
      {"k7/8/8/8/8/8/8/R3K3 w - - 0 1", invalid},       // Black, not to move, in check
      {"k6P/8/8/8/8/8/8/4K3 w - - 0 1", invalid},       // pawn on the last rank
      {"k7/8/8/8/8/8/8/p3K3 b - - 0 1", invalid},       // pawn on the first rank
      {"k7/8/8/3pP3/8/8/8/4K3 w - e6 0 1", invalid},    // no pawn passed e6
      {"k7/8/8/3pP3/8/8/8/4K3 w - d3 0 1", invalid},    // wrong rank for White
      {"k7/3n4/8/3pP3/8/8/8/4K3 w - d6 0 1", invalid},  // d7 occupied
      {"k7/8/8/3pP3/8/8/8/4K3 w - d6 0 1", ""},
      {"nnnnnnnn/nnnnnnnn/k7/8/8/8/8/4K3 w - - 0 1",
       "flux de coups corrompu : plus de 16 pièces d'un camp dans le FEN de départ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fen);
    const auto game = scid::decode_game_blob(R().b({0, 1}).s(c.fen).b({15}).bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(game.has_value()) << game.error().message();
      EXPECT_EQ(game->start_fen, c.fen);
    } else {
      ASSERT_FALSE(game.has_value());
      EXPECT_EQ(game.error().message(), c.error);
    }
  }
}

TEST(DecodeGame, CastlingRightsWithoutTheirPiecesAreDropped) {
  // The FEN grants White king-side castling, but the king stands on d1: the castling code must
  // not move the king two squares and the rook over it.
  const auto game =
      scid::decode_game_blob(R().b({0, 1}).s("k7/8/8/8/8/8/8/3K3R w K - 0 1").b({0x0A, 15}).bytes);
  ASSERT_FALSE(game.has_value());
  EXPECT_EQ(game.error().message(), "coup illégal au demi-coup 0");
  // With the king and rook at home it is played.
  const auto ok =
      scid::decode_game_blob(R().b({0, 1}).s("k7/8/8/8/8/8/8/4K2R w K - 0 1").b({0x0A, 15}).bytes);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(main_line(*ok), std::vector<std::string>{"O-O"});
}

TEST(DecodeGame, PieceListsFollowMovesCastlingAndCaptures) {
  // 1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 4. O-O: slot 0 with code 10 once f1 and g1 are empty.
  const auto game =
      scid::decode_game_blob(R().b({0, 0, kE4, kE4, kNf3, kNc6, kBb5, kA6, kWhiteOO, 15}).bytes);
  ASSERT_TRUE(game.has_value()) << game.error().message();
  EXPECT_EQ(main_line(*game),
            (std::vector<std::string>{"e4", "e5", "Nf3", "Nc6", "Bb5", "a6", "O-O"}));
  // 1. e4 d5 2. exd5: Black's d-pawn (slot 11) is taken, so slot 11 now names Black's last slot
  // in use, the h7 pawn; 0xBF then plays h7-h5.
  const auto capture = scid::decode_game_blob(R().b({0, 0, kE4, kD4, 0xC0, 0xBF, 15}).bytes);
  ASSERT_TRUE(capture.has_value()) << capture.error().message();
  EXPECT_EQ(main_line(*capture), (std::vector<std::string>{"e4", "d5", "exd5", "h5"}));
}

TEST(DecodeGame, FenPieceListsPutTheKingFirst) {
  // Black king h8, pieces on a8 and b8: slot 0 = h8, slot 1 = b8, slot 2 = a8. Black to move
  // plays slot 2 (the a8 rook) down its file to a6 (code 8 + 5), then slot 1 (b8) to c6.
  const auto game = scid::decode_game_blob(
      R().b({0, 1}).s("rn5k/8/8/8/8/8/8/4K3 b - - 0 1").b({0x2D, 0x04, 0x12, 15}).bytes);
  ASSERT_TRUE(game.has_value()) << game.error().message();
  EXPECT_EQ(main_line(*game), (std::vector<std::string>{"Ra6", "Kd1", "Nc6"}));
}

TEST(DecodeGame, MovesAreCheckedAndWrittenInSan) {
  // White's slots in these positions: the king first, then the other pieces from rank 8 down
  // to rank 1 and from file a, the piece that the king displaced from slot 0 going last.
  struct Case {
    const char* name;
    const char* fen;
    Record moves;
    std::vector<std::string> sans;  // empty: the first move is illegal
  };
  const std::vector<Case> cases = {
      {"two knights, one file each", "7k/8/8/8/8/5N2/8/1N2K3 w - - 0 1", {0x16}, {"Nbd2"}},
      {"two rooks on one file", "7k/8/8/R7/8/8/8/R3K3 w - - 0 1", {0x1A}, {"R1a3"}},
      {"three queens", "8/7k/8/8/8/Q7/8/Q1Q1K3 w - - 0 1", {0x10, 73}, {"Qa1b2"}},
      {"a pinned rival does not count", "7k/8/8/8/7b/2N3N1/8/4K3 w - - 0 1", {0x26}, {"Ne4"}},
      {"the same rival unpinned", "7k/8/8/8/8/2N3N1/8/4K3 w - - 0 1", {0x26}, {"Nce4"}},
      {"capture, promotion and check", "3r3k/4P3/8/8/8/8/8/4K3 w - - 0 1", {0x13}, {"exd8=Q+"}},
      {"under-promotion", "3r3k/4P3/8/8/8/8/8/4K3 w - - 0 1", {0x1C}, {"exd8=N"}},
      {"mate", "7k/8/6K1/8/8/8/8/R7 w - - 0 1", {0x1F}, {"Ra8#"}},
      {"stalemate", "7k/5K2/8/8/8/8/8/6Q1 w - - 0 1", {0x1D}, {"Qg6"}},
      {"en passant", "7k/8/8/3pP3/8/8/8/4K3 w - d6 0 1", {0x10, 0x04}, {"exd6", "Kg8"}},
      {"en passant that bares the king", "8/8/8/K2pP2r/8/8/8/7k w - d6 0 1", {0x10}, {}},
      {"a pinned knight", "4k3/4r3/8/8/8/8/4N3/4K3 w - - 0 1", {0x15}, {}},
      {"castling across an attacked square", "4k3/8/8/8/8/8/5r2/4K2R w K - 0 1", {0x0A}, {}},
      {"castling queen side", "r3k3/8/8/8/8/8/8/4K3 b q - 0 1", {0x09}, {"O-O-O"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R record;
    record.b({0, 1}).s(c.fen).bytes.insert(record.bytes.end(), c.moves.begin(), c.moves.end());
    record.b({15});
    const auto game = scid::decode_game_blob(record.bytes);
    if (c.sans.empty()) {
      ASSERT_FALSE(game.has_value());
      EXPECT_EQ(game.error().message(), "coup illégal au demi-coup 0");
    } else {
      ASSERT_TRUE(game.has_value()) << game.error().message();
      EXPECT_EQ(main_line(*game), c.sans);
    }
  }
}

TEST(DecodeGame, QueenDiagonalUsesASecondByte) {
  // 1. e4 e5 2. Qh5: queen d1 (slot 4), code 3 = its own file, then 39 + 64.
  const auto game = scid::decode_game_blob(R().b({0, 0, kE4, kE4, 0x43, 103, 15}).bytes);
  ASSERT_TRUE(game.has_value()) << game.error().message();
  EXPECT_EQ(main_line(*game), (std::vector<std::string>{"e4", "e5", "Qh5"}));
}

TEST(DecodeGame, EmptyGamesAndTrailingBytes) {
  for (const Record& r :
       {Record{0, 0, 15}, Record{0, 0, 15, 1, 2, 3},
        R().b({0xFF, 1, 2, 3, 240}).s(std::string(240, 'n'), false).b({1, 'v', 0, 0, 15}).bytes}) {
    const auto game = scid::decode_game_blob(r);
    ASSERT_TRUE(game.has_value()) << game.error().message();
    EXPECT_TRUE(game->nodes.empty());
    EXPECT_EQ(game->start_fen, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  }
  // 241 is a common tag number followed by a value, not a name length.
  const auto common = scid::decode_game_blob(R().b({241, 2, 'a', 'b', 0, 0, 15}).bytes);
  EXPECT_TRUE(common.has_value());
}

TEST(DecodeGame, NagsAndComments) {
  // NAG 2 then 4 on e4 leaves 4; NAG 7 is dropped; a comment before the first move is read and
  // dropped; two comments on e5: the later one wins.
  const auto game =
      scid::decode_game_blob(R().b({0, 0, 12, kE4, 11, 2, 11, 4, kE4, 11, 7, 12, 12, 15})
                                 .s("before")
                                 .s("first")
                                 .s("second")
                                 .bytes);
  ASSERT_TRUE(game.has_value()) << game.error().message();
  ASSERT_EQ(game->nodes.size(), 2u);
  EXPECT_EQ(game->nodes[0].nag, 4);
  EXPECT_FALSE(game->nodes[0].comment.has_value());
  EXPECT_FALSE(game->nodes[1].nag.has_value());
  EXPECT_EQ(game->nodes[1].comment, "second");
}

TEST(DecodeGame, VariationsBecomeSiblings) {
  // 1. e4 (1. d4 d5) (1. Nf3) 1... e5 {the comment}
  const auto game = scid::decode_game_blob(
      R().b({0, 0, kE4, 13, kD4, kD4, 14, 13, kNf3, 14, kE4, 12, 15}).s("the comment").bytes);
  ASSERT_TRUE(game.has_value()) << game.error().message();
  EXPECT_EQ(game->roots.size(), 3u);
  EXPECT_EQ(movetext(*game), "1. e4 (1. d4 d5) (1. Nf3) 1... e5 {the comment} *\n");
}

TEST(DecodeGame, NestingLimit) {
  const auto nested = [](int depth) {
    R r;
    r.b({0, 0, kE4});
    for (int i = 0; i < depth; ++i) r.b({13, kD4});
    for (int i = 0; i < depth; ++i) r.b({14});
    r.b({15});
    return r.bytes;
  };
  const auto deepest = scid::decode_game_blob(nested(1025));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message();
  // The writer walks without recursion: every alternative is a sibling of the first move.
  EXPECT_EQ(deepest->roots.size(), 1026u);
  EXPECT_FALSE(scid::write_scid_pgn(*deepest).empty());
  const auto too_deep = scid::decode_game_blob(nested(1026));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(),
            "flux de coups corrompu : variantes imbriquées trop profondément (limite de "
            "robustesse)");
}

}  // namespace
