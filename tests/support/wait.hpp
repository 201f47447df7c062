// Waiting in tests for a state that another thread or process reaches in its own time: asked
// again and again until it holds, bounded by a deadline that only ends a failing wait. A passing
// test never waits a deadline out, so the deadlines are long enough for a heavily loaded machine.
#pragma once

#include <chrono>
#include <functional>

namespace pellucor::test {

// How long a test waits for a process or a thread to answer or to reach a state.
inline constexpr std::chrono::milliseconds kWaitDeadline = std::chrono::seconds(60);
// How long a test waits for a service to start: `init`, the archive's creation (a few hundred
// synchronous writes on a disk that other work shares) and the first `listening` line.
inline constexpr std::chrono::milliseconds kStartDeadline = std::chrono::seconds(120);
// The pause between two questions of a wait.
inline constexpr std::chrono::milliseconds kPollInterval{20};

// Asks `done` until it answers true or `deadline` has passed, pausing `poll` in between; whether
// it answered true. It is asked once more after the deadline, so a state reached during the last
// pause still counts.
[[nodiscard]] bool wait_until(const std::function<bool()>& done,
                              std::chrono::milliseconds deadline = kWaitDeadline,
                              std::chrono::milliseconds poll = kPollInterval);

}  // namespace pellucor::test
