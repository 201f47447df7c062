// The binary game record: encoding a PGN text into the PLPG move stream and decoding it again.
#include "archive/binary_record.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <span>
#include <vector>

#include "archive/fingerprint.hpp"
#include "archive/records.hpp"
#include "chess/san.hpp"
#include "chess/uci.hpp"
#include "json/json.hpp"

namespace pellucor::archive {
namespace {

constexpr std::string_view kBlobPrefix{"PLZ\x01", 4};
constexpr std::string_view kStreamMagic = "PLPG";
constexpr std::uint8_t kStreamVersion = 1;
constexpr std::size_t kHeaderBytes = 6;

enum Record : std::uint8_t { kText = 0, kMove = 1, kVariationStart = 2, kVariationEnd = 3 };

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_chunk(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

// The replay state shared by the encoder and the decoder.
struct Replay {
  chess::Position current;
  chess::Position previous;
  std::vector<std::pair<chess::Position, chess::Position>> stack;

  explicit Replay(const chess::Position& start) : current(start), previous(start) {}
  void play(chess::Move move) {
    previous = current;
    current.play(move);
  }
  void start_variation() {
    stack.emplace_back(current, previous);
    current = previous;
  }
  void end_variation() {
    current = std::move(stack.back().first);
    previous = std::move(stack.back().second);
    stack.pop_back();
  }
};

std::expected<chess::Position, ArchiveError> start_position(std::string_view fen,
                                                            chess::CastlingMode mode) {
  if (fen.empty()) return chess::Position::initial(mode);
  auto position = pgn::start_position_from_fen(fen, mode);
  if (!position) return std::unexpected(invalid_request(kInvalidBinaryStart));
  return std::move(*position);
}

// Blobs are written by libdeflate and read by zlib. Both speak the zlib format (RFC 1950) at
// level 1 and a blob of either reads back with the other, but libdeflate compresses a whole
// buffer in a third of zlib's time and keeps no state between blobs that must be cleared first.
// The deflate bytes may differ from zlib's; nothing compares them, the fingerprint is taken of
// the document. One compressor per thread, kept: allocating one costs more than a game's blob.
class Deflater {
 public:
  Deflater() : compressor_(libdeflate_alloc_compressor(1)) {}
  ~Deflater() { libdeflate_free_compressor(compressor_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Writes `prefix` and the compressed `input` into `out`.
  bool compress(std::string_view input, std::string_view prefix, std::string& out) {
    if (compressor_ == nullptr) return false;
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor_, input.size());
    std::size_t written = 0;
    // The buffer is written by the compressor, so it need not be zero-filled first.
    out.resize_and_overwrite(prefix.size() + bound, [&](char* data, std::size_t) {
      if (!prefix.empty()) std::memcpy(data, prefix.data(), prefix.size());
      written = libdeflate_zlib_compress(compressor_, input.data(), input.size(),
                                         data + prefix.size(), bound);
      return written == 0 ? 0 : prefix.size() + written;
    });
    return written != 0;
  }

 private:
  libdeflate_compressor* compressor_;
};

bool deflate_level_one(std::string_view input, std::string_view prefix, std::string& out) {
  thread_local Deflater deflater;
  return deflater.compress(input, prefix, out);
}

// Inflates a zlib stream, stopping one byte past `limit` so an oversized stream is never fully
// expanded. Returns nothing for a broken stream.
std::optional<std::string> inflate_limited(std::string_view input, std::size_t limit) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  std::string out;
  std::size_t cap = limit + 1;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END && out.size() < cap) {
    std::size_t old = out.size();
    std::size_t grow = std::min<std::size_t>(cap - old, std::max<std::size_t>(old, 64 * 1024));
    out.resize(old + grow);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    stream.avail_out = static_cast<uInt>(grow);
    rc = inflate(&stream, Z_NO_FLUSH);
    out.resize(old + (grow - stream.avail_out));
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream.avail_out == 0)) {
      inflateEnd(&stream);
      return std::nullopt;
    }
  }
  bool complete = rc == Z_STREAM_END;
  inflateEnd(&stream);
  if (!complete && out.size() < cap) return std::nullopt;
  return out;
}

