// Decoding of one Scid game record (.sg4 and .sg5 hold the same format) into a move tree.
//
// Record layout:
//   1. extra tags until a zero byte; an entry is 0xFF + 3 bytes, or a name length 1..240, the
//      name, a value length and the value, or a common tag number 241..254, a value length
//      and the value. All are skipped.
//   2. flags byte: bit 0 means a zero-terminated start FEN follows.
//   3. move stream until 15: 11 NAG (next byte), 12 comment, 13 variation start, 14 variation
//      end, 15 end of game; any other byte is a move: high nibble = slot of the moving piece in
//      its side's piece list, low nibble = a code whose meaning depends on the piece type
//      (a queen's diagonal move takes a second byte: target square + 64).
//   4. comment block: one zero-terminated text per comment marker, in stream order.
// Piece lists hold up to 16 squares per side, the king always in slot 0; a capture moves the
// captured side's last slot in use into the captured piece's slot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scid/byte_reader.hpp"
#include "scid/errors.hpp"

namespace scid {

struct ScidNode {
  std::uint32_t id = 0;  // ids are dense, from 0 in creation order
  std::optional<std::uint32_t> parent;
  // The line's own continuation first, then the alternatives in stream order.
  std::vector<std::uint32_t> children;
  std::string san;
  std::optional<std::uint8_t> nag;  // 1..6 only; other NAGs are dropped
  std::optional<std::string> comment;
};

struct ScidGame {
  // The FEN of the standard position as ScidBoard::to_fen writes it, or the record's own start
  // text exactly as stored.
  std::string start_fen;
  std::vector<ScidNode> nodes;  // indexed by id
  // The game's first moves: the main-line move, then its alternatives.
  std::vector<std::uint32_t> roots;
};

// At most this many variation states are saved while variations nest (1,025 open at once).
inline constexpr std::size_t kMaxSavedVariations = 1024;

// Context texts of corrupt move streams.
inline constexpr std::string_view kExtraTagsCorrupt = "tags PGN annexes corrompus";
inline constexpr std::string_view kFlagsMissing = "octet de flags de partie manquant";
inline constexpr std::string_view kStartFenMissing = "FEN de départ non standard manquant";
inline constexpr std::string_view kStartFenInvalid = "FEN de départ non standard invalide";
inline constexpr std::string_view kTooManyPieces =
    "plus de 16 pièces d'un camp dans le FEN de départ";
inline constexpr std::string_view kNoPieceOnSlot = "aucune pièce sur la case déduite de l'indice";
inline constexpr std::string_view kPieceOfWrongSide =
    "la pièce déduite de l'indice n'appartient pas au camp au trait";
inline constexpr std::string_view kTargetOffBoard = "case d'arrivée hors échiquier";
inline constexpr std::string_view kQueenByteMissing = "octet manquant (Dame diagonale)";
inline constexpr std::string_view kBadKingCode = "code de Roi invalide (11-15)";
inline constexpr std::string_view kCastlingRookMissing =
    "tour de roque introuvable dans la liste des pièces (désynchronisation)";
inline constexpr std::string_view kCapturedSquareMissing =
    "case capturée introuvable dans la liste de pièces (désynchronisation)";
inline constexpr std::string_view kNagMissing = "code NAG manquant";
inline constexpr std::string_view kNagMissingInVariation = "code NAG manquant (variante)";
inline constexpr std::string_view kVariationBeforeMainMove =
    "variante rencontrée avant tout coup de la ligne principale";
inline constexpr std::string_view kVariationBeforeOwnMove =
    "variante rencontrée avant tout coup de sa propre ligne";
inline constexpr std::string_view kVariationEndOutside =
    "marqueur de fin de variante en dehors d'une variante";
inline constexpr std::string_view kStreamEnded = "fin de flux de coups inattendue";
inline constexpr std::string_view kStreamEndedInVariation =
    "fin de flux de coups inattendue (variante)";
inline constexpr std::string_view kVariationsTooDeep =
    "variantes imbriquées trop profondément (limite de robustesse)";
inline constexpr std::string_view kGameEndInVariation =
    "fin de partie rencontrée à l'intérieur d'une variante";
inline constexpr std::string_view kParentNodeMissing =
    "nœud parent de variante introuvable dans l'arbre (désynchronisation)";
inline constexpr std::string_view kCommentBlockTruncated = "truncated Scid comment block";

// Decodes exactly one game record. The first failure ends the decoding; no partial game.
[[nodiscard]] std::expected<ScidGame, ScidGameError> decode_game_blob(Bytes record);

}  // namespace scid
