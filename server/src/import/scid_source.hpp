// The sources of a 7z job: the staged PGN files and Scid 4 / Scid 5 databases grouped into an
// ordered list of sources, their game counts, and the open game source of one of them (a PGN
// stream over a staged PGN file, or a Scid set read game by game as PGN text).
//
// A Scid database is three files of one base name: the index (.si4/.si5, one fixed-size entry
// per game), the names (.sn4/.sn5) and the games (.sg4/.sg5). The Scid reader decodes them; this
// module checks them against the import's limits first, so that an oversized or malformed file
// is refused before any name is allocated, and checks every index entry against its files
// before its game record is read.
//
// .si5 entry, 56 bytes, little-endian 32-bit words (word at byte b):
//   0 White id bits 0-27        4 Black id bits 0-27       8 event id bits 0-27
//   12 site id                  16 round id bits 0-30; bit 31: the game is Chess960
//   20 date bits 0-19, White rating bits 20-31             24 Black rating bits 20-31
//   byte 28: bit 0 own start position, bit 3 deleted
//   32 game offset bits 32-46 in bits 0-14, record length in bits 15-31
//   36 game offset bits 0-31    44 ECO bits 0-15, result bits 16-17
// A Chess960 game is never decoded: its castling moves mean something else than in standard
// chess, so it counts as failed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "import/turn.hpp"
#include "pgn/tokenizer.hpp"
#include "platform/fd.hpp"
#include "scid/name_base.hpp"

namespace pellucor::import {

inline constexpr std::string_view kMissingFileExtension = "Missing file extension";
// "Incomplete or mixed Scid file set: {key}. Include matching .si{v}, .sn{v}, .sg{v} files."
inline constexpr std::string_view kIncompleteScidSetPrefix = "Incomplete or mixed Scid file set: ";
inline constexpr std::string_view kScidNamesTooLarge = "Scid names exceed 128 MiB";
inline constexpr std::string_view kTruncatedNameJournal = "Truncated Scid name journal";
inline constexpr std::string_view kInvalidNameJournal = "Invalid Scid name journal";
inline constexpr std::string_view kInvalidNameLength = "Invalid Scid name length";
inline constexpr std::string_view kTooManyNameRecords = "Scid exceeds four million name records";
inline constexpr std::string_view kTruncatedSn4 = "Truncated Scid 4 name table";
inline constexpr std::string_view kInvalidNameCounts = "Invalid Scid name counts";
inline constexpr std::string_view kInconsistentScid4Index =
    "Scid 4 index has an inconsistent game count";
inline constexpr std::string_view kInconsistentScidIndex = "Inconsistent Scid index";
inline constexpr std::string_view kTruncatedScid5Index = "Truncated Scid 5 index";
inline constexpr std::string_view kScidCheckpointOverflow = "Scid checkpoint overflow";
// A read that the file ends before.
inline constexpr std::string_view kFailedToFillWholeBuffer = "failed to fill whole buffer";

inline constexpr std::uint64_t kMaxScidNameFileBytes = 134'217'728;
inline constexpr std::uint64_t kMaxScidNames = 4'000'000;
inline constexpr std::size_t kScidIndexBufferBytes = 8'192;

// Entry key (the sanitised, lower-cased path of a staged 7z entry) → staged file. std::string
// orders by unsigned bytes, which is the order the sources are imported in.
using StagingPlan = std::map<std::string, std::filesystem::path>;

struct StagedPgnFile {
  std::string key;  // the entry key, with its ".pgn"
  std::filesystem::path path;
  friend bool operator==(const StagedPgnFile&, const StagedPgnFile&) = default;
};

struct StagedScidSet {
  std::string key;  // the base key: the entry key without its last dot and extension
  std::filesystem::path index_path;
  std::filesystem::path name_path;
  std::filesystem::path game_path;
  std::uint8_t version = 4;  // 4 or 5
  friend bool operator==(const StagedScidSet&, const StagedScidSet&) = default;
};

using StagedSource = std::variant<StagedPgnFile, StagedScidSet>;

// The key shown in the job's status while the source is imported.
[[nodiscard]] const std::string& staged_source_key(const StagedSource& source);

// The index file read forward through a fixed buffer; skipping moves the position without
// reading what lies between.
class ScidIndexReader {
 public:
  explicit ScidIndexReader(platform::UniqueFd fd);
  ScidIndexReader(ScidIndexReader&&) noexcept = default;
  ScidIndexReader& operator=(ScidIndexReader&&) noexcept = default;

  // Exactly out.size() bytes; a file that ends first is "failed to fill whole buffer".
  [[nodiscard]] std::expected<void, std::string> read_exact(std::span<std::uint8_t> out);
  // Forward by `bytes` (at most the largest signed 64-bit value) from the current position.
  [[nodiscard]] std::expected<void, std::string> skip(std::uint64_t bytes);

 private:
  platform::UniqueFd fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // next unread byte of buffer_
  std::size_t end_ = 0;    // bytes of buffer_ that hold file data
};

// An opened Scid file set; owns its files and closes them when dropped. Move it into each job
// that reads it and back: one holder at a time.
struct ScidSetReader {
  scid::NameBase names;
  ScidIndexReader index;
  platform::UniqueFd game_file;
  std::uint64_t games_left = 0;      // entries not yet read or skipped; only ever decreases
  std::uint64_t game_file_size = 0;  // when the set was opened
  std::uint8_t version = 4;
};

// The game source of one staged source: a PGN stream or a Scid set.
using ImportSource = std::variant<pgn::PgnReader, ScidSetReader>;

// What one index entry gave.
enum class ScidEntryKind : std::uint8_t {
  game,     // `pgn` holds the game's PGN text
  deleted,  // the entry is marked deleted
  failed,   // the entry or its game yields no PGN text (Chess960 games included)
  end,      // no entry left
};
struct ScidNext {
  ScidEntryKind kind = ScidEntryKind::end;
  std::string pgn;
};

// The staged files as sources in key order: each PGN file, and each complete Scid set under its
// base key. A PGN file and a set with the same key are both kept, the PGN file first.
[[nodiscard]] std::expected<std::vector<StagedSource>, std::string> group_scid_file_sets(
    const StagingPlan& plan);

// The games of one source, for the progress total. Waits for the import's turn once (and for a
// PGN file before every game); a Scid set is counted from its index size and header alone.
[[nodiscard]] std::expected<std::uint64_t, std::string> count_source_games(
    const StagedSource& source, const WaitForTurn& turn);

// Opens a staged source for reading; blocking, run it on the blocking pool.
[[nodiscard]] std::expected<ImportSource, std::string> open_import_source(StagedSource source);

[[nodiscard]] std::expected<ScidSetReader, std::string> open_scid_set(
    const std::filesystem::path& index_path, const std::filesystem::path& name_path,
    const std::filesystem::path& game_path, std::uint8_t version);

// The next entry of the set. An error text (the index cannot be read) ends the job; after it
// `games_left` has already gone down by one.
[[nodiscard]] std::expected<ScidNext, std::string> read_next_scid_game(ScidSetReader& reader);

// Passes over up to n entries without reading them; the number passed over.
[[nodiscard]] std::expected<std::uint64_t, std::string> skip_scid_games(ScidSetReader& reader,
                                                                        std::uint64_t n);

}  // namespace pellucor::import
