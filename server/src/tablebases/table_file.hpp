// One Syzygy table file (WDL .rtbw or DTZ .rtbz) mapped read-only: its header is read and every
// field checked against the file's size when it is opened, and `read` decodes the stored value
// of one position given as the squares of its pieces. Nothing here reads outside the mapping:
// a damaged file gives `TableFault`, never a crash; so does a file cut or rewritten while it is
// mapped, once `install_table_fault_handler` has run.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tablebases/material.hpp"

namespace pellucor::tablebases {

enum class Metric { wdl, dtz };

// Flags of a DTZ table's pairs header: wins, or losses, stored in plies instead of moves.
inline constexpr std::uint8_t kFlagWinPlies = 4;
inline constexpr std::uint8_t kFlagLossPlies = 8;

// The file could not be opened, mapped or decoded.
struct TableFault {
  std::string detail;
};

// Makes a bus error on a table mapping (a read past the end of a file that was cut, or of a page
// the file no longer backs, after it was mapped) mark that table damaged instead of ending the
// process; faults anywhere else go on to the handler that was there before. Process-wide and
// idempotent: the service's process settings make it at the start of the process. Without it
// such a fault ends the process.
void install_table_fault_handler();

// What became of a mapped file since it was opened, judged by its path.
enum class FileChange {
  none,
  changed,  // another file there, or the same one with another size or change time
  vanished,
};

// A read-only memory mapping of a whole file, unmapped on destruction.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] static std::expected<MappedFile, TableFault> open(
      const std::filesystem::path& path);
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // One stat of `path`, the file this mapping was opened from.
  [[nodiscard]] FileChange change_since_open(const std::filesystem::path& path) const;

 private:
  // Identity and version of the file when it was mapped.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
  };

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  Identity identity_;
};

// The compressed value stream of one (file of the leading pawn, side to move) part of a table.
struct PairsData {
  bool single_value = false;
  std::uint8_t flags = 0;
  std::uint16_t constant = 0;
  int block_bits = 0;
  int index_bits = 0;
  std::uint64_t index_count = 0;
  std::uint64_t block_count = 0;       // entries of the size table
  std::uint64_t real_block_count = 0;  // blocks of data
  int min_len = 0;
  int max_len = 0;
  std::uint32_t symbol_count = 0;
  std::size_t offsets_at = 0;
  std::size_t patterns_at = 0;
  std::size_t index_at = 0;
  std::size_t sizes_at = 0;
  std::size_t data_at = 0;
  // Leaves under a symbol, minus one; released once the short form below is made.
  std::vector<std::uint32_t> symbol_length;
  // The same in one byte each when every length fits (as in every real table): a quarter of
  // the cache lines for the decoder's hottest lookups. Empty when some length does not fit.
  std::vector<std::uint8_t> short_symbol_length;
  // Beside the short lengths, each symbol in one word for the walk down to a leaf: left part
  // (or a leaf's value) in bits 0-11, right part in bits 12-23 (0xFFF for a leaf), and the
  // length of the left part in bits 24-31.
  std::vector<std::uint32_t> short_nodes;
  // When the short form cannot be made, the symbol table's bytes as checked at open: the walk
  // down to a leaf relies on the checks (parts in range, no cycle), which the file's bytes may
  // no longer meet if the file is rewritten under its mapping.
  std::vector<std::uint8_t> wide_patterns;
  // Left-aligned first code of each length, by length - min_len, plus a trailing 0 that stops
  // the search for a code's length without a separate bound check.
  std::array<std::uint64_t, 33> base{};
  std::array<std::uint32_t, 32> first_symbol{};  // the symbol of each length's first code
  // By the next kSkipBits bits of a code stream: the run of whole codes those bits hold, as
  // (bits << 12) | leaves, so the decoder passes several symbols in one step; 0 when not even
  // the first code is complete (or valid) within those bits. Ten bits (2 KB a part) measured
  // best: eight pass fewer symbols a step, twelve lose more to cache misses than they save.
  static constexpr int kSkipBits = 10;
  std::vector<std::uint16_t> skip;
};

