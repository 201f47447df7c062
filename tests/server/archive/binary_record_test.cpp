// The binary game record: golden bytes, lossless round trips and every decoding refusal.
#include "archive/binary_record.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pgn/reader.hpp"

namespace pellucor::archive {
namespace {

using namespace std::string_literals;

// Writes the value as four little-endian bytes, low byte first: u32(5) gives "\x05\x00\x00\x00",
// and u32(258) gives "\x02\x01\x00\x00".
std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// A chunk is a four-byte little-endian length followed by exactly that many bytes. For example,
// chunk("abc") is "\x03\x00\x00\x00abc". Headers and records both use this shape for their
// variable text.
std::string chunk(std::string_view bytes) {
  return u32(static_cast<std::uint32_t>(bytes.size())).append(bytes);
}
// A text record is tag byte 0 followed by one chunk, which holds the PGN text between moves
// verbatim (spaces, move numbers, comments).
std::string text_record(std::string_view bytes) { return "\x00"s.append(chunk(bytes)); }
// A move record is tag byte 1, then the 16-bit packed move (low byte first), then a chunk. In the
// golden streams, e4 carries an empty chunk, while e5!? and Nf3+ carry the token as written.
std::string move_record(std::uint16_t packed, std::string_view text = {}) {
  std::string out = "\x01"s;
  out.push_back(static_cast<char>(packed & 0xFF));
  out.push_back(static_cast<char>(packed >> 8));
  return out.append(chunk(text));
}
// The standard header is 10 bytes: the four-byte magic, version byte 1, castling mode byte 0, and
// an empty FEN chunk. The decoder refusals below change each of these fields in turn.
const std::string kStandardHeader = "PLPG\x01\x00"s + u32(0);

// Builds a stored move blob the way the tests expect one: a zlib stream at level 1 behind the
// four-byte "PLZ\x01" prefix. compress2 lowers bound to the compressed length, and resize then
// trims the spare bytes that compressBound reserved.
std::string blob_of(std::string_view stream) {
  uLongf bound = compressBound(static_cast<uLong>(stream.size()));
  std::string out(bound, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
            reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size()), 1);
  out.resize(bound);
  return "PLZ\x01"s + out;
}

// The from square goes in the low six bits and the to square in the next six. For example,
// packed(12, 28) = 12 + 28·64 = 1804 = 0x070C, which is written as the bytes 0x0C, 0x07.
std::uint16_t packed(int from, int to) { return static_cast<std::uint16_t>(from | (to << 6)); }

// Pins exact encoder output byte for byte, so any change to the wire format fails here.
TEST(BinaryRecord, GoldenStreams) {
  EXPECT_EQ(*encode_move_stream("", {}), kStandardHeader);
  EXPECT_EQ(kStandardHeader.size(), 10u);
  EXPECT_EQ(*encode_move_stream("1. e4 e5!? 2. Nf3+ *", {}),
            kStandardHeader + text_record("1. ") + move_record(packed(12, 28)) + text_record(" ") +
                move_record(packed(52, 36), "e5!?") + text_record(" 2. ") +
                move_record(packed(6, 21), "Nf3+") + text_record(" *"));
  // Move numbers glued to moves; tokens that are never moves stay text.
  EXPECT_EQ(*encode_move_stream("12. 1-0 1/2-1/2 * $1 0-0 12.e4 {c} 3...Nf6", {}),
            kStandardHeader + text_record("12. 1-0 1/2-1/2 * $1 0-0 12.") +
                move_record(packed(12, 28)) + text_record(" {c} 3...") +
                move_record(packed(62, 45)));
  // Variations: before any move, and siblings each from the position before e4.
  EXPECT_EQ(*encode_move_stream("(1. d4) e4 (e3) (d4) e5", {}),
            kStandardHeader + "\x02"s + text_record("1. ") + move_record(packed(11, 27)) + "\x03"s +
                text_record(" ") + move_record(packed(12, 28)) + text_record(" ") + "\x02"s +
                move_record(packed(12, 20)) + "\x03"s + text_record(" ") + "\x02"s +
                move_record(packed(11, 27)) + "\x03"s + text_record(" ") +
                move_record(packed(52, 36)));
  // Chess960 without FEN: mode 1, empty FEN chunk, castling onto the rook's square.
  pgn::TagMap chess960{{"Variant", "Chess960"}};
  // Chess960 here is inferred from the Variant tag alone. The final castling move must be stored
  // as a king move onto its rook's square, packed(4, 7), rather than as a two-square king step.
  auto stream = encode_move_stream("1. e4 e5 2. Nf3 Nc6 3. Bc4 Bc5 4. O-O", chess960);
  ASSERT_TRUE(stream);
  // Bytes 4 and 5 are the version and the castling mode, and mode 1 marks Chess960. The empty FEN
  // chunk follows, so the header length is still 10.
  EXPECT_EQ(stream->substr(0, 10), "PLPG\x01\x01"s + u32(0));
  EXPECT_TRUE(stream->ends_with(move_record(packed(4, 7))));
  // The FEN tag's text is kept verbatim.
  pgn::TagMap fen{{"FEN", "4k3/8/8/8/8/8/8/4K2R  w K - 0 1"}};
  // substr(6) skips the magic, version and mode, leaving only the FEN chunk. The doubled blank
  // inside the FEN must survive, so the tag is stored as text rather than as a parsed position.
  EXPECT_EQ(encode_move_stream("", fen)->substr(6), chunk("4k3/8/8/8/8/8/8/4K2R  w K - 0 1"));
}

// These texts mix unbalanced brackets, braces inside tags, CRLF, UTF-8, stray annotations and
// junk. Each one must come back unchanged, because everything that is not a move is kept as a text
// record.
TEST(BinaryRecord, RoundTripsOddTexts) {
  const std::vector<std::string> texts = {
      "",
      "[Event \"a ( b\"]\n[X \"q\\\"]\"]\n\n1. e4 e5 *\n",
      "1. e4 (1. d4) (1. c4 {(} ; )\n) e5 % (\n2. Nf3 Nc6 1-0",
      "1. e4 Nf3+ ?? e5 ! Ke2 { unclosed ( e5",
      "1.e4 e5 2.Qh5 Nc6 3.Bc4 Nf6 4.Qxf7# 1-0\r\n",
      "junk ]] }} \xC3\xA9l\xC3\xA8ve 1... e4!! Nf3?? $14 ()",
  };
  // Every text in the loop includes the empty string, which must still produce a valid PLZ blob.
  for (const std::string& text : texts) {
    auto blob = encode_moves_blob(text, {});
    ASSERT_TRUE(blob) << text << ": " << blob.error().message;
    EXPECT_TRUE(blob->starts_with("PLZ\x01"));
    auto decoded = decode_moves_blob(*blob);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, text);
  }
}

