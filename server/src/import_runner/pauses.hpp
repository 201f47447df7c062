// How the automatic import gives way to the user's work: the wait reason (shutdown, engine set-up,
// a busy engine or its two quiet seconds, a running HTTP archive request), the asynchronous wait
// for the import permit before each batch, the blocking wait for the import's turn inside
// blocking jobs, and the timer raced against shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "archive/handle.hpp"
#include "import/queue_handle.hpp"
#include "import/turn.hpp"
#include "runtime/shared_handles.hpp"

namespace pellucor::import::runner {

inline constexpr std::chrono::milliseconds kPauseRetest{250};

inline constexpr std::string_view kReasonShutdown = "Ostrabine shutdown";
inline constexpr std::string_view kReasonEngineSetup = "engine setup or validation to finish";
inline constexpr std::string_view kReasonArchiveRequest = "an archive request to finish";
inline constexpr std::string_view kReasonEngineSearching = "a chess engine to finish searching";
inline constexpr std::string_view kReasonQuietPeriod =
    "the two-second quiet period after engine activity";
inline constexpr std::string_view kReasonSettle = "engine activity to settle";
inline constexpr std::string_view kPausedWaitingFor = "Paused — waiting for ";
inline constexpr std::string_view kPausedForPermit =
    "Paused — waiting for a Ostrabine update or another import batch";
inline constexpr std::string_view kInterruptedRetained = "Interrupted; source retained";
inline constexpr std::string_view kInterruptedForRestart =
    "Interrupted; source retained for restart";

[[nodiscard]] std::optional<std::string_view> import_wait_reason(
    const runtime::SharedHandles& shared, const archive::ArchiveHandle& archive);

// Loops every 250 ms until no reason holds and the permit is free; "Interrupted; source
// retained" once the service stops.
[[nodiscard]] boost::asio::awaitable<std::expected<async::SemaphorePermit, std::string>>
acquire_import_permit(const ImportQueue& queue, const archive::ArchiveHandle& archive,
                      const runtime::SharedHandles& shared);

// Blocking (call on a blocking thread only): returns at once when the import may go on, else
// shows the pause, sleeps in steps of 250 ms and puts the saved status back when it resumes.
[[nodiscard]] std::expected<void, std::string> wait_for_import_turn(
    const runtime::SharedHandles& shared, const ImportQueue& queue);
// The check above bound to copies of the handles, for the core's blocking jobs.
[[nodiscard]] WaitForTurn make_wait_for_turn(const runtime::SharedHandles& shared,
                                             const ImportQueue& queue);

// True when the service began stopping before the time ran out.
[[nodiscard]] boost::asio::awaitable<bool> wait_or_shutdown(std::chrono::milliseconds duration,
                                                            const runtime::SharedHandles& shared);

}  // namespace pellucor::import::runner
