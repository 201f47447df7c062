// Reading event lines back from captured standard output.
#include "support/events.hpp"

namespace pellucor::test {

// Splits the output on newlines, where the last line may lack one. A line is kept only if it
// parses as a JSON object with a string "event" and an object "fields". Parsing without exceptions
// turns other lines, such as plain log text, into non-objects that are skipped. Each kept line's
// raw text is stored alongside.
std::vector<EventLine> parse_event_lines(std::string_view output) {
  std::vector<EventLine> events;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) continue;
    const auto event = value.find("event");
    const auto fields = value.find("fields");
    if (event == value.end() || !event->is_string() || fields == value.end() ||
        !fields->is_object()) {
      continue;
    }
    events.push_back({event->get<std::string>(), *fields, std::string(line)});
  }
  return events;
}

// Returns the first event of that name in output order, or nullopt if none matches.
std::optional<EventLine> find_event(std::string_view output, std::string_view name) {
  for (auto& event : parse_event_lines(output)) {
    if (event.event == name) return std::move(event);
  }
  return std::nullopt;
}

std::vector<std::string> event_names(std::string_view output) {
  std::vector<std::string> names;
  for (const auto& event : parse_event_lines(output)) names.push_back(event.event);
  return names;
}

}  // namespace pellucor::test
