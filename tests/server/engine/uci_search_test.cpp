// UCI searches: request checks, go lines, the reading of info and bestmove lines, the exact
// lines a search writes, and real searches with Stockfish.
#include "engine_test_support.hpp"

namespace pellucor::engine::test {
namespace {

using Clock = std::chrono::steady_clock;

// With 5000 passed as the second argument, 5000 ms is written and 5001 refused; movetime also
// needs at least 1. Depth runs from 1 to 128 and nodes from 1 to 10^12. In a clock limit each
// side's time must be at least 1 and each field at most 604800000, while increments may be 0.
TEST(BuildGoCommand, WritesEachLimitWithinItsRange) {
  struct Case {
    SearchLimit limit;
    std::string line;  // empty: refused
  } cases[] = {
      {TimeLimit{1}, "go movetime 1"},
      {TimeLimit{5000}, "go movetime 5000"},
      {TimeLimit{5001}, ""},
      {TimeLimit{0}, ""},
      {DepthLimit{1}, "go depth 1"},
      {DepthLimit{128}, "go depth 128"},
      {DepthLimit{0}, ""},
      {DepthLimit{129}, ""},
      {NodesLimit{1'000'000'000'000}, "go nodes 1000000000000"},
      {NodesLimit{1'000'000'000'001}, ""},
      {NodesLimit{0}, ""},
      {InfiniteLimit{}, "go infinite"},
      {ClockLimit{60000, 1, 0, 604'800'000}, "go wtime 60000 btime 1 winc 0 binc 604800000"},
      {ClockLimit{0, 1000, 0, 0}, ""},
      {ClockLimit{1000, 1000, 604'800'001, 0}, ""},
      {ClockLimit{604'800'001, 1000, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    auto line = build_go_command(c.limit, 5000);
    if (c.line.empty()) {
      // The variant index names which kind of limit was wrongly accepted.
      EXPECT_FALSE(line.has_value()) << c.limit.index();
      if (!line) {
        EXPECT_EQ(line.error(), (EngineError{FailureKind::refused, std::string(kLimitOutOfRange)}));
      }
    } else {
      // value_or keeps a wrong refusal comparable as text instead of touching an empty expected.
      EXPECT_EQ(line.value_or("refused"), c.line);
    }
  }
}

// Accepted ids are 1 to 128 characters of letters, digits, '-', '.', '_' and ':'. A space, a slash
// and any non-ASCII byte are refused.
TEST(SearchIdentity, AllowsTheIdAlphabetOnly) {
  EXPECT_TRUE(is_valid_search_identity(std::string(128, 'a')));
  EXPECT_TRUE(is_valid_search_identity("s-1.a_b:C9"));
  EXPECT_FALSE(is_valid_search_identity(std::string(129, 'a')));
  EXPECT_FALSE(is_valid_search_identity(""));
  EXPECT_FALSE(is_valid_search_identity("a b"));
  EXPECT_FALSE(is_valid_search_identity("a/b"));
  EXPECT_FALSE(is_valid_search_identity("\xc3\xa9"));
}

// Extra spaces between fields are accepted. Shape faults (a missing field, a tab, a newline, 300
// trailing spaces, 1025 moves) give kInvalidPosition. A bad piece letter gives kInvalidFen, a
// position with two white kings gives kIllegalFen, a cut move gives kInvalidHistoryMove and an
// impossible move gives kIllegalHistoryMove.
TEST(ValidatePosition, RefusesBadFensAndMoves) {
  struct Case {
    std::string fen;
    std::vector<std::string> moves;
    bool chess960;
    std::string failure;  // empty: accepted
  } cases[] = {
      {kStartFen, {"e2e4", "e7e5", "g1f3"}, false, ""},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR   w KQkq -  0 1", {}, false, ""},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0",
       {},
       false,
       std::string(kInvalidPosition)},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQ\tkq - 0 1",
       {},
       false,
       std::string(kInvalidPosition)},
      {kStartFen + "\n", {}, false, std::string(kInvalidPosition)},
      {kStartFen + std::string(300, ' '), {}, false, std::string(kInvalidPosition)},
      {kStartFen, std::vector<std::string>(1025, "e2e4"), false, std::string(kInvalidPosition)},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNX w KQkq - 0 1",
       {},
       false,
       std::string(kInvalidFen)},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKKNR w KQkq - 0 1",
       {},
       false,
       std::string(kIllegalFen)},
      {kStartFen, {"e2e4", "e7"}, false, std::string(kInvalidHistoryMove)},
      {kStartFen, {"e2e5"}, false, std::string(kIllegalHistoryMove)},
  };
  for (const auto& c : cases) {
    auto position = validate_position(c.fen, c.moves, c.chess960);
    if (c.failure.empty()) {
      EXPECT_TRUE(position.has_value()) << c.fen << ": " << position.error().message;
    } else {
      EXPECT_FALSE(position.has_value()) << c.fen;
      if (!position) {
        EXPECT_EQ(position.error(), (EngineError{FailureKind::refused, c.failure})) << c.fen;
      }
    }
  }
}

