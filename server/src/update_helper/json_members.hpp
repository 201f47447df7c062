// The members of the JSON objects the helper reads (its request, the release manifest, the
// package's description) that it takes only when they have the expected type.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pellucor::update_helper {

// The member `name` of `object` when it is a string; nothing when it is missing or not a string.
[[nodiscard]] inline std::optional<std::string> string_member(const nlohmann::json& object,
                                                              std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace pellucor::update_helper
