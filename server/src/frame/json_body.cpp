// JSON request bodies of the routes that share the plain-text body rules.
#include "frame/json_body.hpp"

#include "text/ascii.hpp"

namespace pellucor::frame {

namespace http = boost::beast::http;

bool is_json_content_type(const Request& request) {
  const auto found = request.find(http::field::content_type);
  if (found == request.end()) return false;
  std::string_view media = found->value();
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return text::ascii_lower(media) == kJsonMediaType;
}

Response plain_text_response(unsigned status, std::string body) {
  Response response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, kPlainTextMediaType);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

std::expected<nlohmann::json, Response> read_json_body(const RequestContext& context) {
  if (!is_json_content_type(context.request)) {
    return std::unexpected(plain_text_response(415, std::string(kJsonContentTypeText)));
  }
  auto value = json::read_json(context.request.body());
  if (!value) {
    // A member given twice is well-formed JSON of a shape no record takes, like a member of
    // another name: the record's refusal, not a malformed body.
    if (value.error().repeated_member) return std::unexpected(body_shape_error(value.error()));
    return std::unexpected(plain_text_response(400, value.error().message));
  }
  return std::move(*value);
}

Response body_shape_error(const json::JsonError& error) {
  return plain_text_response(422, std::string(kDeserializePrefix) + error.message);
}

}  // namespace pellucor::frame
