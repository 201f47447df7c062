// The error value of operations whose callers only pass a failure on or show it: one sentence.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/codes.hpp"

namespace pellucor::errors {

// What every refusal says that comes because the service is stopping, whichever part refuses:
// the request guard, a configuration edit, an update the service stopped waiting for.
inline constexpr std::string_view kServiceStopping = "Ostrabine is stopping";

// `return fail("...")` from a function that returns std::expected<T, std::string>.
inline std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// `return fail(code, "...")` from a function whose error is a `CodedError`.
inline std::unexpected<CodedError> fail(Code code, std::string_view message) {
  return std::unexpected(CodedError{code, std::string(message)});
}

}  // namespace pellucor::errors
