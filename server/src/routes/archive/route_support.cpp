// Extraction helpers of the archive routes (see route_support.hpp).
#include "routes/archive/route_support.hpp"

#include <boost/beast/http/field.hpp>

namespace pellucor::archive::routes {

frame::Response refusal_response(const Refusal& refusal) {
  // The status comes straight from refusal.status, and 11 is HTTP version 1.1; the body is the
  // refusal text as plain text.
  frame::Response response{static_cast<frame::http::status>(refusal.status), 11};
  response.set(frame::http::field::content_type, frame::kPlainTextMediaType);
  response.body() = refusal.text;
  return response;
}

std::optional<std::string_view> content_type(const frame::Request& request) {
  return frame::header_text(request, "content-type");
}

std::expected<std::string, Refusal> path_text(const frame::RequestContext& context,
                                              std::string_view name) {
  // A failed decode becomes a 400 that names the parameter behind kPathPrefix, so the client can
  // see which segment was bad.
  auto decoded = decode_path_segment(context.path_param(name));
  if (!decoded) {
    return std::unexpected(Refusal{400, std::string(kPathPrefix) + ": path parameter `" +
                                            std::string(name) +
                                            "` is not valid UTF-8 once percent-decoded"});
  }
  // Moving the decoded string out avoids a copy of the parameter.
  return std::move(*decoded);
}

}  // namespace pellucor::archive::routes
