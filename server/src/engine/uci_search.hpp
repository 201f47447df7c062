// One UCI search: checking a client's search request, preparing the engine (new game,
// Chess960 mode, options, readiness), the position and go lines, and turning the engine's
// output during the search into `info`, `bestmove` and `cancelled` records.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/shutdown_watch.hpp"
#include "engine/chess_rules.hpp"
#include "engine/engine_process.hpp"
#include "engine/failure.hpp"
#include "engine/records.hpp"
#include "engine/uci_handshake.hpp"

namespace pellucor::engine {

inline constexpr std::string_view kEngineBusy =
    "Engine is busy; cancel and drain the previous search first";
inline constexpr std::string_view kInvalidSearchIdentity =
    "Invalid or repeated search identity; reopen the session if its search budget is exhausted";
inline constexpr std::string_view kTooManySearchOptions = "Too many search options";
inline constexpr std::string_view kNoChess960 = "Engine does not advertise Chess960";
inline constexpr std::string_view kInvalidPosition = "Invalid position";
inline constexpr std::string_view kLimitOutOfRange = "Search limit is outside supported ranges";
inline constexpr std::string_view kMalformedBestmove = "Malformed bestmove";
inline constexpr std::string_view kNoMoveInPlayablePosition =
    "Engine returned no move in a playable position";
inline constexpr std::string_view kMalformedBestmoveWord = "Engine returned malformed bestmove";
inline constexpr std::string_view kIllegalBestmove = "Engine returned an illegal move";

inline constexpr std::size_t kMaxSearchIds = 4096;
inline constexpr std::size_t kMaxSearchIdLength = 128;
inline constexpr std::size_t kMaxSearchOptions = 128;
inline constexpr std::size_t kMaxFenBytes = 256;
inline constexpr std::size_t kMaxHistoryMoves = 1024;
inline constexpr std::size_t kMaxPrincipalVariation = 256;
inline constexpr std::uint32_t kMaxDepthPlies = 128;
inline constexpr std::uint64_t kMaxNodes = 1'000'000'000'000;
inline constexpr std::uint64_t kMaxClockMs = 604'800'000;

// The fields of a client's search message.
struct SearchRequest {
  std::string search_id;
  std::string position_id;
  std::string fen;
  std::vector<std::string> moves;
  bool chess960 = false;
  bool new_game = false;
  std::map<std::string, std::string> options;  // byte order of names
  SearchLimit limit;
};

// True for 1 to 128 ASCII letters, digits, '-', '.', '_' and ':'.
[[nodiscard]] bool is_valid_search_identity(std::string_view id);

[[nodiscard]] EngineResult<SearchPosition> validate_position(std::string_view fen,
                                                             const std::vector<std::string>& moves,
                                                             bool chess960);

[[nodiscard]] EngineResult<std::string> build_go_command(const SearchLimit& limit,
                                                         std::uint64_t max_search_ms);

// Starts the search raced against `shutdown`: done means the go line was written and
// `active_search` is set. A failure before the engine was written to (refused, busy) leaves it
// untouched; a failure after it may leave `active_search` set (when the go line failed).
[[nodiscard]] boost::asio::awaitable<EngineStep> start_search(EngineProcess& process,
                                                              const SearchRequest& request,
                                                              async::ShutdownWatch& shutdown);

// The same without the race, for callers that own no shutdown signal.
[[nodiscard]] boost::asio::awaitable<EngineResult<void>> start_search_now(
    EngineProcess& process, const SearchRequest& request);

using EngineLineResult =
    std::variant<std::monostate, InfoMessage, BestmoveMessage, CancelledMessage, EngineError>;

// What one line of engine output means for the running search. An error is always of kind
// misbehaved: the engine's best move is not one the search can report.
[[nodiscard]] EngineLineResult handle_engine_line(EngineProcess& process, std::string_view line);

}  // namespace pellucor::engine
