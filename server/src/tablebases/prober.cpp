// Probing: finding the table of a position's material (with colours exchanged when the
// position is the mirror of the stored material), turning the position into table squares,
// and the searches that resolve captures, en passant and zeroing moves on top of the tables.
#include "tablebases/prober.hpp"

#include <algorithm>
#include <utility>

#include "chess/bitboard.hpp"

namespace pellucor::tablebases {

namespace {

constexpr std::string_view kWdlExtension = ".rtbw";
constexpr std::string_view kDtzExtension = ".rtbz";

int sign(int v) { return (v > 0) - (v < 0); }

// The distance of a position whose best move zeroes the clock at once.
int dtz_before_zeroing(int wdl) {
  switch (wdl) {
    case 2:
      return 1;
    case 1:
      return 101;
    case -1:
      return -101;
    case -2:
      return -1;
    default:
      return 0;
  }
}

// Whether the side to move attacks an enemy piece or has an en-passant square: otherwise it
// has no capture, and most nodes of a probe's capture search skip the move generator.
bool may_capture(const chess::Position& position) {
  using chess::PieceType;
  if (position.en_passant_square()) return true;
  const chess::Color us = position.side_to_move();
  const chess::Bitboard occupied = position.occupied();
  chess::Bitboard attacked = chess::king_attacks(position.king_square(us));
  for (chess::Bitboard b = position.pieces(us, PieceType::pawn); b != 0;) {
    attacked |= chess::pawn_attacks(us, chess::pop_lowest(b));
  }
  for (chess::Bitboard b = position.pieces(us, PieceType::knight); b != 0;) {
    attacked |= chess::knight_attacks(chess::pop_lowest(b));
  }
  const chess::Bitboard queens = position.pieces(us, PieceType::queen);
  for (chess::Bitboard b = position.pieces(us, PieceType::bishop) | queens; b != 0;) {
    attacked |= chess::bishop_attacks(chess::pop_lowest(b), occupied);
  }
  for (chess::Bitboard b = position.pieces(us, PieceType::rook) | queens; b != 0;) {
    attacked |= chess::rook_attacks(chess::pop_lowest(b), occupied);
  }
  return (attacked & position.pieces(~us)) != 0;
}

}  // namespace

bool has_castling_rights(const chess::Position& position) {
  // A castling right always has its rook on its own back rank (a rook that leaves it or is
  // taken there loses the right): most endgames are settled by this one test.
  if ((position.pieces(chess::PieceType::rook) & (chess::kRank1 | chess::kRank8)) == 0) {
    return false;
  }
  for (auto color : {chess::Color::white, chess::Color::black}) {
    for (auto side : {chess::CastlingSide::king_side, chess::CastlingSide::queen_side}) {
      if (position.castling_rook(color, side)) return true;
    }
  }
  return false;
}

std::string ProbeFailure::text() const {
  switch (kind) {
    case Kind::castling_rights:
      return "castling rights are not supported";
    case Kind::too_many_pieces:
      return "more pieces than the largest installed table";
    case Kind::missing_table:
      return std::string("required ") + (metric == Metric::wdl ? "wdl" : "dtz") +
             " table not found: " + material;
    case Kind::corrupt_table:
      return std::string("corrupt ") + (metric == Metric::wdl ? "wdl" : "dtz") + " table " +
             material + ": " + detail;
  }
  return {};
}

bool table_size_allowed(std::uint64_t size) { return size % 64 == 16; }

struct TableSet::Entry {
  Material material;  // as the file name gives it
  std::array<std::filesystem::path, 2> paths;
  std::array<bool, 2> registered{};
  std::array<std::unique_ptr<TableFile>, 2> tables;
  std::array<std::optional<TableFault>, 2> faults;
};

// A stored value, or the note that a DTZ table holds only the other side to move.
struct TableSet::TableRead {
  int value = 0;
  bool other_side = false;
  std::uint8_t dtz_flags = 0;
};

TableSet::TableSet() = default;
TableSet::~TableSet() = default;
TableSet::TableSet(TableSet&&) noexcept = default;
TableSet& TableSet::operator=(TableSet&&) noexcept = default;

std::expected<void, RegisterRefusal> TableSet::add(const std::filesystem::path& path,
                                                   std::uint64_t size) {
  const std::string name = path.filename().string();
  Metric metric = Metric::wdl;
  std::string_view stem;
  if (name.ends_with(kWdlExtension)) {
    stem = std::string_view(name).substr(0, name.size() - kWdlExtension.size());
  } else if (name.ends_with(kDtzExtension)) {
    metric = Metric::dtz;
    stem = std::string_view(name).substr(0, name.size() - kDtzExtension.size());
  } else {
    return std::unexpected(RegisterRefusal::not_a_table_name);
  }
  const auto material = parse_material_name(stem);
  if (!material) return std::unexpected(RegisterRefusal::not_a_table_name);
  if (!table_size_allowed(size)) return std::unexpected(RegisterRefusal::wrong_size);
  const std::uint64_t key = material->key();
  auto& slot = entries_[key];
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->material = *material;
    // A material registered as it is wins over another one seen with colours exchanged.
    index_entry(key, slot.get(), false);
    const std::uint64_t mirrored = mirrored_key(key);
    if (mirrored != key) {
      const Slot* existing = find_slot(mirrored);
      if (existing == nullptr || existing->mirror) index_entry(mirrored, slot.get(), true);
    }
  }
  const int m = static_cast<int>(metric);
  if (!slot->registered[m]) {
    slot->registered[m] = true;
    slot->paths[m] = path;
  }
  largest_ = std::max(largest_, material->total());
  return {};
}

