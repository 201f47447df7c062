// The binary game record: a game's PGN text kept as a compressed move stream from which the text
// is rebuilt byte for byte, and its browser record kept as compressed JSON.
//
// Moves blob: "PLZ", the byte 0x01, then a zlib stream (level 1) of the PLPG stream.
// PLPG stream (integers little-endian; a chunk is a u32 byte count n and n bytes):
//   0   4      "PLPG"
//   4   1      version 1
//   5   1      castling mode: 0 standard, 1 Chess960
//   6   4 + n  chunk: the FEN tag's text verbatim, empty for the standard start
//   ... records up to the last byte:
//     0x00 text       chunk of UTF-8 text copied verbatim
//     0x01 move       u16 packed move (chess/uci.hpp), then a chunk: the move's text as written,
//                     empty when it equals the canonical SAN (library SAN with "+"/"#")
//     0x02 variation start "(";  0x03 variation end ")"
// Replay state: current and previous position and a stack of both per open variation; a move
// sets previous := current and plays on current; a variation start pushes both and continues
// from previous; an end pops both.
//
// The encoder enforces the decoder's limits (moves, nesting, chunk, text and stream sizes) so
// that no stored game can fail to decode later.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive/errors.hpp"
#include "chess/position.hpp"
#include "pgn/builder.hpp"

namespace pellucor::archive {

inline constexpr std::size_t kMaxBinaryStreamBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxBinaryChunkBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxDecodedTextBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxBinaryRecordBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxBinaryMoves = 10000;
inline constexpr std::size_t kMaxBinaryNesting = 32;

inline constexpr std::string_view kInvalidBinaryStart = "Invalid binary starting position";
inline constexpr std::string_view kInvalidBinaryText = "Invalid binary game text";
inline constexpr std::string_view kUnbalancedBinaryVariation = "Unbalanced binary variation";
inline constexpr std::string_view kCannotEncodeMoves = "Cannot encode binary moves";
inline constexpr std::string_view kRecordExceedsStorage =
    "Game record exceeds binary storage limit";
inline constexpr std::string_view kCannotEncodeRecord = "Cannot encode game record";
inline constexpr std::string_view kUnsupportedBinaryVersion = "Unsupported binary game version";
inline constexpr std::string_view kInvalidMoveCompression = "Invalid binary move compression";
inline constexpr std::string_view kBinaryGameExceedsLimit = "Binary game exceeds limit";
inline constexpr std::string_view kTruncatedBinaryGame = "Truncated binary game";
inline constexpr std::string_view kInvalidCastlingMode = "Invalid binary castling mode";
inline constexpr std::string_view kInvalidBinaryPacket = "Invalid binary game packet";
inline constexpr std::string_view kBinaryMoveLimit = "Binary game exceeds move limit";
inline constexpr std::string_view kIllegalBinaryMove = "Illegal binary move";
inline constexpr std::string_view kBinaryNestingLimit = "Binary variation nesting limit";
inline constexpr std::string_view kDecodedGameExceedsLimit = "Decoded game exceeds limit";
inline constexpr std::string_view kMissingBinaryPayload = "Missing binary game payload";
inline constexpr std::string_view kInvalidBinaryRecord = "Invalid binary record";
inline constexpr std::string_view kBinaryRecordExceedsLimit = "Binary record exceeds limit";

// The castling mode a game's `Variant` tag gives its stream: Chess960 only for the three
// Chess960 names, standard for every other value and for no tag.
[[nodiscard]] chess::CastlingMode binary_castling_mode(const pgn::TagMap& tags);

// The uncompressed PLPG stream of a PGN text; `tags` gives `Variant` and `FEN`.
[[nodiscard]] std::expected<std::string, ArchiveError> encode_move_stream(std::string_view pgn,
                                                                          const pgn::TagMap& tags);
// The moves blob: "PLZ" 0x01 and the zlib-compressed stream.
[[nodiscard]] std::expected<std::string, ArchiveError> encode_moves_blob(std::string_view pgn,
                                                                         const pgn::TagMap& tags);

// The moves blob of `parsed`'s own text (or that text without its opening tags), taking the moves
// the builder resolved (`played`) instead of reading the SAN again; `parsed.tags` gives `Variant`
// and `FEN`. Bytes are those of `encode_moves_blob`: any other text, or moves that do not fit
// the text, are read from the SAN.
[[nodiscard]] std::expected<std::string, ArchiveError> encode_replayed_moves_blob(
    std::string_view pgn, const pgn::ParsedGame& parsed);

// zlib at level 1 of a record's compact JSON text; refuses texts over the record limit.
[[nodiscard]] std::expected<std::string, ArchiveError> encode_record_blob(std::string_view json);

// The PLPG stream inside a moves blob.
[[nodiscard]] std::expected<std::string, ArchiveError> inflate_moves(std::string_view blob);
// The PGN text that a moves blob holds.
[[nodiscard]] std::expected<std::string, ArchiveError> decode_moves_blob(std::string_view blob);
// The JSON text that a record blob holds.
[[nodiscard]] std::expected<std::string, ArchiveError> inflate_record(std::string_view blob);

// Called with (starting position, nothing) once, then with (position before, move) for each
// main-line move.
using MainlineVisitor = std::function<void(const chess::Position&, std::optional<chess::Move>)>;
[[nodiscard]] std::expected<void, ArchiveError> walk_mainline_moves(std::string_view blob,
                                                                    const MainlineVisitor& visit);

struct Document;

// A document split for storage: the stored document JSON (empty `pgn`, record without `json`),
// the moves blob and the record blob (absent without a record).
struct GamePayload {
  std::string document_json;
  std::string moves_blob;
  std::optional<std::string> record_blob;
};

// Normalises a copy of `document` with its own ECO and splits it; `parsed` gives `Variant` and
// `FEN`. The document is left unchanged.
[[nodiscard]] std::expected<GamePayload, ArchiveError> encode_game_payload(
    const Document& document, const pgn::ParsedGame& parsed);

// `encode_game_payload` of a document that `normalize_opening` has just normalised (normalising
// it again would change nothing), taken over instead of copied.
[[nodiscard]] std::expected<GamePayload, ArchiveError> encode_normalized_game_payload(
    Document document, const pgn::ParsedGame& parsed);

// A game's `game_payloads` row.
struct StoredPayload {
  std::string moves;
  std::optional<std::string> record;
};
// Fetches the payload row of the game being loaded: nothing when there is no row.
using PayloadFetch = std::function<std::expected<std::optional<StoredPayload>, ArchiveError>()>;
// Looks up an ECO code's description in `eco_openings`: nothing when there is no row.
using EcoDescriptionLookup =
    std::function<std::expected<std::optional<std::string>, ArchiveError>(std::string_view)>;

// Rebuilds a stored game's complete document from its stored JSON text and, when the stored
// `pgn` is empty, its payload row; then restores the `Opening` tag from the ECO code.
[[nodiscard]] std::expected<Document, ArchiveError> load_game_document(
    std::string_view stored_text, const PayloadFetch& fetch_payload,
    const EcoDescriptionLookup& lookup_eco_description);

// The `[Opening "..."]` line with its line feed that a read game gets in front of its PGN.
[[nodiscard]] std::string opening_tag_line(std::string_view description);

}  // namespace pellucor::archive