TEST(HandleEngineLine, TurnsLinesIntoRecords) {
  // White to move with no legal move, used to show that bestmove carries no move there.
  const std::string mated = "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3";
  using Expected = EngineLineResult;
  // SearchInfo fields run depth, nodes, multipv, score, pv. The ids are fixed to the session,
  // search and position set up in the loop.
  auto info = [](SearchInfo i) { return Expected(InfoMessage{"sid", "s1", "p1", std::move(i)}); };
  // Bad engine output is classed misbehaved, unlike the refusals of client input.
  auto failed = [](std::string_view text) {
    return Expected(EngineError{FailureKind::misbehaved, std::string(text)});
  };
  // Seldepth is not recorded. A bad score drops the score alone, and "+7" reads as 7 nodes. An
  // overflowing depth gives way to a later valid one, while a later invalid depth clears an
  // earlier valid one. The pv stops before e4e5, the first move that is illegal on the board.
  // currmove lines, "info string" and readyok give the empty result.
  struct Case {
    std::string fen;
    bool cancelled;
    std::string line;
    Expected result;
  } cases[] = {
      {kStartFen, false, "info depth 12 seldepth 18 score cp 31 nodes 12345 pv e2e4 e7e5",
       info({12, 12345, {}, Score{"cp", 31, "side_to_move", {}}, {"e2e4", "e7e5"}})},
      {kStartFen, false, "info depth 20 multipv 2 score mate -3 upperbound nodes +7",
       info({20, 7, 2, Score{"mate", -3, "side_to_move", "upperbound"}, {}})},
      {kStartFen, false, "info depth 2 score cp x", info({2, {}, {}, {}, {}})},
      {kStartFen, false, "info depth 2 score lowerbound", info({2, {}, {}, {}, {}})},
      {kStartFen, false, "info depth 4294967296 depth 3", info({3, {}, {}, {}, {}})},
      {kStartFen, false, "info depth 3 depth -1 nodes 1", info({{}, 1, {}, {}, {}})},
      {kStartFen, false, "info nodes 5", info({{}, 5, {}, {}, {}})},
      {kStartFen, false, "info depth 1 pv e2e4 e7e5 e4e5 g1f3",
       info({1, {}, {}, {}, {"e2e4", "e7e5"}})},
      {kStartFen, false, "info currmove e2e4 currmovenumber 1", Expected{}},
      {kStartFen, false, "info string depth 3 nodes 4", Expected{}},
      {kStartFen, false, "readyok", Expected{}},
      {kStartFen, false, "bestmove e2e4 ponder e7e5",
       Expected(BestmoveMessage{"sid", "s1", "p1", "e2e4"})},
      {kStartFen, false, "bestmove e2e5", failed(kIllegalBestmove)},
      {kStartFen, false, "bestmove e2", failed(kMalformedBestmoveWord)},
      {kStartFen, false, "bestmove (none)", failed(kNoMoveInPlayablePosition)},
      {kStartFen, false, "bestmove 0000", failed(kNoMoveInPlayablePosition)},
      {kStartFen, false, "bestmove ", failed(kMalformedBestmove)},
      {kStartFen, false, "bestmove", Expected{}},
      {mated, false, "bestmove (none)", Expected(BestmoveMessage{"sid", "s1", "p1", {}})},
      {mated, false, "bestmove a1a1", Expected(BestmoveMessage{"sid", "s1", "p1", {}})},
      {kStartFen, true, "info depth 5 nodes 10", Expected{}},
      {kStartFen, true, "bestmove nonsense", Expected(CancelledMessage{"sid", "s1"})},
  };
  // A fresh process per case keeps one case's cleared or kept search from reaching the next.
  for (const auto& c : cases) {
    EngineProcess process;
    process.session_id = "sid";
    auto position = validate_position(c.fen, {}, false);
    ASSERT_TRUE(position.has_value()) << c.fen;
    // With no active search, every line, even a bestmove, gives the empty alternative.
    EXPECT_EQ(handle_engine_line(process, c.line).index(), 0u) << "no search: " << c.line;
    // The fields are the search id, position id, start time, validated position and cancelled
    // flag. Once cancelled, info is dropped and any bestmove, even "nonsense", becomes
    // CancelledMessage.
    process.active_search = ActiveSearch{"s1", "p1", Clock::now(), *position, c.cancelled, {}};
    EngineLineResult result = handle_engine_line(process, c.line);
    // Matching indexes first lets the std::get calls below run without throwing.
    ASSERT_EQ(result.index(), c.result.index()) << c.line;
    if (auto* got = std::get_if<InfoMessage>(&result)) {
      const auto& want = std::get<InfoMessage>(c.result);
      EXPECT_EQ(got->info, want.info) << c.line;
      EXPECT_EQ(got->search_id, "s1");
      EXPECT_EQ(got->position_id, "p1");
      EXPECT_EQ(got->session_id, "sid");
      // Info keeps the search active, while bestmove, an error or a cancel each clear it.
      EXPECT_TRUE(process.active_search.has_value());
    } else if (auto* got = std::get_if<BestmoveMessage>(&result)) {
      EXPECT_EQ(got->bestmove, std::get<BestmoveMessage>(c.result).bestmove) << c.line;
      EXPECT_EQ(got->position_id, "p1");
      EXPECT_FALSE(process.active_search.has_value());
    } else if (auto* got = std::get_if<EngineError>(&result)) {
      EXPECT_EQ(*got, std::get<EngineError>(c.result)) << c.line;
      EXPECT_FALSE(process.active_search.has_value());
    } else if (auto* got = std::get_if<CancelledMessage>(&result)) {
      EXPECT_EQ(got->search_id, "s1");
      EXPECT_FALSE(process.active_search.has_value());
    }
  }
}