// zlib's own inflate of a zlib stream whose size is known.
std::string zlib_inflate(std::string_view compressed, std::size_t size) {
  // This helper returns an error string instead of failing the test, so a mismatch shows up in the
  // EXPECT_EQ message. The caller must know the exact inflated size in advance.
  std::string out(size, '\0');
  uLongf length = static_cast<uLongf>(size);
  const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                            reinterpret_cast<const Bytef*>(compressed.data()),
                            static_cast<uLong>(compressed.size()));
  // Both checks are needed: uncompress can return Z_OK with fewer bytes than expected, and that
  // must also count as a mismatch.
  if (rc != Z_OK || length != size) return "zlib error " + std::to_string(rc);
  return out;
}

// Drops the four-byte prefix, leaving a bare zlib stream at level 1, as an independent writer
// would produce it.
std::string zlib_deflate(std::string_view bytes) { return blob_of(bytes).substr(4); }

// Blobs written now read with zlib alone, and blobs that zlib wrote at level 1 (every record
// stored so far) read as before: the compressor may change, the format may not.
TEST(BinaryRecord, BlobsReadBothWays) {
  // The 200 repetitions make the stream long and highly repetitive, so compression spans many
  // deflate blocks and still has to round-trip.
  std::string long_game = "[Event \"Long\"]\n\n";
  for (int i = 0; i < 200; ++i) long_game += "1. Nf3 {a comment that repeats} Nf6 2. Ng1 Ng8 ";
  long_game += "*";
  const std::vector<std::string> texts = {
      "",
      "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 1-0",
      "1. e4 (1. d4) (1. c4 {(} ; )\n) e5 % (\n2. Nf3 Nc6 1-0",
      long_game,
  };
  for (const std::string& text : texts) {
    auto stream = encode_move_stream(text, {});
    auto blob = encode_moves_blob(text, {});
    ASSERT_TRUE(stream && blob) << text.substr(0, 40);
    // The zlib header of the fastest level, as zlib writes it at level 1.
    EXPECT_EQ(blob->substr(4, 2), "\x78\x01"s) << text.substr(0, 40);
    // Skipping the prefix, the stored bytes must inflate with plain zlib to exactly the
    // uncompressed move stream.
    EXPECT_EQ(zlib_inflate(blob->substr(4), stream->size()), *stream) << text.substr(0, 40);
    // This decodes a blob that the test's own zlib call wrote, so the decoder is not checked only
    // against its own encoder.
    auto decoded = decode_moves_blob("PLZ\x01"s + zlib_deflate(*stream));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, text);
  }
  // This builds a record JSON of roughly 500 history entries, so the record blob is large enough
  // to compress meaningfully.
  std::string record = R"({"id":"r","json":"{\"history\":[)";
  for (int i = 0; i < 500; ++i) record += R"({\"ply\":)" + std::to_string(i) + "},";
  record += R"({}]}"})";
  auto record_blob = encode_record_blob(record);
  ASSERT_TRUE(record_blob);
  // A record blob has no PLZ prefix: plain zlib inflates it from byte 0.
  EXPECT_EQ(zlib_inflate(*record_blob, record.size()), record);
  // inflate_record must read both the test's own deflate output and encode_record_blob's output.
  EXPECT_EQ(inflate_record(zlib_deflate(record)).value(), record);
  EXPECT_EQ(inflate_record(*record_blob).value(), record);
}