bool is_scan_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool ends_scan_token(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
    case '(':
    case ')':
    case ';':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// Whether `move` of `position` is the move that `san` names, judged by the parts SAN writes.
// A replay of the same text from the same position resolved `san` to exactly one legal move, so
// a move with all those parts is that move.
bool names_move(const chess::Position& position, const chess::SanMove& san, chess::Move move) {
  auto piece = position.piece_at(move.from());
  if (!piece || piece->color != position.side_to_move()) return false;
  if (san.castling) {
    return move.kind() == chess::MoveKind::castling &&
           chess::Position::castling_side(move) == *san.castling;
  }
  if (move.kind() == chess::MoveKind::castling) return false;
  return move.to() == san.to && piece->type == san.piece &&
         move.promotion_piece() == san.promotion && position.is_capture(move) == san.capture &&
         (!san.from_file || *san.from_file == chess::square_file(move.from())) &&
         (!san.from_rank || *san.from_rank == chess::square_rank(move.from()));
}

class StreamEncoder {
 public:
  // With `use_known`, `known` holds the moves of the text in order as a replay of it already
  // resolved them; the encoder then takes them instead of resolving the SAN again, and fails as
  // soon as the text and the moves disagree.
  StreamEncoder(std::string_view pgn, const chess::Position& start, std::string& out,
                std::span<const chess::Move> known, bool use_known)
      : pgn_(pgn), replay_(start), out_(out), known_(known), use_known_(use_known) {}

  std::expected<void, ArchiveError> run() {
    std::size_t i = 0;
    const std::size_t n = pgn_.size();
    while (i < n) {
      char c = pgn_[i];
      if (is_scan_space(c)) {
        ++i;
      } else if (c == '%' || c == ';') {
        const void* lf = std::memchr(pgn_.data() + i, '\n', n - i);
        i = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - pgn_.data()) : n;
      } else if (c == '{') {
        std::size_t close = pgn_.find('}', i + 1);
        i = close == std::string_view::npos ? n : close + 1;
      } else if (c == '[') {
        i = skip_bracket(i + 1);
      } else if (c == '(' || c == ')') {
        if (auto flushed = flush_text(i); !flushed) return flushed;
        if (c == ')') {
          if (replay_.stack.empty())
            return std::unexpected(invalid_request(kUnbalancedBinaryVariation));
          replay_.end_variation();
          out_.push_back(static_cast<char>(kVariationEnd));
        } else {
          if (replay_.stack.size() >= kMaxBinaryNesting) {
            return std::unexpected(invalid_request(kBinaryNestingLimit));
          }
          replay_.start_variation();
          out_.push_back(static_cast<char>(kVariationStart));
        }
        ++i;
        pending_ = i;
      } else {
        std::size_t end = i;
        while (end < n && !ends_scan_token(pgn_[end])) ++end;
        if (end == i) {
          ++i;
          continue;
        }
        if (auto examined = examine_token(i, end); !examined) return examined;
        i = end;
      }
    }
    if (auto flushed = flush_text(n); !flushed) return flushed;
    if (!replay_.stack.empty()) return std::unexpected(invalid_request(kUnbalancedBinaryVariation));
    if (use_known_ && next_known_ != known_.size()) return diverge();
    if (out_.size() > kMaxBinaryStreamBytes) {
      return std::unexpected(invalid_request(kBinaryGameExceedsLimit));
    }
    return {};
  }

 private:
  std::size_t skip_bracket(std::size_t i) const {
    bool in_string = false;
    for (; i < pgn_.size(); ++i) {
      char c = pgn_[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == ']') {
        return i + 1;
      }
    }
    return pgn_.size();
  }

  std::expected<void, ArchiveError> chunk(std::string_view bytes) {
    if (bytes.size() > kMaxBinaryChunkBytes) {
      return std::unexpected(invalid_request(kBinaryGameExceedsLimit));
    }
    put_chunk(out_, bytes);
    return {};
  }

  std::expected<void, ArchiveError> flush_text(std::size_t upto) {
    if (pending_ >= upto) return {};
    std::string_view text = pgn_.substr(pending_, upto - pending_);
    // The decoder refuses text records that are not UTF-8; refuse them here instead.
    if (!json::is_valid_utf8(text)) return std::unexpected(invalid_request(kInvalidBinaryText));
    out_.push_back(static_cast<char>(kText));
    pending_ = upto;
    return chunk(text);
  }

  std::expected<void, ArchiveError> examine_token(std::size_t begin, std::size_t end) {
    std::size_t move_begin = begin;
    if (pgn_[begin] >= '0' && pgn_[begin] <= '9') {
      std::size_t run = begin;
      bool dot = false;
      while (run < end && ((pgn_[run] >= '0' && pgn_[run] <= '9') || pgn_[run] == '.')) {
        dot |= pgn_[run] == '.';
        ++run;
      }
      if (run == end || !dot) return {};
      move_begin = run;
    }
    std::string_view text = pgn_.substr(move_begin, end - move_begin);
    if (!json::is_valid_utf8(text)) return std::unexpected(invalid_request(kInvalidBinaryText));
    std::string_view san_text = text;
    while (!san_text.empty() && (san_text.back() == '!' || san_text.back() == '?')) {
      san_text.remove_suffix(1);
    }
    auto san = chess::parse_san(san_text);
    if (!san || san->total_length() != san_text.size()) return {};
    std::optional<chess::Move> move;
    if (use_known_) {
      if (next_known_ == known_.size() || !names_move(replay_.current, *san, known_[next_known_])) {
        return diverge();
      }
      move = known_[next_known_++];
    } else {
      auto resolved = chess::resolve_san(replay_.current, *san);
      if (!resolved) return {};
      move = *resolved;
    }
    if (++moves_ > kMaxBinaryMoves) return std::unexpected(invalid_request(kBinaryMoveLimit));
    if (auto flushed = flush_text(move_begin); !flushed) return flushed;
    out_.push_back(static_cast<char>(kMove));
    std::uint16_t packed = chess::pack_move(*move, replay_.current.castling_mode());
    out_.push_back(static_cast<char>(packed & 0xFF));
    out_.push_back(static_cast<char>(packed >> 8));
    // The check mark is read off the position after the move, which is played anyway.
    bool as_written = use_known_ && written_in_standard_form(text, *san, *move);
    std::string canonical;
    if (!as_written) {
      canonical = chess::write_san(replay_.current, *move, chess::SanMarks::without_check);
    }
    replay_.play(*move);
    chess::SanSuffix mark = chess::SanSuffix::none;
    if (replay_.current.in_check()) {
      mark = replay_.current.has_legal_moves() ? chess::SanSuffix::check : chess::SanSuffix::mate;
    }
    bool is_canonical;
    if (as_written) {
      is_canonical = san->suffix == mark;
    } else {
      if (mark != chess::SanSuffix::none) {
        canonical.push_back(mark == chess::SanSuffix::check ? '+' : '#');
      }
      is_canonical = text == canonical;
    }
    if (auto written = chunk(is_canonical ? std::string_view() : text); !written) {
      return written;
    }
    pending_ = end;
    return {};
  }

  // Whether `text`, apart from its check mark, is the standard SAN of `move`, which `san` (read
  // from `text`) names: the text is written in the standard order of its parts, and no part is
  // missing or extra. A move whose text names its starting square, which the standard form
  // only does against a rival, is left to the SAN writer. Only for moves a replay of the same
  // text already resolved: a piece move named by its destination alone had no rival there.
  bool written_in_standard_form(std::string_view text, const chess::SanMove& san,
                                chess::Move move) const {
    if (text != chess::write_san_as_read(san)) return false;
    if (san.castling) return true;
    if (san.from_rank) return false;
    if (san.piece == chess::PieceType::pawn) {
      return san.from_file.has_value() == replay_.current.is_capture(move);
    }
    return !san.from_file;
  }

  std::expected<void, ArchiveError> diverge() {
    return std::unexpected(invalid_request(kCannotEncodeMoves));
  }

  std::string_view pgn_;
  Replay replay_;
  std::string& out_;
  std::span<const chess::Move> known_;
  bool use_known_ = false;
  std::size_t next_known_ = 0;
  std::size_t pending_ = 0;
  std::size_t moves_ = 0;
};

