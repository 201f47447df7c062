// Route lookup: a hash map for plain paths, an ordered scan for paths with parameters.
#include "frame/router.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

namespace pellucor::frame {

namespace {

// Splits at every '/' and keeps empty pieces, so "/a/{id}" gives "", "a", "{id}" and "/a/" gives
// "", "a", "": a trailing slash adds a segment, and a pattern then no longer has the same count.
std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    segments.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// "{}" also counts, and binds under an empty name.
bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

Response method_not_allowed_response() {
  Response response{http::status::method_not_allowed, 11};
  response.set(http::field::content_type, kPlainTextMediaType);
  return response;
}

// A pattern without parameters is stored under its full text in `exact_`; patterns with identical
// segments share one `PatternRoute`, so each method adds one entry to it.
void Router::add(http::verb method, std::string_view pattern, Handler handler) {
  auto segments = split_segments(pattern);
  bool has_parameter = false;
  for (const auto& segment : segments) has_parameter = has_parameter || is_parameter(segment);
  if (!has_parameter) {
    exact_[std::string(pattern)].push_back(Entry{method, std::move(handler)});
    return;
  }
  for (auto& route : patterns_) {
    if (route.segments == segments) {
      route.entries.push_back(Entry{method, std::move(handler)});
      return;
    }
  }
  patterns_.push_back(PatternRoute{std::move(segments), {Entry{method, std::move(handler)}}});
}

void Router::merge(RouteList routes) {
  for (auto& route : routes) add(route.method, route.pattern, std::move(route.handler));
}

boost::asio::awaitable<Response> Router::dispatch(const AppState& state,
                                                  RequestContext& context) const {
  const std::string_view path = context.path();
  const std::vector<Entry>* entries = nullptr;
  // Exact paths are tried first, so a plain route wins over any pattern that would also match.
  if (auto found = exact_.find(std::string(path)); found != exact_.end()) {
    entries = &found->second;
  } else {
    const auto segments = split_segments(path);
    // Patterns are scanned in the order they were added, and the first whose segments all match
    // wins.
    for (const auto& route : patterns_) {
      if (route.segments.size() != segments.size()) continue;
      std::vector<std::pair<std::string, std::string>> params;
      bool matches = true;
      for (std::size_t i = 0; i < segments.size() && matches; ++i) {
        const auto& expected = route.segments[i];
        if (is_parameter(expected)) {
          // An empty request segment never binds a parameter, so "/x//y" cannot match "/x/{id}/y".
          matches = !segments[i].empty();
          params.emplace_back(expected.substr(1, expected.size() - 2), segments[i]);
        } else {
          matches = expected == segments[i];
        }
      }
      if (matches) {
        // Parameters are stored only for the matched pattern; an exact match leaves `path_params`
        // as it was.
        context.path_params = std::move(params);
        entries = &route.entries;
        break;
      }
    }
  }
  if (entries == nullptr) co_return co_await fallback_(state, context);
  for (const auto& entry : *entries) {
    // With two entries of the same method, only the first added ever runs.
    if (entry.method == context.request.method()) co_return co_await entry.handler(state, context);
  }
  // Reached only when the path matched but none of its entries has the request's method.
  co_return method_not_allowed_response();
}

}  // namespace pellucor::frame
