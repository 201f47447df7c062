// How an engine operation failed: a kind, set where the failure is made, for the caller to
// decide on, beside the plain English message that only the client reads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pellucor::engine {

enum class FailureKind {
  // The request cannot be run as asked (an identity, position, limit or option value); the
  // engine has not heard of it.
  refused,
  // The engine has a search running or being cancelled.
  busy,
  // The engine process could not be started.
  not_started,
  // The engine stopped taking commands, answering in time or writing output: it exited, its
  // input or output failed, a line broke its limit, or an answer did not come in time.
  unusable,
  // The engine answered against the protocol (its options, its best move).
  misbehaved,
};

struct EngineError {
  FailureKind kind;
  std::string message;

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

template <typename T>
using EngineResult = std::expected<T, EngineError>;

[[nodiscard]] inline std::unexpected<EngineError> engine_error(FailureKind kind,
                                                               std::string_view message) {
  return std::unexpected(EngineError{kind, std::string(message)});
}

// A request that cannot be run as asked.
[[nodiscard]] inline std::unexpected<EngineError> refused(std::string_view message) {
  return engine_error(FailureKind::refused, message);
}
// The engine stopped answering, or its output ended.
[[nodiscard]] inline std::unexpected<EngineError> unusable(std::string_view message) {
  return engine_error(FailureKind::unusable, message);
}
// The engine broke the protocol or the server's budget.
[[nodiscard]] inline std::unexpected<EngineError> misbehaved(std::string_view message) {
  return engine_error(FailureKind::misbehaved, message);
}

}  // namespace pellucor::engine
