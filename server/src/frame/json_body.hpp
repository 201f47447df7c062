// The JSON body rules that the routes of the engine registry, the engine downloads and the
// backups share: 415 without the JSON content type, 400 for a body that is not JSON, 422 for JSON
// of another shape than the handler's record (with a plain-text reason).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "frame/http.hpp"
#include "json/json.hpp"

namespace pellucor::frame {

inline constexpr std::string_view kJsonContentTypeText =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kDeserializePrefix =
    "Failed to deserialize the JSON body into the target type: ";

// Whether the request's media type (parameters and trailing blanks aside, any letter case) is
// application/json.
[[nodiscard]] bool is_json_content_type(const Request& request);
[[nodiscard]] Response plain_text_response(unsigned status, std::string body);
// The body as a generic value, or the 415/400 answer (422 for a member given twice).
[[nodiscard]] std::expected<nlohmann::json, Response> read_json_body(const RequestContext& context);
// The 422 answer for a body of the wrong shape.
[[nodiscard]] Response body_shape_error(const json::JsonError& error);

}  // namespace pellucor::frame