namespace {

std::size_t slot_of(std::uint64_t key, std::size_t capacity) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
}

}  // namespace

const TableSet::Slot* TableSet::find_slot(std::uint64_t key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(key, slots_.size());; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.key == key) return &slot;
    if (slot.key == 0) return nullptr;
  }
}

void TableSet::index_entry(std::uint64_t key, Entry* entry, bool mirror) {
  // At most half full, so every search meets an empty slot.
  std::size_t used = 0;
  for (const Slot& slot : slots_) used += slot.key != 0 ? 1 : 0;
  if (2 * (used + 1) > slots_.size()) {
    std::vector<Slot> old =
        std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(64, 2 * slots_.size())));
    for (const Slot& slot : old) {
      if (slot.key != 0) index_entry(slot.key, slot.entry, slot.mirror);
    }
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(key, slots_.size());; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.key == 0 || slot.key == key) {
      slot = Slot{key, entry, {entry->tables[0].get(), entry->tables[1].get()}, mirror};
      return;
    }
  }
}

std::expected<void, ProbeFailure> TableSet::check_probeable(const chess::Position& position) const {
  if (has_castling_rights(position)) {
    return std::unexpected(ProbeFailure{ProbeFailure::Kind::castling_rights, {}, {}, {}});
  }
  if (chess::popcount(position.occupied()) > largest_) {
    return std::unexpected(ProbeFailure{ProbeFailure::Kind::too_many_pieces, {}, {}, {}});
  }
  return {};
}

std::expected<TableSet::TableRead, ProbeFailure> TableSet::read_table(
    const chess::Position& position, Metric metric, int wdl) {
  const int m = static_cast<int>(metric);
  const Slot* found = find_slot(material_key_of(position));
  if (found == nullptr) {
    return std::unexpected(ProbeFailure{
        ProbeFailure::Kind::missing_table, metric, material_of(position).canonical_name(), {}});
  }
  Entry* const entry = found->entry;
  bool mirror = found->mirror;
  const TableFile* opened_table = found->tables[m];
  if (opened_table == nullptr) {
    if (!entry->registered[m]) {
      return std::unexpected(ProbeFailure{
          ProbeFailure::Kind::missing_table, metric, material_of(position).canonical_name(), {}});
    }
    if (entry->faults[m]) {
      return std::unexpected(ProbeFailure{ProbeFailure::Kind::corrupt_table, metric,
                                          entry->material.name(), entry->faults[m]->detail});
    }
    auto opened = TableFile::open(entry->paths[m], metric, entry->material);
    if (!opened) {
      entry->faults[m] = opened.error();
      return std::unexpected(ProbeFailure{ProbeFailure::Kind::corrupt_table, metric,
                                          entry->material.name(), opened.error().detail});
    }
    entry->tables[m] = std::move(*opened);
    opened_table = entry->tables[m].get();
    for (Slot& slot : slots_) {
      if (slot.entry == entry) slot.tables[m] = opened_table;
    }
  }
  const TableFile& table = *opened_table;
  const bool black_to_move = position.side_to_move() == chess::Color::black;
  // Symmetric materials are stored with the side to move as the first colour.
  if (table.symmetric()) mirror = black_to_move;
  const int side = (black_to_move ? 1 : 0) ^ (mirror ? 1 : 0);
  const int flip = mirror ? 56 : 0;

  // By piece code (colour bit 8 | type); every element is written, codes 0, 7, 8 and 15 (no
  // piece) as empty.
  std::array<chess::Bitboard, 16> remaining;
  remaining[0] = remaining[7] = remaining[8] = remaining[15] = 0;
  const chess::Bitboard first_colour =
      position.pieces(mirror ? chess::Color::black : chess::Color::white);
  const chess::Bitboard second_colour =
      position.pieces(mirror ? chess::Color::white : chess::Color::black);
  for (int type = 1; type <= 6; ++type) {
    const chess::Bitboard of_type = position.pieces(static_cast<chess::PieceType>(type));
    remaining[type] = first_colour & of_type;
    remaining[8 + type] = second_colour & of_type;
  }
  auto corrupt = [&](std::string detail) {
    return ProbeFailure{ProbeFailure::Kind::corrupt_table, metric, entry->material.name(),
                        std::move(detail)};
  };
  std::array<int, kMaxTablePieces> squares{};
  int file = 0;
  int first = 0;
  if (table.has_pawns()) {
    const std::uint8_t lead = table.lead_pawn_piece();
    chess::Bitboard pawns = remaining[lead];
    remaining[lead] = 0;
    while (pawns != 0) squares[first++] = chess::pop_lowest(pawns) ^ flip;
    if (first != table.lead_pawn_count()) return std::unexpected(corrupt("pawn count"));
    // The leading pawn is the one nearest the a- or h-file, then nearest its own back rank.
    auto slot = [](int sq) {
      const int f = sq & 7;
      return std::min(f, 7 - f) * 6 + (sq >> 3) - 1;
    };
    for (int i = 1; i < first; ++i) {
      if (slot(squares[0]) > slot(squares[i])) std::swap(squares[0], squares[i]);
    }
    file = std::min(squares[0] & 7, 7 - (squares[0] & 7));
  }
  if (metric == Metric::dtz && table.dtz_side(file) != side &&
      !(table.symmetric() && !table.has_pawns())) {
    return TableRead{0, true, 0};
  }
  const int read_side = metric == Metric::dtz ? 0 : side;
  const Encoding& enc = table.encoding(file, read_side);
  for (int i = first; i < enc.piece_count; ++i) {
    auto& bb = remaining[enc.pieces[i]];
    if (bb == 0) return std::unexpected(corrupt("piece list"));
    squares[i] = chess::pop_lowest(bb) ^ flip;
  }
  auto value = table.read(file, read_side, squares, wdl);
  if (!value) return std::unexpected(corrupt(value.error().detail));
  return TableRead{*value, false, metric == Metric::dtz ? table.dtz_flags(file) : std::uint8_t{0}};
}

