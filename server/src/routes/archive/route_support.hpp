// What every archive route handler shares: the plain-text refusal answers of extraction, the
// request's media type and its decoded path parameters.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "frame/http.hpp"
#include "routes/archive/request_bodies.hpp"

namespace pellucor::archive::routes {

// A refusal of extraction as its plain-text answer (the guard rewrites the 400s).
[[nodiscard]] frame::Response refusal_response(const Refusal& refusal);

// The request's Content-Type text, nullopt when absent or not printable.
[[nodiscard]] std::optional<std::string_view> content_type(const frame::Request& request);

// The named path parameter, percent-decoded; a 400 refusal when it is not UTF-8 once decoded.
[[nodiscard]] std::expected<std::string, Refusal> path_text(const frame::RequestContext& context,
                                                            std::string_view name);

}  // namespace pellucor::archive::routes