// Reads the PLPG stream record by record for `read_moves_blob`.
class StreamDecoder {
 public:
  explicit StreamDecoder(std::string_view stream) : stream_(stream) {}

  std::expected<chess::Position, ArchiveError> header() {
    if (stream_.size() < 5) return std::unexpected(invalid_request(kTruncatedBinaryGame));
    if (stream_.substr(0, 4) != kStreamMagic ||
        static_cast<std::uint8_t>(stream_[4]) != kStreamVersion) {
      return std::unexpected(invalid_request(kUnsupportedBinaryVersion));
    }
    if (stream_.size() == 5) return std::unexpected(invalid_request(kTruncatedBinaryGame));
    auto mode_byte = static_cast<std::uint8_t>(stream_[5]);
    if (mode_byte > 1) return std::unexpected(invalid_request(kInvalidCastlingMode));
    cursor_ = kHeaderBytes;
    auto fen = read_chunk();
    if (!fen) return std::unexpected(fen.error());
    if (!json::is_valid_utf8(*fen)) return std::unexpected(invalid_request(kInvalidBinaryText));
    return start_position(
        *fen, mode_byte == 1 ? chess::CastlingMode::chess960 : chess::CastlingMode::standard);
  }

  bool at_end() const { return cursor_ >= stream_.size(); }
  std::uint8_t next_record() { return static_cast<std::uint8_t>(stream_[cursor_++]); }