// How the pieces of one table part turn into an index.
struct Encoding {
  int piece_count = 0;
  std::array<std::uint8_t, kMaxTablePieces> pieces{};  // colour bit 8 | piece type
  std::array<std::uint8_t, kMaxTablePieces> norm{};    // group sizes, at the group's first piece
  std::array<std::uint64_t, kMaxTablePieces> factor{};
  std::uint64_t size = 0;
};

// The DTZ value maps of one file part: four maps, by outcome.
struct DtzMaps {
  std::array<std::size_t, 4> at{};
  std::array<std::uint32_t, 4> count{};
};

class TableFile {
 public:
  // Maps the file and reads its header. `material` is the table's own material (first side =
  // colour 0 of the table).
  [[nodiscard]] static std::expected<std::unique_ptr<TableFile>, TableFault> open(
      const std::filesystem::path& path, Metric metric, const Material& material);
  // Same, over bytes the caller keeps alive (tests and the fuzz target).
  [[nodiscard]] static std::expected<std::unique_ptr<TableFile>, TableFault> parse(
      std::span<const std::uint8_t> bytes, Metric metric, const Material& material);

  [[nodiscard]] Metric metric() const { return metric_; }
  [[nodiscard]] bool has_pawns() const { return has_pawns_; }
  [[nodiscard]] bool split() const { return split_; }
  [[nodiscard]] bool symmetric() const { return symmetric_; }
  [[nodiscard]] int lead_pawn_count() const { return lead_pawns_; }
  // Piece code (colour bit 8 | type) of the leading pawns.
  [[nodiscard]] std::uint8_t lead_pawn_piece() const { return encodings_[0][0].pieces[0]; }
  [[nodiscard]] const Encoding& encoding(int file, int side) const {
    return encodings_[file][side];
  }
  // DTZ tables store one side to move per file part: 0 for white, 1 for black.
  [[nodiscard]] int dtz_side(int file) const { return pairs_[file][0].flags & 1; }
  [[nodiscard]] std::uint8_t dtz_flags(int file) const { return pairs_[file][0].flags; }

  // The stored value at `squares` (ordered like `encoding(file, side).pieces`, already
  // mirrored into table orientation). For DTZ tables `wdl` (-2..2) picks the value map.
  [[nodiscard]] std::expected<int, TableFault> read(int file, int side,
                                                    std::array<int, kMaxTablePieces> squares,
                                                    int wdl) const;

  // Whether the file at `path` (the one this table was opened from) is still the one read: a
  // table whose reads met a page the file no longer backs counts as changed. Always `none` for
  // a table parsed from the caller's bytes.
  [[nodiscard]] FileChange change_since_open(const std::filesystem::path& path) const;

 private:
  TableFile() = default;
  [[nodiscard]] std::expected<void, TableFault> parse_header(const Material& material);
  [[nodiscard]] std::expected<std::uint64_t, TableFault> index_of(
      int file, int side, std::array<int, kMaxTablePieces>& squares) const;
  [[nodiscard]] std::expected<int, TableFault> decompress(const PairsData& pairs,
                                                          std::uint64_t index) const;

  MappedFile mapping_;
  std::span<const std::uint8_t> bytes_;
  // Set by the fault handler on the reading thread when a read met a page the file no longer
  // backs (the page reads as zeros from then on). It never clears: every later read answers a
  // fault, since what it reads may be the zeros.
  mutable std::atomic<bool> damaged_{false};
  Metric metric_ = Metric::wdl;
  bool has_pawns_ = false;
  bool split_ = false;
  bool symmetric_ = false;
  int files_ = 1;
  int lead_pawns_ = 0;
  int enc_type_ = 0;  // pawnless: 0 = three unique leading pieces, 2 = the two kings
  std::array<std::array<Encoding, 2>, 4> encodings_{};
  std::array<std::array<PairsData, 2>, 4> pairs_{};
  std::array<DtzMaps, 4> maps_{};
  bool wide_maps_ = false;
};

}  // namespace pellucor::tablebases
