// The route table: exact, case-sensitive paths with `{name}` segments that match one segment.
// A known path asked with another method answers a plain-text 405 (the guard turns it into
// JSON); a path no route knows goes to the fallback.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/app_state.hpp"
#include "frame/http.hpp"

namespace pellucor::frame {

using Handler = std::function<boost::asio::awaitable<Response>(const AppState&, RequestContext&)>;

struct Route {
  http::verb method;
  std::string pattern;
  Handler handler;
};
using RouteList = std::vector<Route>;

// A handler of a module's routes: it sees only the handles its module uses, which the module
// makes once from the router state when its routes are built.
template <typename Handles>
using ModuleHandler = boost::asio::awaitable<Response> (*)(const Handles&, RequestContext&);

// `handler` on `handles`. The route keeps the handles for as long as the router lives, so a
// request may hold them by reference.
template <typename Handles>
[[nodiscard]] Handler bind_handles(std::shared_ptr<const Handles> handles,
                                   ModuleHandler<Handles> handler) {
  return [handles = std::move(handles), handler](const AppState&, RequestContext& context) {
    return handler(*handles, context);
  };
}

class Router {
 public:
  void add(http::verb method, std::string_view pattern, Handler handler);
  void merge(RouteList routes);
  void set_fallback(Handler handler) { fallback_ = std::move(handler); }

  // Finds the handler for the request (filling its path parameters) and runs it.
  [[nodiscard]] boost::asio::awaitable<Response> dispatch(const AppState& state,
                                                          RequestContext& context) const;

 private:
  struct Entry {
    http::verb method;
    Handler handler;
  };
  struct PatternRoute {
    std::vector<std::string> segments;  // "{name}" matches any one segment
    std::vector<Entry> entries;
  };
  // Plain paths are looked up directly; patterns with parameters are scanned in order.
  std::unordered_map<std::string, std::vector<Entry>> exact_;
  std::vector<PatternRoute> patterns_;
  Handler fallback_;
};

// The body ceiling every route carries for its handler's body readers.
inline constexpr std::uint64_t kRouteBodyCeiling = 16 * 1024 * 1024;

// The plain-text 405 answer of a known path asked with another method.
[[nodiscard]] Response method_not_allowed_response();

}  // namespace pellucor::frame
