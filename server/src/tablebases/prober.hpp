// Our Syzygy prober: a set of registered table files (checked by name and size only, opened
// when a probe first needs them) and the WDL and DTZ probes of a position, with captures and
// en passant resolved by a small search on top of the stored values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "chess/position.hpp"
#include "tablebases/material.hpp"
#include "tablebases/table_file.hpp"

namespace pellucor::tablebases {

// Five-valued result of a table, from the side to move's point of view.
enum class Wdl : int { loss = -2, blessed_loss = -1, draw = 0, cursed_win = 1, win = 2 };

// Seven-valued result: the five values plus the two the 50-move rule leaves undecided.
enum class Outcome : int {
  loss = 0,
  maybe_loss = 1,
  blessed_loss = 2,
  draw = 3,
  cursed_win = 4,
  maybe_win = 5,
  win = 6,
};

// Signed distance to the next zeroing move in plies; `rounded` when the table stores it in
// moves, so the true value may be one ply off.
struct Dtz {
  int value = 0;
  bool rounded = false;
};

struct ProbeFailure {
  enum class Kind { castling_rights, too_many_pieces, missing_table, corrupt_table };
  Kind kind = Kind::corrupt_table;
  Metric metric = Metric::wdl;
  std::string material;  // the table's material, such as "KRvKP"
  std::string detail;    // what was wrong with a damaged table (for logs and tests)
  // "required dtz table not found: KRvKP" for a missing table; a short text otherwise.
  [[nodiscard]] std::string text() const;
};

enum class RegisterRefusal { not_a_table_name, wrong_size };

// Whether either side may still castle; tables hold no position where one can.
[[nodiscard]] bool has_castling_rights(const chess::Position& position);

// The name and size rule of table files: "<material>.rtbw" or ".rtbz", at most seven pieces,
// size 16 more than a multiple of 64.
[[nodiscard]] bool table_size_allowed(std::uint64_t size);

class TableSet {
 public:
  TableSet();
  TableSet(TableSet&&) noexcept;
  TableSet& operator=(TableSet&&) noexcept;
  TableSet(const TableSet&) = delete;
  TableSet& operator=(const TableSet&) = delete;
  ~TableSet();

  // Registers a file by name and the size the caller read; contents are not looked at. A
  // material already registered under this metric keeps its first file.
  [[nodiscard]] std::expected<void, RegisterRefusal> add(const std::filesystem::path& path,
                                                         std::uint64_t size);
  // Pieces of the largest registered material; 0 when nothing is registered.
  [[nodiscard]] int largest() const { return largest_; }

  [[nodiscard]] std::expected<Wdl, ProbeFailure> probe_wdl_five(const chess::Position& position);
  [[nodiscard]] std::expected<Outcome, ProbeFailure> probe_wdl(const chess::Position& position);
  [[nodiscard]] std::expected<Dtz, ProbeFailure> probe_dtz(const chess::Position& position);

  // Whether every table opened so far is still the file it was when opened. Probes read a file
  // as it is at the moment of each read, so one rewritten in place under a run of probes may
  // have given values from two versions: a table found changed is a corrupt table for the
  // probes that read it, one whose file is gone a missing table. One stat per opened table.
  [[nodiscard]] std::expected<void, ProbeFailure> check_unchanged() const;

 private:
  struct Entry;
  struct TableRead;
  [[nodiscard]] std::expected<void, ProbeFailure> check_probeable(
      const chess::Position& position) const;
  [[nodiscard]] std::expected<TableRead, ProbeFailure> read_table(const chess::Position& position,
                                                                  Metric metric, int wdl);
  // The WDL value inside the window (alpha, beta); outside it only a bound on the side of the
  // window it fell (fail-soft alpha-beta), which is all a parent needs to reject the move.
  [[nodiscard]] std::expected<int, ProbeFailure> search(const chess::Position& position, int alpha,
                                                        int beta, bool with_pawn_moves,
                                                        bool& best_move_zeroes);
  [[nodiscard]] std::expected<Dtz, ProbeFailure> dtz(const chess::Position& position);

  // A position's material key, as it is or with colours exchanged, to its entry: the flat
  // table every probe searches (open addressing, linear probing, key 0 = empty; a material
  // always has kings, so no real key is 0).
  struct Slot {
    std::uint64_t key = 0;
    Entry* entry = nullptr;
    // The entry's tables once opened, by metric, so a probe goes from the slot straight to them.
    std::array<const TableFile*, 2> tables{};
    bool mirror = false;
  };
  [[nodiscard]] const Slot* find_slot(std::uint64_t key) const;
  void index_entry(std::uint64_t key, Entry* entry, bool mirror);

  std::unordered_map<std::uint64_t, std::unique_ptr<Entry>> entries_;
  std::vector<Slot> slots_;
  int largest_ = 0;
};

}  // namespace pellucor::tablebases
