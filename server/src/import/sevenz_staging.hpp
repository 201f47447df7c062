// Unpacking a 7z source into its job's staging folder. The archive is opened, every entry is
// checked against the import's limits (count, names, duplicates by key, links and special files,
// declared sizes) and the chess files are chosen before a single byte is decoded; then the
// archive is decoded once, in block order, and each chosen entry is written to a file whose
// name the service makes: "entry-" + the entry's position (at least four digits) + "." + its
// lower-cased extension. An entry's own name never becomes part of a path.
//
// Entry key: the sanitised entry name, lower-cased with the full Unicode mapping. Keys identify
// entries in the duplicate check, the staging plan and the extraction cache.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/observer.hpp"
#include "import/scid_source.hpp"
#include "import/turn.hpp"

namespace pellucor::import {

inline constexpr std::uint64_t k7zSizeLimit = 68'719'476'736;  // 64 GiB
inline constexpr std::size_t k7zMaxEntries = 1000;
inline constexpr std::size_t k7zMaxNameBytes = 4096;
inline constexpr std::uint64_t k7zScidNameFileLimit = 134'217'728;  // 128 MiB
inline constexpr std::size_t k7zChunk = 65'536;
// Room left free beside the staged copies, for the archive database, reports and the system.
inline constexpr std::uint64_t k7zDiskReserve = 64ull << 20;

inline constexpr std::string_view k7zInputTooLarge = "7z input exceeds 64 GiB";
inline constexpr std::string_view k7zTooManyEntries = "7z archive exceeds 1000 entries";
inline constexpr std::string_view k7zUnsafePath = "Unsafe path in 7z archive";
inline constexpr std::string_view k7zDuplicatePaths = "Duplicate paths in 7z archive";
inline constexpr std::string_view k7zLinksNotSupported =
    "Links and special files are not supported in 7z imports";
inline constexpr std::string_view k7zExpandedOverflow = "7z expanded size overflow";
inline constexpr std::string_view k7zExpandedTooLarge = "7z expanded data exceeds 64 GiB";
inline constexpr std::string_view k7zScidNamesTooLarge = "Scid name file exceeds 128 MiB";
inline constexpr std::string_view k7zNothingToImport =
    "7z contains no PGN or supported Scid 4/5 database";
inline constexpr std::string_view k7zNoDiskSpace =
    "Not enough free disk space to unpack 7z; source retained";
inline constexpr std::string_view k7zCouldNotOpen =
    "Could not open 7z (encrypted or unsupported archives must be extracted first): ";
inline constexpr std::string_view k7zWalkFailed = "7z extraction/integrity check failed: ";
inline constexpr std::string_view k7zExpandsBeyond = "7z expands beyond its declared size or limit";
inline constexpr std::string_view k7zTruncatedEntry = "Truncated 7z entry";

// The entry name with `\` made `/` and trailing slashes removed, or "Unsafe path in 7z archive"
// (empty, over 4096 bytes, absolute, a `:`, a control character, a `.` or `..` component).
[[nodiscard]] std::expected<std::string, std::string> sanitize_7z_entry_path(std::string_view name);
// The sanitised name lower-cased: the entry's key.
[[nodiscard]] std::expected<std::string, std::string> entry_key_of(std::string_view name);
// The extension of a key's last component when it is one the import reads ("pgn", "si4", "sn4",
// "sg4", "si5", "sn5", "sg5"); a component whose only dot leads it has none.
[[nodiscard]] std::optional<std::string> chosen_extension(std::string_view key);
// The text after the last dot of the key's last component, if any (also for other extensions).
[[nodiscard]] std::optional<std::string> key_extension(std::string_view key);
// "entry-0012.si4".
[[nodiscard]] std::string staged_file_name(std::uint64_t position, std::string_view extension);

// SHA-256 of the file as 64 lower-case hex digits; `turn` is asked before every 64 KiB read.
[[nodiscard]] std::expected<std::string, std::string> hash_7z_source(
    const std::filesystem::path& path, const WaitForTurn& turn);

// Clears and re-creates the staging folder, checks and plans the archive, checks the free disk
// space, then decodes the archive and writes every chosen entry (complete and flushed). Answers
// the grouped sources of what was staged. `observer` hears of each staged entry.
[[nodiscard]] std::expected<std::vector<StagedSource>, std::string> extract_7z_source(
    const std::filesystem::path& source, const std::filesystem::path& job_dir,
    const WaitForTurn& turn, const ImportObserver& observer = {});

}  // namespace pellucor::import
