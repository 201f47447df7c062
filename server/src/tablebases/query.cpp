// Scan of the table folders, the position checks and the ordered probe answer.
#include "tablebases/query.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "chess/bitboard.hpp"
#include "chess/fen.hpp"
#include "chess/san.hpp"
#include "chess/uci.hpp"
#include "platform/descriptors.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace pellucor::tablebases {

namespace {

using nlohmann::json;

constexpr std::string_view kValidationText =
    "Registered filenames and sizes only; file contents are checked when probed. Successor "
    "tables may also be required.";
constexpr std::string_view kSource = "ostrabine";
constexpr std::string_view kCacheNone = "none";

// Indexed by the integer value of `Outcome`, so the words must stay in that enum's order, from
// loss at 0 to win at 6; `probe_move_order` matches these same spellings.
constexpr std::array<std::string_view, 7> kOutcomeWords{
    "loss", "maybe-loss", "blessed-loss", "draw", "cursed-win", "maybe-win", "win"};

TablebaseError error(errors::Code code, std::string_view message) {
  return TablebaseError{code, std::string(message)};
}

// `materials` maps a file stem to the extensions registered for it; being a `std::map`, the status
// lists stems in sorted order. `rejected` counts refused entries, `unavailable` counts folders
// that could not be opened.
struct ScanResult {
  TableSet tables;
  std::map<std::string, std::vector<std::string>> materials;
  std::int32_t rejected = 0;
  std::int32_t unavailable = 0;
};

// Directory handle closed on every path.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Only names ending in ".rtbw" or ".rtbz" with a non-empty stem are considered; "KQvK.rtbw" gives
// stem "KQvK" and extension "rtbw", while ".rtbw" is skipped because its dot is at 0. Other names
// are ignored without being counted.
void examine_entry(const std::filesystem::path& directory, const std::string& name,
                   ScanResult& scan) {
  if (name.empty() || name == "..") return;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return;
  const std::string extension = name.substr(dot + 1);
  if (extension != "rtbw" && extension != "rtbz") return;
  const std::filesystem::path path = directory / name;
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when it points at a regular
  // table file.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    ++scan.rejected;
    return;
  }
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    ++scan.rejected;
    return;
  }
  // A refusal by `add` (bad table name or size) counts as rejected, and the name is then left out
  // of `materials`.
  if (!scan.tables.add(path, static_cast<std::uint64_t>(st.st_size))) {
    ++scan.rejected;
    return;
  }
  scan.materials[name.substr(0, dot)].push_back(extension);
}

ScanResult scan_directories(const std::vector<std::filesystem::path>& directories) {
  ScanResult scan;
  // Counted across all folders together. Once the limit is passed, each remaining folder stops at
  // its first entry and adds one more rejection.
  std::size_t entries = 0;
  for (const auto& directory : directories) {
    std::unique_ptr<DIR, DirCloser> listing(platform::open_directory(directory.c_str()));
    if (!listing) {
      ++scan.unavailable;
      continue;
    }
    for (;;) {
      // readdir returns null both at the end of the listing and on failure; only a reset errno
      // tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        // A failing listing cannot go on past the entry it could not read.
        if (errno != 0) ++scan.rejected;
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;  // not entries of the folder itself
      if (++entries > kMaxScanEntries) {
        ++scan.rejected;
        break;
      }
      examine_entry(directory, name, scan);
    }
  }
  return scan;
}

json status_object(const ScanResult& scan) {
  json materials = json::object();
  for (const auto& [stem, extensions] : scan.materials) materials[stem] = extensions;
  // "configured" is always true here, because an empty folder list returns before the scan.
  return json{{"cache", kCacheNone},
              {"configured", true},
              {"materials", std::move(materials)},
              {"rejectedFiles", scan.rejected},
              {"unavailableDirectories", scan.unavailable},
              {"validation", kValidationText}};
}

bool is_mate(const chess::Position& position) {
  return position.in_check() && !position.has_legal_moves();
}

json probe_object(std::string_view category, int dtz, bool rounded) {
  return json{{"category", category}, {"dtm", nullptr}, {"dtz", dtz}, {"dtzRounded", rounded}};
}

}  // namespace

// A field is counted at each change from space to non-space, so leading, trailing and repeated
// spaces add nothing; "a  b " gives 2.
std::size_t count_fen_fields(std::string_view text) {
  std::size_t fields = 0;
  bool in_field = false;
  // The looser UTF-8 reading of the probe's `fen`: an overlong space still separates fields.
  for (std::string_view rest = text; !rest.empty();) {
    const text::Utf8Sequence sequence = text::next_structural_utf8_sequence(rest);
    const bool space = text::is_unicode_space(sequence.code_point);
    if (!space && !in_field) ++fields;
    in_field = !space;
    rest.remove_prefix(sequence.length);
  }
  return fields;
}