// Every game the PGN reader accepts from the real corpora, stored as the import stores it, comes
// back byte for byte.
TEST(BinaryRecord, CorpusGamesComeBackByteForByte) {
  namespace fs = std::filesystem;
  std::size_t games = 0;
  // PELLUCOR_TEST_DATA is supplied by the build. Files over 4 MiB are skipped.
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(PELLUCOR_TEST_DATA) / "pgn")) {
    if (entry.path().extension() != ".pgn" || fs::file_size(entry.path()) > 4 * 1024 * 1024) {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    pgn::PgnReader reader = pgn::PgnReader::owning(text.str());
    for (;;) {
      pgn::PgnStreamItem item = pgn::stream_pgn_games(reader);
      // The reader returns refused games as items of their own. Skipping them keeps the loop
      // going, and any item that is neither refused nor parsed ends the file.
      if (std::holds_alternative<pgn::RefusedPgnGame>(item)) continue;
      const auto* game = std::get_if<pgn::ParsedGame>(&item);
      if (game == nullptr) break;
      ++games;
      // The game is stored with its tags, as the import does, so a FEN or Variant tag selects the
      // start position.
      auto blob = encode_moves_blob(game->pgn, game->tags);
      ASSERT_TRUE(blob) << entry.path() << ": " << blob.error().message;
      EXPECT_EQ(decode_moves_blob(*blob).value(), game->pgn) << entry.path();
    }
  }
  // This guards against an empty or missing corpus directory, which would otherwise let the test
  // pass trivially.
  EXPECT_GT(games, 1000u);
}

