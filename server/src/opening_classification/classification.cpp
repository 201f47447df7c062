// Opening classification over the ECO position table and reconciliation with a game's tags.
#include "opening_classification/classification.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chess/fen.hpp"
#include "chess/san.hpp"
#include "text/unicode.hpp"

namespace pellucor::opening_classification {

namespace {

// The fewest pieces on the board in any position of the table. Captures never come undone, so
// once a game has fewer pieces no later position can be found and the replay can stop early.
int fewest_table_pieces() {
  static const int fewest = [] {
    int least = 32;
    for (const auto& [key, match] : eco_position_table()) {
      int pieces = 0;
      for (char c : key) {
        if (c == ' ') break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++pieces;
      }
      least = std::min(least, pieces);
    }
    return least;
  }();
  return fewest;
}

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
  hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
  hash *= 0xFF51AFD7ED558CCDull;
  return hash ^ (hash >> 33);
}

// A hash of everything the position key says: the pieces, the side to move, the castling rooks
// (which, with the pieces, decide the castling letters) and the legal en-passant square. Equal
// keys always give equal hashes, so a hash that no table position has rules a position out
// without writing its key, which most positions past the opening need.
std::uint64_t key_hash(const chess::Position& position) {
  std::uint64_t hash = position.side_to_move() == chess::Color::white ? 1 : 2;
  for (chess::Color color : {chess::Color::white, chess::Color::black}) {
    for (int type = chess::index(chess::PieceType::pawn);
         type <= chess::index(chess::PieceType::king); ++type) {
      hash = mix(hash, position.pieces(color, static_cast<chess::PieceType>(type)));
    }
    for (chess::CastlingSide side :
         {chess::CastlingSide::king_side, chess::CastlingSide::queen_side}) {
      hash = mix(hash, position.castling_rook(color, side).value_or(chess::kNoSquare));
    }
  }
  // Only a stored en-passant square can be a legal one; the test skips most of the work.
  chess::Square en_passant = chess::kNoSquare;
  if (position.en_passant_square()) {
    en_passant = position.legal_en_passant_square().value_or(chess::kNoSquare);
  }
  return mix(hash, en_passant);
}

// Everything the position key says, as values: two positions have the same key exactly when
// they have the same signature (the table is only searched this way when each of its keys reads
// back to itself, below).
struct Signature {
  std::array<chess::Bitboard, 12> pieces{};
  std::array<chess::Square, 4> castling_rooks{};
  chess::Square en_passant = chess::kNoSquare;
  chess::Color side = chess::Color::white;
  friend bool operator==(const Signature&, const Signature&) = default;
};

Signature signature(const chess::Position& position) {
  Signature of;
  std::size_t piece = 0;
  std::size_t rook = 0;
  for (chess::Color color : {chess::Color::white, chess::Color::black}) {
    for (int type = chess::index(chess::PieceType::pawn);
         type <= chess::index(chess::PieceType::king); ++type) {
      of.pieces[piece++] = position.pieces(color, static_cast<chess::PieceType>(type));
    }
    for (chess::CastlingSide side :
         {chess::CastlingSide::king_side, chess::CastlingSide::queen_side}) {
      of.castling_rooks[rook++] = position.castling_rook(color, side).value_or(chess::kNoSquare);
    }
  }
  if (position.en_passant_square()) {
    of.en_passant = position.legal_en_passant_square().value_or(chess::kNoSquare);
  }
  of.side = position.side_to_move();
  return of;
}

// A bit per hash value (its low bits) of the table's positions, read back from their keys; small
// enough to stay in cache, with few false hits for a table of some thousand positions. A hit is
// then confirmed against the signatures of the table's positions of that hash, so no key is
// written for a position of a game. Not usable when a key does not read back (never for the
// built-in texts): then every position is looked up by its key.
struct TableHashes {
  static constexpr std::uint64_t kBits = std::uint64_t{1} << 18;
  std::vector<std::uint64_t> words = std::vector<std::uint64_t>(kBits / 64);
  bool usable = true;