  std::expected<std::string_view, ArchiveError> read_chunk() {
    if (stream_.size() - cursor_ < 4) return std::unexpected(invalid_request(kTruncatedBinaryGame));
    std::uint32_t count = 0;
    for (int i = 0; i < 4; ++i) {
      count |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(stream_[cursor_ + i]))
               << (8 * i);
    }
    cursor_ += 4;
    if (count > kMaxBinaryChunkBytes) {
      return std::unexpected(invalid_request(kBinaryGameExceedsLimit));
    }
    if (stream_.size() - cursor_ < count) {
      return std::unexpected(invalid_request(kTruncatedBinaryGame));
    }
    std::string_view bytes = stream_.substr(cursor_, count);
    cursor_ += count;
    return bytes;
  }

  // The packed move of a move record, counted against the move limit.
  std::expected<std::uint16_t, ArchiveError> read_packed() {
    if (++moves_ > kMaxBinaryMoves) return std::unexpected(invalid_request(kBinaryMoveLimit));
    if (stream_.size() - cursor_ < 2) return std::unexpected(invalid_request(kTruncatedBinaryGame));
    auto low = static_cast<std::uint8_t>(stream_[cursor_]);
    auto high = static_cast<std::uint8_t>(stream_[cursor_ + 1]);
    cursor_ += 2;
    return static_cast<std::uint16_t>(low | (high << 8));
  }

 private:
  std::string_view stream_;
  std::size_t cursor_ = 0;
  std::size_t moves_ = 0;
};

}  // namespace

chess::CastlingMode binary_castling_mode(const pgn::TagMap& tags) {
  auto variant = tags.find("Variant");
  if (variant != tags.end() &&
      (variant->second == "Chess960" || variant->second == "Fischerandom" ||
       variant->second == "Fischer Random")) {
    return chess::CastlingMode::chess960;
  }
  return chess::CastlingMode::standard;
}

