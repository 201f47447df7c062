// The JSON body rules of the engine registry's and engine downloads' routes: 415 without the
// JSON content type, 400 for a body that is not JSON, 422 for JSON of another shape than the
// handler's record (with a plain-text reason).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "frame/http.hpp"
#include "json/json.hpp"

namespace pellucor::registry {

inline constexpr std::string_view kJsonContentTypeText =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kDeserializePrefix =
    "Failed to deserialize the JSON body into the target type: ";

[[nodiscard]] frame::Response plain_text_response(unsigned status, std::string body);
// The body as a generic value, or the 415/400 answer.
[[nodiscard]] std::expected<nlohmann::json, frame::Response> read_json_body(
    const frame::RequestContext& context);
// The 422 answer for a body of the wrong shape.
[[nodiscard]] frame::Response body_shape_error(const json::JsonError& error);

}  // namespace pellucor::registry
