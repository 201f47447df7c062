// The one tablebase operation of the service: scan the configured folders afresh, register the
// table files found, and answer either the installation status or the probe of a position and
// of every legal move from it, best move first. Blocking; the caller holds the tablebase permit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chess/position.hpp"
#include "errors/codes.hpp"
#include "tablebases/prober.hpp"

namespace pellucor::tablebases {

// An error pair of the tablebase answers: code and English message.
using TablebaseError = errors::CodedError;

inline constexpr std::string_view kMessageBusy = "Another tablebase request is running";
inline constexpr std::string_view kMessageDisabled =
    "Configure tablebase_directories in Ostrabine first";
inline constexpr std::string_view kMessageIncompleteFen = "Provide a complete standard FEN";
inline constexpr std::string_view kMessageIllegalPosition = "Illegal standard chess position";
inline constexpr std::string_view kMessageUnsupportedPosition =
    "Use at most seven pieces without castling rights";
inline constexpr std::string_view kMessageCastlingUnsupported = "Castling rights are unsupported";
inline constexpr std::string_view kMessageMaterialNotInstalled =
    "Required material is not installed";
inline constexpr std::string_view kMessageCorruptTable =
    "A required table could not be read or is corrupt; check the installation";

inline constexpr std::size_t kMaxScanEntries = 10'000;
inline constexpr std::size_t kMaxFenBytes = 256;

// The scan and, with a FEN, the probe. Without a FEN the value is the status object.
[[nodiscard]] std::expected<nlohmann::json, TablebaseError> query_tablebases(
    const std::vector<std::filesystem::path>& directories, const std::optional<std::string>& fen);

// The probe object of one legal position (category, dtm, dtz, dtzRounded).
[[nodiscard]] std::expected<nlohmann::json, TablebaseError> probe_json(
    TableSet& tables, const chess::Position& position);

[[nodiscard]] TablebaseError tablebase_error(const ProbeFailure& failure);

// Sort key of one move object: order class, then key, both ascending.
[[nodiscard]] std::pair<unsigned, std::int64_t> probe_move_order(const nlohmann::json& move);

// Fields of a FEN text split at Unicode white space.
[[nodiscard]] std::size_t count_fen_fields(std::string_view text);

}  // namespace pellucor::tablebases
