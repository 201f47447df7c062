// The JSON error body, written by hand in its declared member order (code, then message).
#include "frame/errors.hpp"

#include "json/json.hpp"

namespace pellucor::frame {

std::string api_error_body(errors::Code code, std::string_view message) {
  const std::string_view code_name = errors::name(code);
  std::string body;
  body.reserve(24 + code_name.size() + message.size());
  body += R"({"code":)";
  json::append_json_string(body, code_name);
  body += R"(,"message":)";
  json::append_json_string(body, message);
  body += '}';
  return body;
}

Response api_error_response(std::uint16_t status, errors::Code code, std::string_view message) {
  return json_response(status, api_error_body(code, message));
}

}  // namespace pellucor::frame
