// Reading the service's event lines ({"event": ..., "fields": {...}}, one per line) back in
// tests.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::test {

struct EventLine {
  std::string event;
  nlohmann::json fields;
  std::string raw;  // the line as written, without its line feed
};

// Every line of `output` that is a JSON object with a string "event" and an object "fields";
// other lines are skipped.
[[nodiscard]] std::vector<EventLine> parse_event_lines(std::string_view output);

// The first event named `name`, if any.
[[nodiscard]] std::optional<EventLine> find_event(std::string_view output, std::string_view name);

// The names of the events, in order.
[[nodiscard]] std::vector<std::string> event_names(std::string_view output);

}  // namespace pellucor::test
