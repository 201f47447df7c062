// Small helpers over the request: path without query, header texts by the printable-ASCII rule.
#include "frame/http.hpp"

#include <boost/beast/http/field.hpp>

namespace pellucor::frame {

// Cuts at the first '?' or '#', so "/a?b#c" gives "/a"; a target of only "?x" leaves an empty
// path, which becomes "/".
std::string_view target_path(std::string_view target) {
  const auto end = target.find_first_of("?#");
  std::string_view path = target.substr(0, end);
  return path.empty() ? std::string_view("/") : path;
}

std::string_view RequestContext::path() const { return target_path(request.target()); }

// Returns the first pair with this name, or an empty view when none matched.
std::string_view RequestContext::path_param(std::string_view name) const {
  for (const auto& [key, value] : path_params) {
    if (key == name) return value;
  }
  return {};
}

// The view points into the request's own field storage, so it lasts only as long as that request
// and field are unchanged.
std::optional<std::string_view> header_text(const Request& request, std::string_view name) {
  const auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  const std::string_view value = found->value();
  for (const unsigned char byte : value) {
    // One byte outside the range refuses the whole value: a 0x7F or any UTF-8 byte above 0x7F
    // yields nullopt, just as a missing header does.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return value;
}

Response json_response(unsigned status, std::string body) {
  Response response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, kJsonMediaType);
  response.body() = std::move(body);
  return response;
}

}  // namespace pellucor::frame
