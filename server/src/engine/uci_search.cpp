// Search start, go lines and the reading of info and bestmove lines.
#include "engine/uci_search.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "engine/uci_text.hpp"

namespace pellucor::engine {

namespace asio = boost::asio;

namespace {

// A best move the search cannot report: the engine broke the protocol.
EngineError bad_bestmove(std::string_view text) {
  // Every bestmove failure is classed as misbehaved: the engine broke the protocol, the client
  // asked nothing wrong.
  return EngineError{FailureKind::misbehaved, std::string(text)};
}

// Exact name and check kind; a UCI_Chess960 option of any other kind counts as not advertised.
bool advertises_chess960(const EngineProcess& process) {
  for (const auto& option : process.options) {
    if (option.name == "UCI_Chess960" && option.kind == OptionKind::check) return true;
  }
  return false;
}

// Steps that write nothing: the request is refused before the engine hears of it.
EngineResult<std::pair<SearchPosition, std::string>> check_search_request(
    const EngineProcess& process, const SearchRequest& request) {
  // A busy engine is reported before any other fault in the request.
  if (process.active_search) return engine_error(FailureKind::busy, kEngineBusy);
  // A search id may be used once per process, and once kMaxSearchIds ids are used, every further
  // search is refused. Position ids may repeat.
  if (!is_valid_search_identity(request.search_id) ||
      !is_valid_search_identity(request.position_id) ||
      process.used_search_ids.contains(request.search_id) ||
      process.used_search_ids.size() >= kMaxSearchIds) {
    return refused(kInvalidSearchIdentity);
  }
  auto position = validate_position(request.fen, request.moves, request.chess960);
  if (!position) return std::unexpected(std::move(position.error()));
  if (request.options.size() > kMaxSearchOptions) return refused(kTooManySearchOptions);
  for (const auto& [name, value] : request.options) {
    // Checked as client values, so reserved names and file paths are refused here, before the
    // engine is written to.
    if (auto valid = validate_option_value(process, name, value, false); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  // Building the go line now means a bad limit refuses the whole request with the engine
  // untouched.
  auto go = build_go_command(request.limit, process.limits.max_search_ms);
  if (!go) return std::unexpected(std::move(go.error()));
  // A standard search needs no option; only Chess960 requires the engine to advertise it.
  if (request.chess960 && !advertises_chess960(process)) return refused(kNoChess960);
  return std::pair{std::move(*position), std::move(*go)};
}

asio::awaitable<EngineResult<void>> run_search_start(EngineProcess& process,
                                                     const SearchRequest& request) {
  auto checked = check_search_request(process, request);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto& [position, go] = *checked;

  // From here on the engine is written to. A failure partway leaves earlier lines sent, no active
  // search, and the search id still unused.
  if (request.new_game) {
    if (auto written = co_await write_uci_command(process, "ucinewgame"); !written) {
      co_return written;
    }
  }
  // Every search states the mode, so one search's Chess960 never leaks into the next.
  if (advertises_chess960(process)) {
    // Internal, since clients may not set UCI_Chess960 themselves.
    auto applied = co_await apply_engine_option(process, "UCI_Chess960",
                                                request.chess960 ? "true" : "false", true);
    if (!applied) co_return applied;
  }
  for (const auto& [name, value] : request.options) {
    if (auto applied = co_await apply_engine_option(process, name, value, false); !applied) {
      co_return applied;
    }
  }
  // Waits until the options above are in effect before the position is sent.
  if (auto ready = co_await wait_engine_ready(process); !ready) co_return ready;

  // The client's texts go to the engine exactly as received.
  std::string position_line = "position fen " + request.fen;
  // For example "position fen <fen> moves e2e4 e7e5"; with no moves the keyword is left out.
  if (!request.moves.empty()) {
    position_line += " moves";
    for (const auto& move : request.moves) {
      position_line += ' ';
      position_line += move;
    }
  }
  if (auto written = co_await write_uci_command(process, position_line); !written) {
    co_return written;
  }
  // The id is marked used and the search made active before go is written, so the engine's first
  // info line already finds it.
  process.used_search_ids.insert(request.search_id);
  // The deadline is max_search_ms from now whatever the limit, infinite and clock searches
  // included.
  process.active_search = ActiveSearch{
      .search_id = request.search_id,
      .position_id = request.position_id,
      .deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(process.limits.max_search_ms),
      .position = std::move(position),
      .cancelled = false,
      .words = {},
  };
  co_return co_await write_uci_command(process, go);
}

EngineLineResult read_bestmove(EngineProcess& process, std::string_view line) {
  // The search is taken out first, so every bestmove line ends it, whichever message it turns
  // into.
  ActiveSearch search = std::move(*process.active_search);
  process.active_search.reset();
  // A cancelled search yields CancelledMessage whatever the engine wrote.
  if (search.cancelled) return CancelledMessage{process.session_id, search.search_id};
  std::vector<std::string_view> words = split_words(line);
  // For "bestmove e2e4 ponder e7e5", words[1] is e2e4 and the ponder part is ignored.
  if (words.size() < 2) return bad_bestmove(kMalformedBestmove);
  std::string_view move = words[1];
  // With no legal move, the reply carries a null bestmove whatever word the engine gave.
  if (!has_legal_move(search.position)) {
    return BestmoveMessage{process.session_id, search.search_id, search.position_id, std::nullopt};
  }
  // In a position that has a legal move, these null-move words count as the engine failing.
  if (move == "(none)" || move == "0000") {
    return bad_bestmove(kNoMoveInPlayablePosition);
  }
  switch (check_move(search.position, move)) {
    case MoveCheck::malformed:
      return bad_bestmove(kMalformedBestmoveWord);
    case MoveCheck::illegal:
      return bad_bestmove(kIllegalBestmove);
    case MoveCheck::legal:
      break;
  }
  return BestmoveMessage{process.session_id, search.search_id, search.position_id,
                         std::string(move)};
}

EngineLineResult read_info(EngineProcess& process, std::string_view rest) {
  ActiveSearch& search = *process.active_search;
  // The search's own buffer is reused for every line; its views point into rest.
  std::vector<std::string_view>& words = search.words;
  split_words(rest, words);
  // "info string" lines carry free text and are dropped.
  if (!words.empty() && words[0] == "string") return std::monostate{};
  SearchInfo info;
  // The word after at, or an empty view past the end, so a keyword at the end of the line gets an
  // empty value.
  auto next = [&](std::size_t at) -> std::string_view {
    return at + 1 < words.size() ? words[at + 1] : std::string_view();
  };
  // Keywords match exactly, so seldepth is passed over, and a repeated keyword overwrites. For
  // example, "depth 20 seldepth 25 multipv 1 score cp 34 lowerbound nodes 1200 pv e2e4 e7e5" gives
  // depth 20, multipv 1, score cp 34 lowerbound, nodes 1200 and a pv.
  for (std::size_t at = 0; at < words.size(); ++at) {
    std::string_view word = words[at];
    if (word == "depth") {
      info.depth = parse_u32(next(at));
    } else if (word == "multipv") {
      info.multipv = parse_u32(next(at));
    } else if (word == "nodes") {
      info.nodes = parse_u64(next(at));
    } else if (word == "score") {
      std::string_view kind = next(at);
      // A kind other than cp or mate, or a value that does not parse, leaves info.score as it was.
      if (kind == "cp" || kind == "mate") {
        if (auto value = parse_i32(next(at + 1))) {
          // The bound is taken only when it directly follows the value; anything else there leaves
          // the bound absent.
          std::string_view bound = next(at + 2);
          info.score = Score{
              .kind = std::string(kind),
              .value = *value,
              .bound = bound == "lowerbound" || bound == "upperbound"
                           ? std::optional<std::string>(bound)
                           : std::nullopt,
          };
        }
      }
    } else if (word == "pv") {
      // pv takes every remaining word, so nothing after it is read and the loop ends.
      std::span<const std::string_view> moves(words.data() + at + 1, words.size() - at - 1);
      // check_principal_variation decides which of these moves to keep, given the searched
      // position and kMaxPrincipalVariation.
      info.pv = check_principal_variation(search.position, moves, kMaxPrincipalVariation);
      break;
    }
  }
  // A line with none of depth, nodes or score, such as "info currmove e2e4 currmovenumber 1",
  // sends nothing, even if it carried a pv.
  if (!info.depth && !info.nodes && !info.score) return std::monostate{};
  return InfoMessage{process.session_id, search.search_id, search.position_id, std::move(info)};
}

}  // namespace

bool is_valid_search_identity(std::string_view id) {
  // Allows only ASCII letters, digits and - . _ :, up to kMaxSearchIdLength bytes. "game-1:ply.12"
  // passes; "a b" does not.
  if (id.empty() || id.size() > kMaxSearchIdLength) return false;
  for (char c : id) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && c != '_' && c != ':') return false;
  }
  return true;
}

EngineResult<SearchPosition> validate_position(std::string_view fen,
                                               const std::vector<std::string>& moves,
                                               bool chess960) {
  // A NUL, LF or CR would break the one-line position command. Moves are only counted here and are
  // passed on as given.
  if (fen.size() > kMaxFenBytes || moves.size() > kMaxHistoryMoves ||
      fen.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return refused(kInvalidPosition);
  }
  std::vector<std::string_view> fields = split_words(fen);
  // Exactly six fields, so a four-field "8/8/8/8/8/8/8/8 w - -" is refused.
  if (fields.size() != 6) return refused(kInvalidPosition);
  // Fields may be apart by any white space; the rules library reads them single-spaced.
  std::string normal;
  // For example, "... w  KQkq - 0 1" with a double space becomes single-spaced. Only this copy is
  // read; the engine still gets the client's text.
  for (auto field : fields) {
    if (!normal.empty()) normal.push_back(' ');
    normal.append(field);
  }
  return read_search_position(normal, chess960, moves);
}

EngineResult<std::string> build_go_command(const SearchLimit& limit, std::uint64_t max_search_ms) {
  struct Builder {
    std::uint64_t max_search_ms;
    // Each limit must be at least 1 and within its own ceiling. A movetime above max_search_ms is
    // refused, not lowered: 500 with a maximum of 10000 gives "go movetime 500".
    EngineResult<std::string> operator()(const TimeLimit& l) const {
      if (l.milliseconds < 1 || l.milliseconds > max_search_ms) return refused(kLimitOutOfRange);
      return "go movetime " + std::to_string(l.milliseconds);
    }
    EngineResult<std::string> operator()(const DepthLimit& l) const {
      if (l.plies < 1 || l.plies > kMaxDepthPlies) return refused(kLimitOutOfRange);
      return "go depth " + std::to_string(l.plies);
    }
    EngineResult<std::string> operator()(const NodesLimit& l) const {
      if (l.nodes < 1 || l.nodes > kMaxNodes) return refused(kLimitOutOfRange);
      return "go nodes " + std::to_string(l.nodes);
    }
    // Infinite carries no number to check.
    EngineResult<std::string> operator()(const InfiniteLimit&) const {
      return std::string("go infinite");
    }
    // Both clocks need at least 1 ms, while increments may be 0. Example: "go wtime 60000 btime
    // 60000 winc 0 binc 0".
    EngineResult<std::string> operator()(const ClockLimit& l) const {
      if (l.white_ms < 1 || l.black_ms < 1 || l.white_ms > kMaxClockMs ||
          l.black_ms > kMaxClockMs || l.white_increment_ms > kMaxClockMs ||
          l.black_increment_ms > kMaxClockMs) {
        return refused(kLimitOutOfRange);
      }
      return "go wtime " + std::to_string(l.white_ms) + " btime " + std::to_string(l.black_ms) +
             " winc " + std::to_string(l.white_increment_ms) + " binc " +
             std::to_string(l.black_increment_ms);
    }
  };
  return std::visit(Builder{max_search_ms}, limit);
}

asio::awaitable<EngineResult<void>> start_search_now(EngineProcess& process,
                                                     const SearchRequest& request) {
  // No race with shutdown. The coroutine holds process and request by reference, so both must
  // outlive its await.
  return run_search_start(process, request);
}

asio::awaitable<EngineStep> start_search(EngineProcess& process, const SearchRequest& request,
                                         async::ShutdownWatch& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  // As in handshake_or_shutdown: when the stop wins, the start is abandoned wherever it stands,
  // possibly after go was written.
  auto result = co_await (run_search_start(process, request) || shutdown.wait_set());
  if (result.index() == 1) co_return EngineStep{EngineStep::Status::stopping, {}};
  auto& started = std::get<0>(result);
  if (!started) co_return EngineStep{EngineStep::Status::failed, std::move(started.error())};
  co_return EngineStep{};
}

EngineLineResult handle_engine_line(EngineProcess& process, std::string_view line) {
  // Without an active search every line is dropped, bestmove included.
  if (!process.active_search) return std::monostate{};
  // bestmove is read before the cancelled check, so a cancelled search still ends and yields its
  // CancelledMessage.
  if (line.starts_with("bestmove ")) return read_bestmove(process, line);
  // Info from a cancelled search is not forwarded.
  if (process.active_search->cancelled) return std::monostate{};
  // Drops the "info " prefix; every other kind of line is ignored.
  if (line.starts_with("info ")) return read_info(process, line.substr(5));
  return std::monostate{};
}

}  // namespace pellucor::engine
