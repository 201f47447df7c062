// The executor an engine connection's tasks run on: a strand only where the context has several
// threads.
#include "engine/serial_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace pellucor::engine {
namespace {

namespace asio = boost::asio;

TEST(SerialExecutor, AStrandOnAContextOfSeveralThreads) {
  asio::io_context io(4);
  const asio::any_io_executor plain = io.get_executor();
  EXPECT_FALSE(runs_on_one_thread(plain));
  const auto serial = serial_executor(plain);
  EXPECT_NE(serial.target<asio::strand<asio::any_io_executor>>(), nullptr);
  // A strand is kept as it is, so tasks handed one share its order.
  EXPECT_TRUE(serial_executor(serial) == serial);
}

}  // namespace
}  // namespace pellucor::engine