// The WDL value with every capture (and, when asked, every pawn move) searched, since the
// tables store "don't care" values where such a move is best and know nothing of en passant.
// Captures are searched with a narrowing window: once a move reaches `beta` the position is
// refuted for the parent, and the remaining captures and the table read are skipped.
std::expected<int, ProbeFailure> TableSet::search(const chess::Position& position, int alpha,
                                                  int beta, bool with_pawn_moves,
                                                  bool& best_move_zeroes) {
  best_move_zeroes = false;
  if (chess::popcount(position.occupied()) == 2) return 0;
  int best = -2;
  bool all_searched = false;
  // Only nodes with a move to search build a move list (filling one costs more than the rest
  // of a node without captures).
  if (with_pawn_moves || may_capture(position)) {
    chess::MoveList moves;
    if (with_pawn_moves) {
      position.legal_moves(moves);
    } else {
      position.legal_captures(moves);
    }
    std::size_t searched = 0;
    for (const chess::Move move : moves) {
      if (!position.is_capture(move) &&
          !(with_pawn_moves && position.moved_piece(move) == chess::PieceType::pawn)) {
        continue;
      }
      ++searched;
      bool ignored = false;
      auto child = search(position.after(move), -beta, -alpha, false, ignored);
      if (!child) return child;
      const int value = -*child;
      if (value > best) {
        best = value;
        if (value >= beta) {
          best_move_zeroes = true;
          return value;
        }
        alpha = std::max(alpha, value);
      }
    }
    // When every legal move was searched the stored value is not needed (and may be wrong,
    // for instance with en passant as the only move).
    all_searched = searched > 0 &&
                   (with_pawn_moves ? searched == moves.size() : !position.has_legal_quiet_moves());
  }
  int value = best;
  if (!all_searched) {
    auto stored = read_table(position, Metric::wdl, 0);
    if (!stored) return std::unexpected(stored.error());
    value = stored->value;
  }
  if (best >= value) {
    best_move_zeroes = best > 0 || all_searched;
    return best;
  }
  return value;
}