// What one search produced, up to its final record.
struct SearchRun {
  // Every info record in arrival order.
  std::vector<SearchInfo> infos;
  // The first result that is neither empty nor info, or an unusable error if the channel stops
  // giving lines.
  EngineLineResult last;
};

// Reads engine lines until the search ends. With cancel_after set, the first timeout after that
// moment plays a client's cancel: the search is marked cancelled, "stop" is written and reading
// continues until the engine's final bestmove. Only a search that has started may be collected,
// since active_search is dereferenced.
asio::awaitable<SearchRun> collect(EngineProcess& process,
                                   std::chrono::milliseconds cancel_after = {}) {
  SearchRun run;
  // Fixed once, so the cancel moment does not move as lines arrive.
  auto cancel_at = Clock::now() + cancel_after;
  for (;;) {
    // Each wait for a line is bounded at 15 seconds, so a silent engine ends the run instead of
    // hanging the test.
    auto deadline = Clock::now() + std::chrono::seconds(15);
    if (cancel_after.count() > 0 && !process.active_search->cancelled) {
      deadline = std::min(deadline, cancel_at);
    }
    NextLine next = co_await next_engine_line(process, deadline);
    if (next.status == NextLineStatus::timed_out && cancel_after.count() > 0 &&
        !process.active_search->cancelled) {
      // What the session does for a client's cancel.
      process.active_search->cancelled = true;
      auto written = co_await write_uci_command(process, "stop");
      EXPECT_TRUE(written.has_value());
      continue;
    }
    // A close, or a timeout with no cancel pending, ends the run as unusable with the status text
    // behind "channel: ".
    if (next.status != NextLineStatus::line) {
      run.last = EngineError{FailureKind::unusable, "channel: " + next.text};
      co_return run;
    }
    EngineLineResult result = handle_engine_line(process, next.text);
    if (auto* info = std::get_if<InfoMessage>(&result)) {
      run.infos.push_back(info->info);
    } else if (result.index() != 0) {
      run.last = std::move(result);
      co_return run;
    }
  }
}