  void insert(std::uint64_t hash) {
    hash &= kBits - 1;
    words[hash / 64] |= std::uint64_t{1} << (hash % 64);
  }
  bool may_contain(std::uint64_t hash) const {
    hash &= kBits - 1;
    return (words[hash / 64] >> (hash % 64)) & 1;
  }

  // Pawns never come back to their starting rank, so the pawns still at home only ever become
  // fewer. `reachable[homes]` says whether some table position keeps at home no pawn missing
  // from `homes`; once none does, no later position of the game can be in the table.
  std::vector<bool> reachable = std::vector<bool>(1 << 16);

  // The table's positions by their whole hash.
  std::unordered_multimap<std::uint64_t, std::pair<Signature, const OpeningMatch*>> positions;

  const OpeningMatch* find(std::uint64_t hash, const chess::Position& position) const {
    auto [first, last] = positions.equal_range(hash);
    if (first == last) return nullptr;
    const Signature wanted = signature(position);
    for (auto it = first; it != last; ++it) {
      if (it->second.first == wanted) return it->second.second;
    }
    return nullptr;
  }
};

std::uint32_t pawns_at_home(const chess::Position& position) {
  auto white = (position.pieces(chess::Color::white, chess::PieceType::pawn) >> 8) & 0xFF;
  auto black = (position.pieces(chess::Color::black, chess::PieceType::pawn) >> 48) & 0xFF;
  return static_cast<std::uint32_t>((white << 8) | black);
}

const TableHashes& table_hashes() {
  static const TableHashes table = [] {
    TableHashes built;
    for (const auto& [key, match] : eco_position_table()) {
      auto position = chess::read_fen(key + " 0 1", chess::CastlingMode::standard);
      if (!position || opening_position_key(*position) != key) {
        built.usable = false;
        break;
      }
      const std::uint64_t hash = key_hash(*position);
      built.insert(hash);
      built.positions.emplace(hash, std::pair(signature(*position), &match));
      built.reachable[pawns_at_home(*position)] = true;
    }
    // Spread each mark to every superset of its pawns.
    for (std::uint32_t pawn = 1; pawn < (1u << 16); pawn <<= 1) {
      for (std::uint32_t homes = 0; homes < (1u << 16); ++homes) {
        if ((homes & pawn) && built.reachable[homes ^ pawn]) built.reachable[homes] = true;
      }
    }
    return built;
  }();
  return table;
}

// Plays the moves that `next_move` gives from the standard starting position (it gives nothing
// to stop) and keeps the deepest position found in the table.
template <typename NextMove>
std::optional<OpeningMatch> deepest_match(NextMove&& next_move) {
  chess::Position position;
  const OpeningMatch* deepest = nullptr;
  const EcoPositionTable* table = nullptr;
  const TableHashes* hashes = nullptr;
  int pieces = 32;
  std::string key;
  while (auto move = next_move(static_cast<const chess::Position&>(position))) {
    if (position.is_capture(*move) && --pieces < fewest_table_pieces()) break;
    position.play(*move);
    if (table == nullptr) {
      table = &eco_position_table();
      hashes = &table_hashes();
    }
    if (hashes->usable) {
      if (!hashes->reachable[pawns_at_home(position)]) break;
      const std::uint64_t hash = key_hash(position);
      if (!hashes->may_contain(hash)) continue;
      if (const OpeningMatch* hit = hashes->find(hash, position)) deepest = hit;
      continue;
    }
    opening_position_key(position, key);
    if (auto hit = table->find(key); hit != table->end()) deepest = &hit->second;
  }
  if (deepest == nullptr) return std::nullopt;
  return *deepest;
}

// Every opening name of the table, for telling a name of another code from an unknown one.
const std::unordered_set<std::string_view>& all_opening_names() {
  static const std::unordered_set<std::string_view> names = [] {
    std::unordered_set<std::string_view> all;
    for (const auto& [code, code_names] : eco_name_table()) {
      for (const std::string& name : code_names) all.insert(name);
    }
    return all;
  }();
  return names;
}

}  // namespace