std::expected<Dtz, ProbeFailure> TableSet::dtz(const chess::Position& position) {
  bool zeroes = false;
  auto wdl = search(position, -2, 2, true, zeroes);
  if (!wdl) return std::unexpected(wdl.error());
  if (*wdl == 0) return Dtz{0, false};
  if (zeroes) return Dtz{dtz_before_zeroing(*wdl), false};

  auto stored = read_table(position, Metric::dtz, *wdl);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->other_side) {
    // Wins and losses may be stored in plies; otherwise, and always for the outcomes the
    // 50-move rule spoils, in moves, which leaves the ply count one off at worst.
    const bool plies = (*wdl == 2 && (stored->dtz_flags & kFlagWinPlies)) ||
                       (*wdl == -2 && (stored->dtz_flags & kFlagLossPlies));
    int value = plies ? stored->value : stored->value * 2;
    value += 1;
    if (*wdl == 1 || *wdl == -1) value += 100;
    return Dtz{sign(*wdl) * value, !plies};
  }

  // The table holds the other side to move: take the best reply one ply down.
  int best = 0xFFFF;
  bool best_rounded = false;
  for (const chess::Move move : position.legal_moves()) {
    const bool zeroing =
        position.is_capture(move) || position.moved_piece(move) == chess::PieceType::pawn;
    const chess::Position child = position.after(move);
    int value = 0;
    bool rounded = false;
    if (zeroing) {
      bool ignored = false;
      auto child_wdl = search(child, -2, 2, false, ignored);
      if (!child_wdl) return std::unexpected(child_wdl.error());
      value = -dtz_before_zeroing(*child_wdl);
    } else {
      auto child_dtz = dtz(child);
      if (!child_dtz) return child_dtz;
      value = -child_dtz->value;
      rounded = child_dtz->rounded;
    }
    if (value == 1 && child.in_check() && !child.has_legal_moves()) {
      best = 1;
      best_rounded = false;
    }
    if (!zeroing) value += sign(value);
    if (value < best && sign(value) == sign(*wdl)) {
      best = value;
      best_rounded = rounded;
    }
  }
  if (best == 0xFFFF) return Dtz{-1, false};
  return Dtz{best, best_rounded};
}

std::expected<void, ProbeFailure> TableSet::check_unchanged() const {
  for (const auto& [key, entry] : entries_) {
    for (int m = 0; m < 2; ++m) {
      if (!entry->tables[m]) continue;
      const auto metric = static_cast<Metric>(m);
      switch (entry->tables[m]->change_since_open(entry->paths[m])) {
        case FileChange::none:
          break;
        case FileChange::changed:
          return std::unexpected(ProbeFailure{ProbeFailure::Kind::corrupt_table, metric,
                                              entry->material.name(),
                                              "table file changed while in use"});
        case FileChange::vanished:
          return std::unexpected(
              ProbeFailure{ProbeFailure::Kind::missing_table, metric, entry->material.name(), {}});
      }
    }
  }
  return {};
}

std::expected<Wdl, ProbeFailure> TableSet::probe_wdl_five(const chess::Position& position) {
  if (auto ok = check_probeable(position); !ok) return std::unexpected(ok.error());
  bool ignored = false;
  auto value = search(position, -2, 2, false, ignored);
  if (!value) return std::unexpected(value.error());
  return static_cast<Wdl>(*value);
}

std::expected<Dtz, ProbeFailure> TableSet::probe_dtz(const chess::Position& position) {
  if (auto ok = check_probeable(position); !ok) return std::unexpected(ok.error());
  return dtz(position);
}

// The seven-valued result. With the half-move clock at 0 it is the table's own result. Later
// in the 50-move count a win or loss whose distance to zeroing d (in plies) takes the count
// past 100 is spoiled: clock + d > 100 makes it a cursed win or blessed loss. A DTZ stored in
// moves may be one ply off either way, so when clock + d - 1 <= 100 < clock + d + 1 the answer
// cannot be told and is a maybe-win or maybe-loss.
std::expected<Outcome, ProbeFailure> TableSet::probe_wdl(const chess::Position& position) {
  auto five = probe_wdl_five(position);
  if (!five) return std::unexpected(five.error());
  switch (*five) {
    case Wdl::draw:
      return Outcome::draw;
    case Wdl::cursed_win:
      return Outcome::cursed_win;
    case Wdl::blessed_loss:
      return Outcome::blessed_loss;
    case Wdl::win:
    case Wdl::loss:
      break;
  }
  const bool win = *five == Wdl::win;
  const int clock = static_cast<int>(position.halfmove_clock());
  if (clock == 0) return win ? Outcome::win : Outcome::loss;
  auto distance = dtz(position);
  if (!distance) return std::unexpected(distance.error());
  const int d = std::abs(distance->value);
  const int slack = distance->rounded ? 1 : 0;
  if (clock + d - slack > 100) return win ? Outcome::cursed_win : Outcome::blessed_loss;
  if (clock + d + slack > 100) return win ? Outcome::maybe_win : Outcome::maybe_loss;
  return win ? Outcome::win : Outcome::loss;
}

}  // namespace pellucor::tablebases
