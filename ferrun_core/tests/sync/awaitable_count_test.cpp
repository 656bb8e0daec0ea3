// race check: it starts threads.
#include "ferrun_core/sync/awaitable_count.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_core::sync::awaitable_count_test {
namespace {

using namespace std::chrono_literals;
using testing::ThreadedRuntime;

TEST(AwaitableCount, AWaiterWakesWhenTheLastEndsAndNotBefore) {
  ThreadedRuntime rt(2);
  AwaitableCount count;
  count.increment();
  count.increment();
  auto waiting = asio::co_spawn(rt.io(), count.wait_zero(), asio::use_future);
  EXPECT_FALSE(count.decrement());
  // One of the two is still counted, so the waiter has to stay asleep for the whole 50 ms.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(count.value(), 1u);
  EXPECT_FALSE(count.decrement());  // zero, but not sealed
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(count.value(), 0u);
  EXPECT_FALSE(count.decrement());  // never below zero
  EXPECT_EQ(count.value(), 0u);
}

// True means that the count is both sealed and at zero, and it comes from whichever call completes
// that pair. With two counted, the seal and the first decrement return false and the second
// decrement returns true.
TEST(AwaitableCount, SealingAnEmptyCountOrEndingTheLastAfterASealReportsZero) {
  AwaitableCount empty;
  EXPECT_TRUE(empty.seal());
  AwaitableCount busy;
  busy.increment();
  busy.increment();
  EXPECT_FALSE(busy.seal());
  EXPECT_TRUE(busy.sealed());
  EXPECT_FALSE(busy.decrement());
  EXPECT_TRUE(busy.decrement());
}

// The stop and the last end race: exactly one of them learns that nothing is left.
TEST(AwaitableCount, ASealRacingTheLastEndIsSeenByExactlyOne) {
  // A single round may not bring the two calls close together, so the race is run many times with
  // a new count.
  for (int round = 0; round < 500; ++round) {
    AwaitableCount count;
    count.increment();
    std::atomic<int> saw_zero{0};
    // If the seal comes first it sees one left and returns false, and the decrement returns true.
    // If the decrement comes first it returns false for want of a seal, and the seal returns true.
    // Either way the sum is 1.
    std::thread closer([&] { saw_zero += count.seal() ? 1 : 0; });
    std::thread ender([&] { saw_zero += count.decrement() ? 1 : 0; });
    closer.join();
    ender.join();
    ASSERT_EQ(saw_zero.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace ferrun_core::sync::awaitable_count_test
