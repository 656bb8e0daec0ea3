// The read-ahead budget: the server-wide total and each address's share, a waiter served
// once room comes back, and IPv4-mapped peers counted as their IPv4 address.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_server/serve/read_ahead_budget.hpp"

namespace ferrun_server::read_ahead_budget_test {
namespace {

namespace asio = boost::asio;
using serve::ReadAheadBudget;

const auto kA = asio::ip::make_address("192.168.1.10");
const auto kB = asio::ip::make_address("192.168.1.11");
const auto kC = asio::ip::make_address("192.168.1.12");

TEST(ReadAheadBudget, OneAddressTakesItsShareAndOthersStillFindRoom) {
  // Total 100, share 40 per address.
  auto budget = std::make_shared<ReadAheadBudget>(100, 40);
  auto a1 = budget->try_take(kA, 30);
  ASSERT_TRUE(a1);
  // 30 held plus 11 would be 41, one over the share; the refusal takes nothing, so 10 still fits.
  EXPECT_FALSE(budget->try_take(kA, 11));  // past its share
  auto a2 = budget->try_take(kA, 10);
  ASSERT_TRUE(a2);
  EXPECT_EQ(budget->held_by(kA), 40u);
  auto b = budget->try_take(kB, 500);  // a lease is cut to the share
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes(), 40u);
  // The first two addresses hold 40 each; 21 more would make 101.
  EXPECT_FALSE(budget->try_take(kC, 21));  // past the total
  auto c = budget->try_take(kC, 20);
  ASSERT_TRUE(c);
  EXPECT_EQ(budget->held(), 100u);
  // Destroying a lease returns its 30 bytes to both the address and the total.
  a1.reset();
  EXPECT_EQ(budget->held_by(kA), 10u);
  EXPECT_EQ(budget->held(), 70u);
  b->release();
  // A second return would leave a total below 30.
  b->release();  // once only
  EXPECT_EQ(budget->held(), 30u);
}

TEST(ReadAheadBudget, AWaiterIsServedWhenALeaseComesBack) {
  // The share equals the total, so only the total can make the second address wait.
  auto budget = std::make_shared<ReadAheadBudget>(100, 100);
  auto held = budget->try_take(kA, 100);
  ASSERT_TRUE(held);
  asio::io_context io;
  auto waiting = asio::co_spawn(io, budget->take(kB, 60), asio::use_future);
  // Lets the coroutine run until it suspends.
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  held.reset();
  // The context may have stopped for lack of work; without a restart it would run no handlers and
  // the loop would fail at once.
  io.restart();
  while (waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ASSERT_GT(io.run_one_for(std::chrono::seconds(5)), 0u) << "the waiter was never woken";
  }
  auto lease = waiting.get();
  EXPECT_EQ(lease.bytes(), 60u);
  EXPECT_EQ(budget->held_by(kB), 60u);
}

TEST(ReadAheadBudget, AMappedAddressIsItsIpv4Peer) {
  auto budget = std::make_shared<ReadAheadBudget>(100, 40);
  auto plain = budget->try_take(asio::ip::make_address("10.0.0.1"), 40);
  ASSERT_TRUE(plain);
  // The plain address has used its 40, so even one byte is refused, although 60 of the total are
  // free.
  EXPECT_FALSE(budget->try_take(asio::ip::make_address("::ffff:10.0.0.1"), 1));
  EXPECT_TRUE(budget->try_take(asio::ip::make_address("::ffff:10.0.0.2"), 1));
}

}  // namespace
}  // namespace ferrun_server::read_ahead_budget_test