// Each request starts from the initial position after e2e4, so the engine moves for black; the
// position id is "p-" plus the search id.
SearchRequest request(std::string id, SearchLimit limit) {
  return SearchRequest{.search_id = id,
                       .position_id = "p-" + id,
                       .fen = kStartFen,
                       .moves = {"e2e4"},
                       .chess960 = false,
                       .new_game = false,
                       .options = {},
                       .limit = limit};
}

class SearchTest : public EngineTest {};

// Checks the exact lines a search writes, including resets and waits. The fake engine answers each
// go with the scripted info and "bestmove e7e5".
TEST_F(SearchTest, WritesTheSearchLinesInOrder) {
  nlohmann::json uci = {"option name UCI_Chess960 type check default false",
                        "option name B type spin default 0 min 0 max 9",
                        "option name A type string default"};
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto process = spawn(
        executor,
        fake_engine({{"uci", uci},
                     {"search", {"info depth 1 score cp 12 nodes 20 pv e7e5", "bestmove e7e5"}}}));
    EXPECT_TRUE(process.has_value());
    if (!process) co_return;
    EXPECT_TRUE(co_await uci_handshake(*process));
    // The first search asks for a new game, Chess960 and two options, and keeps a FEN with a
    // double space.
    auto first = request("s1", DepthLimit{3});
    first.chess960 = true;
    first.new_game = true;
    first.options = {{"B", "2"}, {"A", "x y"}};
    first.fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR  w KQkq - 0 1";
    EXPECT_TRUE(co_await start_search_now(*process, first));
    SearchRun run = co_await collect(*process);
    EXPECT_EQ(run.infos.size(), 1u);
    EXPECT_EQ(std::get<BestmoveMessage>(run.last).bestmove, "e7e5");
    // The second search asks for none of these, so only the reset of UCI_Chess960 back to false is
    // expected.
    auto second = request("s2", TimeLimit{50});
    second.moves = {};
    EXPECT_TRUE(co_await start_search_now(*process, second));
    co_await collect(*process);
    co_await shutdown_engine(*process);
  });
  auto lines = logged_lines();
  // The first two logged lines belong to the handshake and are skipped.
  std::vector<std::string> searches(lines.begin() + 2, lines.end());
  // A new game writes ucinewgame first, and request options go out in name order with their spaces
  // kept. The FEN is passed through verbatim, the moves suffix is left off when there are no
  // moves, and isready always comes before position.
  EXPECT_EQ(searches,
            (std::vector<std::string>{
                "ucinewgame",
                "setoption name UCI_Chess960 value true",
                "setoption name A value x y",
                "setoption name B value 2",
                "isready",
                "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR  w KQkq - 0 1 moves e2e4",
                "go depth 3",
                "setoption name UCI_Chess960 value false",
                "isready",
                "position fen " + kStartFen,
                "go movetime 50",
                "stop",
                "quit",
            }));
}

