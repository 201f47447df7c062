// The permit around tablebase calls: a second call is told "busy" (429 through the route, in
// serving/build_router_test.cpp), the shutdown drain waits for a running call, the coverage list
// is empty while busy.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tablebases/tablebase_state.hpp"

namespace pellucor::tablebases {
namespace {

namespace asio = boost::asio;
const std::filesystem::path kStateTables =
    std::filesystem::path(PELLUCOR_TEST_DATA) / "syzygy" / "tables";

// The idle coverage count of 72 is tied to the fixture tables; the same state then serves as the
// busy case.
TEST(TablebaseState, SecondCallIsBusyAndCoverageEmpty) {
  const TablebaseState state = new_tablebase_state({kStateTables});
  EXPECT_EQ(tablebase_coverage_job(state).size(), 72u);
  // Holding the permit in the test stands in for a tablebase call that is still running.
  auto held = state.permit->try_acquire();
  ASSERT_TRUE(held);
  auto busy = query_tablebases(state, std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, errors::Code::busy);
  EXPECT_EQ(busy.error().message, "Another tablebase request is running");
  // While the permit is held, the coverage job returns an empty list rather than waiting.
  EXPECT_TRUE(tablebase_coverage_job(state).empty());
  held->release();
  // Once the permit is released, the same state answers a query again.
  EXPECT_TRUE(query_tablebases(state, std::nullopt).has_value());
}

TEST(TablebaseState, DrainWaitsForRunningCallAndKeepsThePermit) {
  const TablebaseState state = new_tablebase_state({kStateTables});
  auto running = state.permit->try_acquire();
  ASSERT_TRUE(running);
  asio::io_context io;
  // The outer optional records whether the coroutine has finished at all; the inner one holds what
  // wait_for_tablebase_idle handed back.
  std::optional<std::optional<async::SemaphorePermit>> drained;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { drained = co_await wait_for_tablebase_idle(state); },
      asio::detached);
  // poll() runs only ready work without blocking; the drain is parked on the held permit, so
  // drained stays empty.
  io.poll();
  EXPECT_FALSE(drained.has_value());
  running->release();
  // poll() leaves the context stopped after it runs out of work; without restart() the second poll
  // would do nothing.
  io.restart();
  io.poll();
  ASSERT_TRUE(drained.has_value());
  EXPECT_TRUE(drained->has_value());
  // The permit handed to the drain still lives inside drained, so a new query is refused.
  EXPECT_FALSE(query_tablebases(state, std::nullopt).has_value());  // still held by the drain
}

TEST(TablebaseQuery, FenFieldsSplitAtUnicodeWhiteSpace) {
  EXPECT_EQ(count_fen_fields("a b c d e f"), 6u);
  // The tab and the escaped non-ASCII spaces all separate fields, and runs of separators or
  // separators at either end add no empty fields.
  EXPECT_EQ(count_fen_fields(" a\tb\u3000c\u00a0d e  f "), 6u);
  EXPECT_EQ(count_fen_fields(""), 0u);
  // A lone invalid byte is not a separator, so "a\xff" stays a single field.
  EXPECT_EQ(count_fen_fields("a\xff b"), 2u);
}

TEST(TablebaseQuery, MoveOrderClassesAndKeys) {
  using nlohmann::json;
  // The key is the negated dtz: a loss at -1 gives 1 and a win at 7 gives -7, each with its
  // category's class.
  EXPECT_EQ(probe_move_order(json{{"category", "loss"}, {"dtz", -1}}),
            std::make_pair(0u, std::int64_t{1}));
  EXPECT_EQ(probe_move_order(json{{"category", "win"}, {"dtz", 7}}),
            std::make_pair(6u, std::int64_t{-7}));
  // A non-string category and a non-numeric dtz fall back to class 6 and key 0.
  EXPECT_EQ(probe_move_order(json{{"category", 3}, {"dtz", "x"}}),
            std::make_pair(6u, std::int64_t{0}));
  EXPECT_EQ(probe_move_order(json{{"category", "cursed-win"}, {"dtz", 101}}),
            std::make_pair(4u, std::int64_t{-101}));
}

}  // namespace
}  // namespace pellucor::tablebases