// Too many pieces is reported as a missing table with the generic message. Only a missing table
// names its material, through `failure.text()`.
TablebaseError tablebase_error(const ProbeFailure& failure) {
  switch (failure.kind) {
    case ProbeFailure::Kind::castling_rights:
      return error(errors::kUnsupportedPosition, kMessageCastlingUnsupported);
    case ProbeFailure::Kind::too_many_pieces:
      return error(errors::kMissingTable, kMessageMaterialNotInstalled);
    case ProbeFailure::Kind::missing_table:
      return error(errors::kMissingTable, failure.text());
    case ProbeFailure::Kind::corrupt_table:
      break;
  }
  return error(errors::kCorruptTable, kMessageCorruptTable);
}

std::expected<json, TablebaseError> probe_json(TableSet& tables, const chess::Position& position) {
  // A mated side to move is answered as a loss with dtz -1, without any probe.
  if (is_mate(position)) return probe_object("loss", -1, false);
  auto outcome = tables.probe_wdl(position);
  if (!outcome) return std::unexpected(tablebase_error(outcome.error()));
  auto dtz = tables.probe_dtz(position);
  if (!dtz) return std::unexpected(tablebase_error(dtz.error()));
  // When some legal move mates, the answer becomes an unrounded win at dtz 1, whatever category
  // the WDL probe gave.
  if (dtz->value == 1) {
    for (const chess::Move move : position.legal_moves()) {
      if (is_mate(position.after(move))) return probe_object("win", 1, false);
    }
  }
  return probe_object(kOutcomeWords[static_cast<int>(*outcome)], dtz->value, dtz->rounded);
}

// Each move object describes the position after the move, from the opponent's side. A child "loss"
// is therefore class 0 and sorts first. Unknown, missing or non-string categories, "win" among
// them, fall to class 6. Within classes 0 to 3, a smaller |dtz| sorts earlier; in classes 4 to 6 a
// larger one does. For example, child dtz -3 before -7, and child dtz 9 before 5.
std::pair<unsigned, std::int64_t> probe_move_order(const json& move) {
  static const std::map<std::string, unsigned, std::less<>> kClasses{
      {"loss", 0}, {"maybe-loss", 1}, {"blessed-loss", 2},
      {"draw", 3}, {"cursed-win", 4}, {"maybe-win", 5}};
  unsigned order_class = 6;
  if (const auto c = move.find("category"); c != move.end() && c->is_string()) {
    if (const auto found = kClasses.find(c->get_ref<const std::string&>());
        found != kClasses.end()) {
      order_class = found->second;
    }
  }
  std::int64_t d = 0;
  if (const auto v = move.find("dtz"); v != move.end() && v->is_number_integer()) {
    const std::int64_t dtz = v->is_number_unsigned()
                                 ? static_cast<std::int64_t>(v->get<std::uint64_t>())
                                 : v->get<std::int64_t>();
    d = dtz < 0 ? -dtz : dtz;
  }
  return {order_class, order_class <= 3 ? d : -d};
}

std::expected<json, TablebaseError> query_tablebases(
    const std::vector<std::filesystem::path>& directories, const std::optional<std::string>& fen) {
  if (directories.empty()) return std::unexpected(error(errors::kDisabled, kMessageDisabled));
  ScanResult scan = scan_directories(directories);
  json status = status_object(scan);
  if (!fen) return status;

  // The size and the six-field count are checked before the FEN parser runs at all.
  if (fen->size() > kMaxFenBytes || count_fen_fields(*fen) != 6) {
    return std::unexpected(error(errors::kInvalidPosition, kMessageIncompleteFen));
  }
  auto position = chess::read_fen(*fen, chess::CastlingMode::standard);
  if (!position) return std::unexpected(error(errors::kInvalidPosition, kMessageIllegalPosition));
  // Positions with eight or more pieces, or with castling rights, are refused here, before any
  // table is opened.
  if (chess::popcount(position->occupied()) >= 8 || has_castling_rights(*position)) {
    return std::unexpected(error(errors::kUnsupportedPosition, kMessageUnsupportedPosition));
  }
  auto root = probe_json(scan.tables, *position);
  if (!root) return root;

  std::vector<json> moves;
  for (const chess::Move move : position->legal_moves()) {
    const chess::Position child = position->after(move);
    auto entry = probe_json(scan.tables, child);
    if (!entry) return entry;
    (*entry)["uci"] = chess::write_uci(move, chess::CastlingMode::standard);
    (*entry)["san"] = chess::write_san(*position, move, chess::SanMarks::with_check);
    (*entry)["zeroing"] = child.halfmove_clock() == 0;
    moves.push_back(std::move(*entry));
  }
  // A table rewritten while this call read it may have answered from two versions of itself.
  if (auto same = scan.tables.check_unchanged(); !same) {
    return std::unexpected(tablebase_error(same.error()));
  }
  // A stable sort keeps the `legal_moves` order among moves with equal keys.
  std::stable_sort(moves.begin(), moves.end(), [](const json& a, const json& b) {
    return probe_move_order(a) < probe_move_order(b);
  });
  json answer = std::move(*root);
  answer["moves"] = std::move(moves);
  answer["source"] = kSource;
  answer["coverage"] = std::move(status);
  return answer;
}

}  // namespace pellucor::tablebases