TEST(BinaryRecord, EncoderRefusals) {
  struct Case {
    std::string pgn;
    pgn::TagMap tags;
    std::string_view message;
  };
  // 33 nested opening parentheses is one more than the limit. The decoder test below shows that 32
  // levels are accepted.
  std::string deep;
  for (int i = 0; i < 33; ++i) deep += "( ";
  for (int i = 0; i < 33; ++i) deep += ") ";
  const std::vector<Case> cases = {
      {"1. e4 )", {}, kUnbalancedBinaryVariation},
      {"1. e4 ( e3", {}, kUnbalancedBinaryVariation},
      {deep, {}, kBinaryNestingLimit},
      {"", {{"FEN", "not a fen"}}, kInvalidBinaryStart},
      {"", {{"FEN", "8/8/8/8/8/8/8/8 w - - 0 1"}}, kInvalidBinaryStart},
      {"1. e4 \xFF", {}, kInvalidBinaryText},
      {std::string(kMaxDecodedTextBytes + 1, ' '), {}, kDecodedGameExceedsLimit},
  };
  for (const Case& c : cases) {
    auto blob = encode_moves_blob(c.pgn, c.tags);
    ASSERT_FALSE(blob) << c.pgn.substr(0, 40);
    EXPECT_EQ(blob.error().message, c.message) << c.pgn.substr(0, 40);
  }
  // The record limit applies to encode_record_blob independently of the move limits.
  EXPECT_EQ(encode_record_blob(std::string(kMaxBinaryRecordBytes + 1, ' ')).error().message,
            kRecordExceedsStorage);
}