// After one real search has used the id "used", each refused start must leave the log unchanged,
// so only lines written after "before" are compared.
TEST_F(SearchTest, RefusedStartsWriteNothing) {
  nlohmann::json uci = {"option name Skill type spin default 0 min 0 max 9",
                        "option name Ponder type check default false"};
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto process = spawn(executor, fake_engine({{"uci", uci}}));
    EXPECT_TRUE(process.has_value());
    if (!process) co_return;
    EXPECT_TRUE(co_await uci_handshake(*process));
    EXPECT_TRUE(co_await start_search_now(*process, request("used", DepthLimit{1})));
    co_await collect(*process);
    const auto before = logged_lines().size();

    // Builds a depth-2 request and applies one change to it.
    auto with = [](std::string id, auto change) {
      SearchRequest r = request(std::move(id), DepthLimit{2});
      change(r);
      return r;
    };
    std::map<std::string, std::string> too_many;
    // 129 options, one over what a search may carry.
    for (int i = 0; i < 129; ++i) too_many["Skill" + std::to_string(i)] = "1";
    struct Case {
      SearchRequest request;
      std::string_view failure;
    } cases[] = {
        {with("bad id", [](auto&) {}), kInvalidSearchIdentity},
        {with("used", [](auto&) {}), kInvalidSearchIdentity},
        {with("ok", [](auto& r) { r.position_id = ""; }), kInvalidSearchIdentity},
        {with("ok", [](auto& r) { r.fen = "8/8/8/8 w - - 0 1"; }), kInvalidFen},
        {with("ok", [](auto& r) { r.moves = {"e7e5"}; }), kIllegalHistoryMove},
        {with("ok", [&](auto& r) { r.options = too_many; }), kTooManySearchOptions},
        {with("ok",
              [](auto& r) {
                // Ponder is reserved for a search even though the engine advertises it.
                r.options = {{"Ponder", "true"}};
              }),
         kReservedOption},
        {with("ok",
              [](auto& r) {
                // UCI_Chess960 is set only through the chess960 field, so naming it directly is
                // refused.
                r.options = {{"UCI_Chess960", "false"}};
              }),
         kReservedOption},
        {with("ok",
              [](auto& r) {
                // Above the advertised max of 9.
                r.options = {{"Skill", "10"}};
              }),
         kOptionOutOfRange},
        {with("ok", [](auto& r) { r.limit = DepthLimit{0}; }), kLimitOutOfRange},
        {with("ok", [](auto& r) { r.chess960 = true; }), kNoChess960},
    };
    // All these cases are refused before the engine is touched, so no line is written for any of
    // them.
    for (const auto& c : cases) {
      auto started = co_await start_search_now(*process, c.request);
      EXPECT_FALSE(started.has_value()) << c.failure;
      if (!started) {
        EXPECT_EQ(started.error(), (EngineError{FailureKind::refused, std::string(c.failure)}));
      }
    }
    // A busy engine, and an engine whose search-id budget is spent.
    EXPECT_TRUE(co_await start_search_now(*process, request("long", InfiniteLimit{})));
    auto busy = co_await start_search_now(*process, request("other", DepthLimit{1}));
    // A wrong acceptance compares as a default EngineError and fails, instead of calling error()
    // on a value.
    EXPECT_EQ(busy ? EngineError{} : busy.error(),
              (EngineError{FailureKind::busy, std::string(kEngineBusy)}));
    // The 1 ms cancel ends the infinite search with stop before the id budget is tested.
    co_await collect(*process, std::chrono::milliseconds(1));
    // The used-id set is filled straight up to kMaxSearchIds, so even a new id is refused once the
    // budget is spent.
    for (int i = 0; process->used_search_ids.size() < kMaxSearchIds; ++i) {
      process->used_search_ids.insert("filler" + std::to_string(i));
    }
    auto spent = co_await start_search_now(*process, request("fresh", DepthLimit{1}));
    EXPECT_EQ(spent ? EngineError{} : spent.error(),
              (EngineError{FailureKind::refused, std::string(kInvalidSearchIdentity)}));
    co_await shutdown_engine(*process);
    // Only the long search wrote: isready, position, go, the stop of its cancel; then the
    // stop and quit of the shutdown.
    auto lines = logged_lines();
    // The cancel's stop and shutdown's stop both appear, then quit.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
              (std::vector<std::string>{"isready", "position fen " + kStartFen + " moves e2e4",
                                        "go infinite", "stop", "stop", "quit"}));
  });
}

// The watch is already set, so start_search returns a stopping step instead of starting; the
// engine is shut down afterwards as usual.
TEST_F(SearchTest, ShutdownAbandonsTheStart) {
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto process = spawn(executor, fake_engine({}));
    EXPECT_TRUE(process.has_value());
    if (!process) co_return;
    EXPECT_TRUE(co_await uci_handshake(*process));
    auto watch = async::ShutdownWatch::create();
    watch->set();
    EngineStep step = co_await start_search(*process, request("s", DepthLimit{1}), *watch);
    EXPECT_TRUE(step.stopping());
    co_await shutdown_engine(*process);
  });
}

