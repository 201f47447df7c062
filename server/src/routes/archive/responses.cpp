// The archive answers (see responses.hpp).
#include "routes/archive/responses.hpp"

#include <nlohmann/json.hpp>

#include "frame/api_errors.hpp"
#include "json/json.hpp"

namespace pellucor::archive::routes {

// Looks the code up in the archive family of frame::error_status, the same family that
// archive_error_response answers under, so a code's status here matches the status of its error
// answer.
std::uint16_t archive_status_for(errors::Code code) {
  return frame::error_status(frame::ErrorFamily::archive, code);
}

// Each mapper below sends its error branch here, so a failed result is answered the same way
// whatever its success type would have been.
frame::Response archive_error_response(const archive::ArchiveError& error) {
  return frame::api_error_response(frame::ErrorFamily::archive, error);
}

// The error branch is tested first; a success is written with json::write_json, the same compact
// writer that export_json_bytes measures with.
frame::Response archive_value_response(
    const std::expected<nlohmann::json, archive::ArchiveError>& result) {
  if (!result) return archive_error_response(result.error());
  return frame::json_response(200, json::write_json(*result));
}

frame::Response archive_game_response(
    const std::expected<archive::Game, archive::ArchiveError>& result) {
  if (!result) return archive_error_response(result.error());
  // game_text produces the whole body; nothing is added around it.
  return frame::json_response(200, archive::game_text(*result));
}

frame::Response archive_run_response(
    const std::expected<archive::Run, archive::ArchiveError>& result) {
  if (!result) return archive_error_response(result.error());
  // A Run is streamed through a JsonWriter instead of being built as a json value first, and
  // take() hands over the finished text.
  json::JsonWriter out;
  archive::write_run(out, *result);
  return frame::json_response(200, out.take());
}

frame::Response archive_collections_response(
    const std::expected<std::vector<archive::Collection>, archive::ArchiveError>& result) {
  if (!result) return archive_error_response(result.error());
  return frame::json_response(200, archive::collections_text(*result));
}

frame::Response archive_text_response(
    const std::expected<std::string, archive::ArchiveError>& result) {
  // The text is sent unchanged, with no parse or rewrite, so a text measured by measured_export
  // goes out with exactly the size that was checked.
  if (!result) return archive_error_response(result.error());
  return frame::json_response(200, *result);
}

std::expected<std::string, archive::ArchiveError> measured_export(std::string text) {
  // The test is strictly greater: a text of 16,777,216 bytes passes and one of 16,777,217 bytes is
  // refused as invalid_request.
  if (text.size() > kMaxExportBytes) {
    return std::unexpected(
        archive::ArchiveError{archive::kCodeInvalidRequest, std::string(kExportTooLarge)});
  }
  return text;
}

std::expected<std::string, archive::ArchiveError> export_json_bytes(const nlohmann::json& value) {
  return measured_export(json::write_json(value));
}

std::expected<nlohmann::json, archive::ArchiveError> check_export_size(nlohmann::json value) {
  // The text is written only to be measured and is then dropped, so a value that passes is written
  // a second time when it is answered through archive_value_response.
  if (auto text = export_json_bytes(value); !text) return std::unexpected(text.error());
  return value;
}

}  // namespace pellucor::archive::routes