std::optional<OpeningMatch> classify_opening(std::span<const std::string> moves) {
  std::size_t count = std::min(moves.size(), kClassificationPlies);
  std::size_t next = 0;
  return deepest_match([&](const chess::Position& position) -> std::optional<chess::Move> {
    if (next == count) return std::nullopt;
    std::string_view text = moves[next++];
    while (!text.empty() &&
           (text.back() == '+' || text.back() == '#' || text.back() == '!' || text.back() == '?')) {
      text.remove_suffix(1);
    }
    auto san = chess::parse_san(text);
    if (!san || san->total_length() != text.size()) return std::nullopt;
    auto move = chess::resolve_san(position, *san);
    if (!move) return std::nullopt;
    return *move;
  });
}

std::optional<OpeningMatch> classify_opening_moves(std::span<const chess::Move> moves) {
  std::size_t count = std::min(moves.size(), kClassificationPlies);
  std::size_t next = 0;
  return deepest_match([&](const chess::Position&) -> std::optional<chess::Move> {
    if (next == count) return std::nullopt;
    return moves[next++];
  });
}

bool is_absent_tag(std::string_view value) {
  std::string_view trimmed = text::trim_unicode_space(value);
  return trimmed.empty() || trimmed == "-" || trimmed == "?";
}

OpeningLabel reconcile_opening(std::string_view eco_tag, std::string_view opening_tag,
                               const std::optional<OpeningMatch>& classification) {
  std::string eco = text::unicode_upper(text::trim_unicode_space(eco_tag));
  if (is_absent_tag(eco)) {
    if (!classification) {
      return OpeningLabel{"", is_absent_tag(opening_tag) ? "" : std::string(opening_tag)};
    }
    // The classification's own code can never be absent, so this recursion ends at once.
    if (is_absent_tag(classification->eco)) return OpeningLabel{"", std::string(opening_tag)};
    return reconcile_opening(classification->eco, opening_tag, classification);
  }
  const EcoNameTable& names = eco_name_table();
  auto entry = names.find(eco);
  if (entry == names.end()) return OpeningLabel{std::move(eco), std::string(opening_tag)};
  const std::vector<std::string>& listed = entry->second;
  bool present = !is_absent_tag(opening_tag);
  bool own_name = std::find(listed.begin(), listed.end(), opening_tag) != listed.end();
  // Not among this code's names, so any code that lists it is another one.
  bool known_elsewhere = !own_name && all_opening_names().contains(opening_tag);
  if (present && (own_name || !known_elsewhere)) {
    return OpeningLabel{std::move(eco), std::string(opening_tag)};
  }
  if (classification && classification->eco == eco) {
    return OpeningLabel{std::move(eco), classification->name};
  }
  return OpeningLabel{std::move(eco), listed.front()};
}

OpeningLabel label_for_game(const pgn::TagMap& metadata, const pgn::ParsedGame& parsed) {
  auto tag = [&](const std::string& name) -> std::string {
    if (auto found = metadata.find(name); found != metadata.end()) return found->second;
    if (auto found = parsed.tags.find(name); found != parsed.tags.end()) return found->second;
    return {};
  };
  std::string eco_tag = tag("ECO");
  std::string opening_tag = tag("Opening");
  std::string variant = tag("Variant");
  std::optional<OpeningMatch> classification;
  if ((is_absent_tag(eco_tag) || is_absent_tag(opening_tag)) && tag("FEN").empty() &&
      (variant.empty() || variant == "Standard" || variant == "Chess")) {
    // A game from the builder brings its main line already resolved; it was played from the
    // standard starting position when its PGN has no FEN (the document's tags may differ).
    bool resolved = parsed.main_line.size() == parsed.moves.size() && !parsed.tags.contains("FEN");
    classification =
        resolved ? classify_opening_moves(parsed.main_line) : classify_opening(parsed.moves);
  }
  return reconcile_opening(eco_tag, opening_tag, classification);
}

}  // namespace pellucor::opening_classification