// Each limit runs one real search after 1. e4. The best move and every pv are replayed through
// validate_position to prove they are legal.
TEST_F(SearchTest, StockfishSearchesWithEveryLimit) {
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto process = spawn(executor, real_engine("sf", kStockfish));
    EXPECT_TRUE(process.has_value());
    if (!process) co_return;
    EXPECT_TRUE(co_await uci_handshake(*process));
    struct Case {
      std::string id;
      SearchLimit limit;
    } cases[] = {
        {"depth", DepthLimit{6}},
        {"nodes", NodesLimit{10000}},
        {"time", TimeLimit{100}},
        {"clock", ClockLimit{2000, 2000, 0, 0}},
    };
    for (const auto& c : cases) {
      auto r = request(c.id, c.limit);
      // Only the first search asks for a new game.
      r.new_game = c.id == "depth";
      EXPECT_TRUE(co_await start_search_now(*process, r)) << c.id;
      SearchRun run = co_await collect(*process);
      EXPECT_FALSE(run.infos.empty()) << c.id;
      auto* best = std::get_if<BestmoveMessage>(&run.last);
      EXPECT_NE(best, nullptr) << c.id;
      if (best == nullptr) continue;
      EXPECT_TRUE(best->bestmove.has_value());
      EXPECT_EQ(best->position_id, "p-" + c.id);
      // The best move is legal after 1. e4.
      auto after = validate_position(kStartFen, {"e2e4", best->bestmove.value_or("")}, false);
      EXPECT_TRUE(after.has_value()) << *best->bestmove;
      for (const auto& info : run.infos) {
        if (info.pv.empty()) continue;
        // Each pv is prefixed with e2e4 because it starts from the position after white's move.
        std::vector<std::string> line{"e2e4"};
        line.insert(line.end(), info.pv.begin(), info.pv.end());
        EXPECT_TRUE(validate_position(kStartFen, line, false).has_value());
      }
    }

    // Infinite, then the client's cancel: analysis first, then `cancelled`.
    EXPECT_TRUE(co_await start_search_now(*process, request("inf", InfiniteLimit{})));
    // After 200 ms the collector writes stop, so some analysis arrives before the
    // CancelledMessage.
    SearchRun cancelled = co_await collect(*process, std::chrono::milliseconds(200));
    EXPECT_FALSE(cancelled.infos.empty());
    auto* done = std::get_if<CancelledMessage>(&cancelled.last);
    EXPECT_NE(done, nullptr);
    if (done != nullptr) {
      EXPECT_EQ(done->search_id, "inf");
    }

    // Two principal variations come back apart.
    auto multi = request("multi", DepthLimit{8});
    multi.options = {{"MultiPV", "2"}};
    EXPECT_TRUE(co_await start_search_now(*process, multi));
    SearchRun run = co_await collect(*process);
    std::map<std::uint32_t, std::string> first_moves;
    for (const auto& info : run.infos) {
      // Only depth-8 lines with a pv and a multipv index count; the latest pv's first move per
      // index wins.
      if (info.multipv && info.depth == 8 && !info.pv.empty()) {
        first_moves[*info.multipv] = info.pv.front();
      }
    }
    // On failure the message shows how many infos came and how the run ended.
    EXPECT_EQ(first_moves.size(), 2u)
        << run.infos.size() << " infos, last "
        << (std::holds_alternative<EngineError>(run.last) ? std::get<EngineError>(run.last).message
                                                          : std::to_string(run.last.index()));
    if (first_moves.size() == 2) {
      EXPECT_NE(first_moves[1], first_moves[2]);
    }
    co_await shutdown_engine(*process);
  });
}

// Each engine gets its own run_io, so one engine's failure cannot leave state for the next.
TEST_F(SearchTest, OtherDebianEnginesSearch) {
  for (const char* exe : {"/usr/games/ethereal-chess", "/usr/games/toga2", "/usr/games/glaurung"}) {
    run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      auto process = spawn(executor, real_engine("x", exe));
      EXPECT_TRUE(process.has_value()) << exe;
      if (!process) co_return;
      auto opened = co_await uci_handshake(*process);
      EXPECT_TRUE(opened.has_value()) << exe;
      if (opened) {
        auto r = request("s", DepthLimit{5});
        r.new_game = true;
        EXPECT_TRUE(co_await start_search_now(*process, r)) << exe;
        SearchRun run = co_await collect(*process);
        EXPECT_FALSE(run.infos.empty()) << exe;
        auto* best = std::get_if<BestmoveMessage>(&run.last);
        EXPECT_NE(best, nullptr) << exe;
      }
      co_await shutdown_engine(*process);
    });
  }
}

}  // namespace
}  // namespace pellucor::engine::test
