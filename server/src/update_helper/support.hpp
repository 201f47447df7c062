// Small pieces the helper's modes share: a failure carrying its text, and the string members of
// the JSON objects they read.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pellucor::update_helper {

[[nodiscard]] inline std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The member `name` of `object` when it is a string; nothing when it is missing or not a string.
[[nodiscard]] inline std::optional<std::string> string_member(const nlohmann::json& object,
                                                              const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace pellucor::update_helper
