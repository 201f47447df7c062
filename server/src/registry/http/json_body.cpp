// JSON request bodies of the registry and download routes.
#include "registry/http/json_body.hpp"

namespace pellucor::registry {

namespace http = boost::beast::http;

namespace {

// Only the media type before any ';' counts, with trailing spaces and tabs dropped and ASCII
// letters lowercased, so "Application/JSON ; charset=utf-8" becomes "application/json" and
// matches; a request without the header gives false.
bool has_json_content_type(const frame::Request& request) {
  const auto found = request.find(http::field::content_type);
  if (found == request.end()) return false;
  std::string media(found->value().substr(0, found->value().find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  for (char& c : media) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return media == "application/json";
}

}  // namespace

frame::Response plain_text_response(unsigned status, std::string body) {
  // Beast encodes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  frame::Response response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  // Sets Content-Length from the body just moved in, so the body must be in place before this
  // call.
  response.prepare_payload();
  return response;
}

std::expected<nlohmann::json, frame::Response> read_json_body(
    const frame::RequestContext& context) {
  // The content type is checked before the body is parsed, so valid JSON sent under another type
  // still gets 415, never 400.
  if (!has_json_content_type(context.request)) {
    return std::unexpected(plain_text_response(415, std::string(kJsonContentTypeText)));
  }
  auto value = json::read_json(context.request.body());
  if (!value) return std::unexpected(plain_text_response(400, value.error().message));
  return std::move(*value);
}

frame::Response body_shape_error(const json::JsonError& error) {
  return plain_text_response(422, std::string(kDeserializePrefix) + error.message);
}

}  // namespace pellucor::registry
