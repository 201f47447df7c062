// Turning archive results into HTTP answers: the status of each `ArchiveError` code, the three
// mappers (a JSON value, a `Game`, a `Run`), the collection list, and the export size guard that
// keeps every exported answer within 16 MiB of compact JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.hpp"
#include "archive/records.hpp"
#include "frame/http.hpp"

namespace pellucor::archive::routes {

inline constexpr std::size_t kMaxExportBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kExportTooLarge =
    "Export exceeds 16 MiB; select a smaller batch or use native SQLite backup";
inline constexpr std::string_view kPreparationFailed = "Archive preparation failed";

// The status of an archive error code: that of the archive family of frame/api_errors.hpp.
[[nodiscard]] std::uint16_t archive_status_for(errors::Code code);

[[nodiscard]] frame::Response archive_error_response(const archive::ArchiveError& error);

// A value answered as compact JSON with its object members in key order.
[[nodiscard]] frame::Response archive_value_response(
    const std::expected<nlohmann::json, archive::ArchiveError>& result);
[[nodiscard]] frame::Response archive_game_response(
    const std::expected<archive::Game, archive::ArchiveError>& result);
[[nodiscard]] frame::Response archive_run_response(
    const std::expected<archive::Run, archive::ArchiveError>& result);
[[nodiscard]] frame::Response archive_collections_response(
    const std::expected<std::vector<archive::Collection>, archive::ArchiveError>& result);

// An already measured compact JSON text (see `export_json_bytes`), answered as it is.
[[nodiscard]] frame::Response archive_text_response(
    const std::expected<std::string, archive::ArchiveError>& result);

// An export's text when it is at most 16,777,216 bytes, else invalid_request with the export
// message.
[[nodiscard]] std::expected<std::string, archive::ArchiveError> measured_export(std::string text);

// measured_export of a value's compact text. The text is what the answer carries, so it is
// written only once. Writing fails only for want of memory, which fails the work around it
// rather than blaming the value.
[[nodiscard]] std::expected<std::string, archive::ArchiveError> export_json_bytes(
    const nlohmann::json& value);

// The same test that keeps the value: the value when its compact text fits.
[[nodiscard]] std::expected<nlohmann::json, archive::ArchiveError> check_export_size(
    nlohmann::json value);

}  // namespace pellucor::archive::routes