namespace {

// The stream of `pgn`, taking the moves from `known` when given (see StreamEncoder). Any failure
// of that road, a disagreement or a refusal alike, is settled by resolving the SAN as usual, so
// the result never depends on which road was taken.
std::expected<std::string, ArchiveError> encode_stream(std::string_view pgn,
                                                       const pgn::TagMap& tags,
                                                       const std::vector<chess::Move>* known) {
  // The decoder refuses a rebuilt text over its limit; such a game is refused before storing.
  if (pgn.size() > kMaxDecodedTextBytes) {
    return std::unexpected(invalid_request(kDecodedGameExceedsLimit));
  }
  chess::CastlingMode mode = binary_castling_mode(tags);
  auto fen_tag = tags.find("FEN");
  std::string_view fen = fen_tag == tags.end() ? std::string_view() : fen_tag->second;
  if (!json::is_valid_utf8(fen)) return std::unexpected(invalid_request(kInvalidBinaryText));
  auto start = start_position(fen, mode);
  if (!start) return std::unexpected(start.error());
  std::string stream;
  stream.reserve(kHeaderBytes + 4 + fen.size() + pgn.size());
  stream.append(kStreamMagic);
  stream.push_back(static_cast<char>(kStreamVersion));
  stream.push_back(static_cast<char>(mode == chess::CastlingMode::chess960 ? 1 : 0));
  if (fen.size() > kMaxBinaryChunkBytes) {
    return std::unexpected(invalid_request(kBinaryGameExceedsLimit));
  }
  put_chunk(stream, fen);
  const std::size_t header = stream.size();
  if (known != nullptr) {
    StreamEncoder encoder(pgn, *start, stream, *known, true);
    if (encoder.run()) return stream;
    stream.resize(header);
  }
  StreamEncoder encoder(pgn, *start, stream, {}, false);
  if (auto ran = encoder.run(); !ran) return std::unexpected(ran.error());
  return stream;
}

std::expected<std::string, ArchiveError> blob_of_stream(
    std::expected<std::string, ArchiveError> stream) {
  if (!stream) return std::unexpected(stream.error());
  std::string blob;
  if (!deflate_level_one(*stream, kBlobPrefix, blob)) {
    return std::unexpected(invalid_request(kCannotEncodeMoves));
  }
  return blob;
}

}  // namespace

std::expected<std::string, ArchiveError> encode_move_stream(std::string_view pgn,
                                                            const pgn::TagMap& tags) {
  return encode_stream(pgn, tags, nullptr);
}

std::expected<std::string, ArchiveError> encode_moves_blob(std::string_view pgn,
                                                           const pgn::TagMap& tags) {
  return blob_of_stream(encode_stream(pgn, tags, nullptr));
}

std::expected<std::string, ArchiveError> encode_replayed_moves_blob(std::string_view pgn,
                                                                    const pgn::ParsedGame& parsed) {
  // The builder's moves fit the text when the text is the builder's own, less its opening tags.
  bool builder_text = pgn == parsed.pgn || pgn == strip_opening_tag_pairs(parsed.pgn);
  return blob_of_stream(encode_stream(pgn, parsed.tags, builder_text ? &parsed.played : nullptr));
}

std::expected<std::string, ArchiveError> encode_record_blob(std::string_view json) {
  if (json.size() > kMaxBinaryRecordBytes) {
    return std::unexpected(invalid_request(kRecordExceedsStorage));
  }
  std::string blob;
  if (!deflate_level_one(json, {}, blob)) {
    return std::unexpected(invalid_request(kCannotEncodeRecord));
  }
  return blob;
}

std::expected<std::string, ArchiveError> inflate_moves(std::string_view blob) {
  if (blob.size() < kBlobPrefix.size() || blob.substr(0, kBlobPrefix.size()) != kBlobPrefix) {
    return std::unexpected(invalid_request(kUnsupportedBinaryVersion));
  }
  auto stream = inflate_limited(blob.substr(kBlobPrefix.size()), kMaxBinaryStreamBytes);
  if (!stream) return std::unexpected(invalid_request(kInvalidMoveCompression));
  if (stream->size() > kMaxBinaryStreamBytes) {
    return std::unexpected(invalid_request(kBinaryGameExceedsLimit));
  }
  return std::move(*stream);
}