// The text and the main-line walk are read by one reader, so they refuse alike, except for text
// that only the rebuilt PGN holds.
TEST(BinaryRecord, DecoderRefusals) {
  struct Case {
    std::string blob;
    std::string_view message;
    bool text_only = false;
  };
  // Tag bytes 2 and 3 open and close a variation, so 33 of each nest one level past the limit.
  std::string nest_33 = kStandardHeader + std::string(33, '\x02') + std::string(33, '\x03');
  std::string moves_10001 = kStandardHeader;
  // Each pair of moves is undone by the next pair, so the position repeats every four records and
  // a stream of any length stays legal.
  const std::uint16_t shuffle[] = {packed(6, 21), packed(62, 45), packed(21, 6), packed(45, 62)};
  for (int i = 0; i < 10001; ++i) moves_10001 += move_record(shuffle[i % 4]);
  // Each case breaks one layer: the prefix, zlib, the header fields, a chunk length, a tag byte, a
  // half-read packed move, an illegal move, bit 15 set, bad UTF-8, unbalanced variations, and the
  // nesting and move limits. Even "PLZ" alone is reported as an unsupported version.
  const std::vector<Case> cases = {
      {"PLZ", kUnsupportedBinaryVersion},
      {"PLZ\x02" + blob_of(kStandardHeader).substr(4), kUnsupportedBinaryVersion},
      {"PLZ\x01garbage", kInvalidMoveCompression},
      {blob_of("PLP"), kTruncatedBinaryGame},
      {blob_of("PLPX\x01\x00"s + u32(0)), kUnsupportedBinaryVersion},
      {blob_of("PLPG\x02\x00"s + u32(0)), kUnsupportedBinaryVersion},
      {blob_of("PLPG\x01"), kTruncatedBinaryGame},
      {blob_of("PLPG\x01\x02"s + u32(0)), kInvalidCastlingMode},
      {blob_of("PLPG\x01\x00\x00\x00"s), kTruncatedBinaryGame},
      {blob_of("PLPG\x01\x00"s + u32(kMaxBinaryChunkBytes + 1)), kBinaryGameExceedsLimit},
      {blob_of("PLPG\x01\x00"s + u32(5) + "abc"), kTruncatedBinaryGame},
      {blob_of("PLPG\x01\x00"s + chunk("8/8/8/8/8/8/8/8 w - - 0 1")), kInvalidBinaryStart},
      {blob_of("PLPG\x01\x00"s + chunk("\xFF")), kInvalidBinaryText},
      {blob_of(kStandardHeader + "\x04"), kInvalidBinaryPacket},
      {blob_of(kStandardHeader + "\x01\x0C"), kTruncatedBinaryGame},
      {blob_of(kStandardHeader + move_record(packed(12, 36))), kIllegalBinaryMove},
      {blob_of(kStandardHeader + move_record(packed(12, 28) | 0x8000)), kIllegalBinaryMove},
      {blob_of(kStandardHeader + text_record("\xC3")), kInvalidBinaryText, true},
      {blob_of(kStandardHeader + "\x03"), kUnbalancedBinaryVariation},
      {blob_of(kStandardHeader + "\x02"), kUnbalancedBinaryVariation},
      {blob_of(nest_33), kBinaryNestingLimit},
      {blob_of(moves_10001), kBinaryMoveLimit},
  };
  // Every refusal must come back as invalid_request with the same message from both
  // decode_moves_blob and walk_mainline_moves.
  for (const Case& c : cases) {
    auto decoded = decode_moves_blob(c.blob);
    ASSERT_FALSE(decoded) << c.message;
    EXPECT_EQ(decoded.error().code, errors::Code::invalid_request);
    EXPECT_EQ(decoded.error().message, c.message);
    auto walked =
        walk_mainline_moves(c.blob, [](const chess::Position&, std::optional<chess::Move>) {});
    // Truncated UTF-8 inside a text record is caught only when the PGN is rebuilt, so the
    // main-line walk still succeeds on that blob.
    if (c.text_only) {
      EXPECT_TRUE(walked) << c.message;
    } else {
      ASSERT_FALSE(walked) << c.message;
      EXPECT_EQ(walked.error().message, c.message);
    }
  }
  // The limits themselves are accepted.
  std::string nest_32 = kStandardHeader + std::string(32, '\x02') + std::string(32, '\x03');
  EXPECT_TRUE(decode_moves_blob(blob_of(nest_32)));
  // Seven bytes is one move record (tag 1, two packed bytes, and a four-byte empty chunk), so
  // exactly 10000 moves remain, which is accepted.
  moves_10001.resize(moves_10001.size() - 7);
  EXPECT_TRUE(decode_moves_blob(blob_of(moves_10001)));
  // A single text chunk of exactly kMaxBinaryChunkBytes decodes. One more text byte in a second
  // record pushes the decoded game over kDecodedGameExceedsLimit.
  auto big = decode_moves_blob(
      blob_of(kStandardHeader + text_record(std::string(kMaxBinaryChunkBytes, 'a'))));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kMaxBinaryChunkBytes);
  auto too_long = decode_moves_blob(blob_of(
      kStandardHeader + text_record(std::string(kMaxBinaryChunkBytes, 'a')) + text_record("b")));
  EXPECT_EQ(too_long.error().message, kDecodedGameExceedsLimit);
  // inflate_record rejects bytes that are not a zlib stream with kInvalidBinaryRecord.
  EXPECT_EQ(inflate_record("nope").error().message, kInvalidBinaryRecord);
}

// The callback runs once with no move for the start position, then once per main-line move.
// Variations (d4 d5, Nc3) are skipped, so only e4, e5 and Nf3 appear.
TEST(BinaryRecord, WalksTheMainLineOnly) {
  auto blob = encode_moves_blob("1. e4 (1. d4 d5) e5 2. Nf3 (2. Nc3) *", {});
  ASSERT_TRUE(blob);
  std::vector<std::string> seen;
  auto walked =
      walk_mainline_moves(*blob, [&](const chess::Position&, std::optional<chess::Move> m) {
        seen.push_back(m ? std::to_string(m->from()) + "-" + std::to_string(m->to()) : "start");
      });
  ASSERT_TRUE(walked);
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "12-28", "52-36", "6-21"}));
}

TEST(BinaryRecord, OpeningLineEscapes) {
  // Double quotes and backslashes in the name are each escaped with a backslash inside the PGN tag
  // value.
  EXPECT_EQ(opening_tag_line("A \"b\" \\c"), "[Opening \"A \\\"b\\\" \\\\c\"]\n");
}

}  // namespace
}  // namespace pellucor::archive
