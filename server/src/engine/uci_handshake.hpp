// The UCI handshake and engine options: reading the engine's identity and advertised
// options, fitting the resource options to the server's budget, applying the owner's
// startup options and tablebases, switching pondering off, and the isready/readyok
// exchange; plus the check and the setoption line of one option value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "async/shutdown_watch.hpp"
#include "engine/engine_process.hpp"
#include "engine/failure.hpp"
#include "engine/records.hpp"

namespace pellucor::engine {

inline constexpr std::string_view kHandshakeTimedOut = "Engine UCI handshake timed out";
inline constexpr std::string_view kExitedDuringHandshake = "Engine exited during UCI handshake";
inline constexpr std::string_view kTooManyOptions = "Engine advertises too many options";
inline constexpr std::string_view kDuplicateOptions = "Engine advertises duplicate options";
inline constexpr std::string_view kResourceMinimumTooHigh =
    "Engine resource minimum exceeds server budget";
inline constexpr std::string_view kButtonStartupOption =
    "Engine action buttons cannot be configured as startup defaults";
inline constexpr std::string_view kReadinessTimedOut = "Engine readiness timed out";
inline constexpr std::string_view kExitedPreparingSearch = "Engine exited while preparing search";
inline constexpr std::string_view kReservedOption =
    "This protocol controls Chess960 and disables pondering";
inline constexpr std::string_view kInvalidOptionText = "Invalid option text";
inline constexpr std::string_view kOptionNotAdvertised = "Engine does not advertise this option";
inline constexpr std::string_view kOptionNeedsInteger = "Option requires an integer";
inline constexpr std::string_view kOptionOutOfRange =
    "Option is outside the engine or server range";
inline constexpr std::string_view kOptionValueRefused =
    "Option value is invalid or is restricted to owner configuration";

inline constexpr std::size_t kMaxEngineOptions = 256;
inline constexpr std::size_t kMaxOptionNameBytes = 256;
inline constexpr std::size_t kMaxOptionValueBytes = 4096;
inline constexpr std::size_t kMaxIdCharacters = 128;
inline constexpr std::int64_t kMultiPvCap = 32;

// The option an "option name ... type ..." line advertises; nothing for an unusable line.
[[nodiscard]] std::optional<EngineOption> parse_uci_option_line(std::string_view line);

// Whether `value` may be set for `name`. `internal`: the service chose the value (the
// handshake's settings, Chess960 mode) rather than a client. Writes nothing.
[[nodiscard]] EngineResult<void> validate_option_value(const EngineProcess& process,
                                                       std::string_view name,
                                                       std::string_view value, bool internal);

// validate_option_value, then one setoption line.
[[nodiscard]] boost::asio::awaitable<EngineResult<void>> apply_engine_option(EngineProcess& process,
                                                                             std::string_view name,
                                                                             std::string_view value,
                                                                             bool internal);

// "isready", then "readyok" within `handshake_ms`; every other line is dropped.
[[nodiscard]] boost::asio::awaitable<EngineResult<void>> wait_engine_ready(EngineProcess& process);

// Fills name, author and options and prepares the engine; ends with readiness.
[[nodiscard]] boost::asio::awaitable<EngineResult<void>> uci_handshake(EngineProcess& process);

// The outcome of an engine exchange raced against the service's stop.
struct EngineStep {
  enum class Status { done, failed, stopping };
  Status status = Status::done;
  EngineError failure{};  // when failed

  [[nodiscard]] bool done() const { return status == Status::done; }
  [[nodiscard]] bool stopping() const { return status == Status::stopping; }
};

// The handshake raced against `shutdown`; when the service stops first the handshake is
// abandoned wherever it stands and the caller stops the engine.
[[nodiscard]] boost::asio::awaitable<EngineStep> handshake_or_shutdown(
    EngineProcess& process, async::ShutdownWatch& shutdown);

}  // namespace pellucor::engine