namespace {

// The one reader of a moves blob: it checks the stream record by record, replays its moves, and
// hands what it finds to `sink`, which keeps what its caller needs (the rebuilt text, or the main
// line). Every sink call returns an error to stop the reading.
template <typename Sink>
std::expected<void, ArchiveError> read_moves_blob(std::string_view blob, Sink& sink) {
  auto stream = inflate_moves(blob);
  if (!stream) return std::unexpected(stream.error());
  StreamDecoder decoder(*stream);
  auto start = decoder.header();
  if (!start) return std::unexpected(start.error());
  Replay replay(*start);
  sink.start(replay.current);
  while (!decoder.at_end()) {
    std::expected<void, ArchiveError> taken;
    switch (decoder.next_record()) {
      case kText: {
        auto chunk = decoder.read_chunk();
        if (!chunk) return std::unexpected(chunk.error());
        taken = sink.text(*chunk);
        break;
      }
      case kMove: {
        auto packed = decoder.read_packed();
        if (!packed) return std::unexpected(packed.error());
        auto move = chess::unpack_move(replay.current, *packed);
        if (!move) return std::unexpected(invalid_request(kIllegalBinaryMove));
        auto chunk = decoder.read_chunk();
        if (!chunk) return std::unexpected(chunk.error());
        taken = sink.move(replay, *move, *chunk);
        replay.play(*move);
        break;
      }
      case kVariationStart:
        if (replay.stack.size() >= kMaxBinaryNesting) {
          return std::unexpected(invalid_request(kBinaryNestingLimit));
        }
        replay.start_variation();
        taken = sink.variation_start();
        break;
      case kVariationEnd:
        if (replay.stack.empty()) {
          return std::unexpected(invalid_request(kUnbalancedBinaryVariation));
        }
        replay.end_variation();
        taken = sink.variation_end();
        break;
      default:
        return std::unexpected(invalid_request(kInvalidBinaryPacket));
    }
    if (!taken) return taken;
  }
  if (!replay.stack.empty()) return std::unexpected(invalid_request(kUnbalancedBinaryVariation));
  return {};
}

// Rebuilds the PGN text: text chunks as written, a move as its own text or, where the stream
// keeps none, as its canonical SAN. Only text that becomes part of the answer is checked as UTF-8.
class TextSink {
 public:
  void start(const chess::Position&) {}
  std::expected<void, ArchiveError> text(std::string_view chunk) {
    if (!json::is_valid_utf8(chunk)) return std::unexpected(invalid_request(kInvalidBinaryText));
    text_.append(chunk);
    return fits();
  }
  std::expected<void, ArchiveError> move(const Replay& replay, chess::Move move,
                                         std::string_view written) {
    if (written.empty()) return add(chess::write_san(replay.current, move));
    return text(written);
  }
  std::expected<void, ArchiveError> variation_start() { return add("("); }
  std::expected<void, ArchiveError> variation_end() { return add(")"); }
  std::string take() { return std::move(text_); }

 private:
  std::expected<void, ArchiveError> add(std::string_view made) {
    text_.append(made);
    return fits();
  }
  std::expected<void, ArchiveError> fits() const {
    if (text_.size() > kMaxDecodedTextBytes) {
      return std::unexpected(invalid_request(kDecodedGameExceedsLimit));
    }
    return {};
  }
  std::string text_;
};

// Shows the main line to a visitor and passes over everything else.
class MainlineSink {
 public:
  explicit MainlineSink(const MainlineVisitor& visit) : visit_(visit) {}
  void start(const chess::Position& position) { visit_(position, std::nullopt); }
  std::expected<void, ArchiveError> text(std::string_view) { return {}; }
  std::expected<void, ArchiveError> move(const Replay& replay, chess::Move move, std::string_view) {
    if (replay.stack.empty()) visit_(replay.current, move);
    return {};
  }
  std::expected<void, ArchiveError> variation_start() { return {}; }
  std::expected<void, ArchiveError> variation_end() { return {}; }

 private:
  const MainlineVisitor& visit_;
};

}  // namespace

std::expected<std::string, ArchiveError> decode_moves_blob(std::string_view blob) {
  TextSink sink;
  if (auto read = read_moves_blob(blob, sink); !read) return std::unexpected(read.error());
  return sink.take();
}

std::expected<std::string, ArchiveError> inflate_record(std::string_view blob) {
  auto json = inflate_limited(blob, kMaxBinaryRecordBytes);
  if (!json) return std::unexpected(invalid_request(kInvalidBinaryRecord));
  if (json->size() > kMaxBinaryRecordBytes) {
    return std::unexpected(invalid_request(kBinaryRecordExceedsLimit));
  }
  return std::move(*json);
}

std::expected<void, ArchiveError> walk_mainline_moves(std::string_view blob,
                                                      const MainlineVisitor& visit) {
  MainlineSink sink(visit);
  return read_moves_blob(blob, sink);
}

std::string opening_tag_line(std::string_view description) {
  std::string line = "[Opening \"";
  for (char c : description) {
    if (c == '\\') {
      line.append("\\\\");
    } else if (c == '"') {
      line.append("\\\"");
    } else {
      line.push_back(c);
    }
  }
  line.append("\"]\n");
  return line;
}

std::expected<GamePayload, ArchiveError> encode_game_payload(const Document& document,
                                                             const pgn::ParsedGame& parsed) {
  Document copy = document;
  auto eco = copy.metadata.find("ECO");
  normalize_opening(copy, eco == copy.metadata.end() ? std::string() : eco->second);
  return encode_normalized_game_payload(std::move(copy), parsed);
}

std::expected<GamePayload, ArchiveError> encode_normalized_game_payload(
    Document copy, const pgn::ParsedGame& parsed) {
  GamePayload payload;
  auto moves = encode_replayed_moves_blob(copy.pgn, parsed);
  if (!moves) return std::unexpected(moves.error());
  payload.moves_blob = std::move(*moves);
  copy.pgn.clear();
  if (copy.record) {
    std::string record_json = json::write_json(*copy.record);
    auto blob = encode_record_blob(record_json);
    if (!blob) return std::unexpected(blob.error());
    payload.record_blob = std::move(*blob);
    if (copy.record->is_object()) copy.record->erase("json");
  }
  payload.document_json = document_text(copy);
  return payload;
}

std::expected<Document, ArchiveError> load_game_document(
    std::string_view stored_text, const PayloadFetch& fetch_payload,
    const EcoDescriptionLookup& lookup_eco_description) {
  auto document = read_stored_document(stored_text);
  if (!document) return std::unexpected(invalid_archive_json(document.error()));
  if (!document->pgn.empty()) return std::move(*document);
  auto row = fetch_payload();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(invalid_request(kMissingBinaryPayload));
  auto text = decode_moves_blob((*row)->moves);
  if (!text) return std::unexpected(text.error());
  document->pgn = std::move(*text);
  if ((*row)->record) {
    auto record_text = inflate_record(*(*row)->record);
    if (!record_text) return std::unexpected(record_text.error());
    // The text is the record alone: every integer in it lies inside the record.
    json::ReadOptions options;
    options.wide_integer_as_double = [](std::string_view) { return true; };
    auto record = json::read_json(*record_text, options);
    if (!record) return std::unexpected(invalid_archive_json(record.error()));
    document->record = std::move(*record);
  }
  auto eco = document->metadata.find("ECO");
  if (eco != document->metadata.end()) {
    auto description = lookup_eco_description(eco->second);
    if (!description) return std::unexpected(description.error());
    if (*description) {
      document->metadata.insert_or_assign("Opening", **description);
      document->pgn.insert(0, opening_tag_line(**description));
    }
  }
  return std::move(*document);
}

}  // namespace pellucor::archive
