// race check: it starts threads.
// The memory upkeep: a give-back at once on the caller's thread, or queued on the pool;
// a burst of asks costs one give-back after its delay, and an ask after that one asks for
// the next; a wait the runtime drops gives nothing back.
#include "ferrun_core/sync/memory_upkeep.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ferrun_core::sync::memory_upkeep_test {
namespace {

struct Counter {
  std::atomic<int> calls{0};
  std::atomic<bool> off_caller{false};
  std::thread::id caller = std::this_thread::get_id();
  std::function<void()> give_back() {
    return [this] {
      ++calls;
      if (std::this_thread::get_id() != caller) off_caller = true;
    };
  }
};

TEST(MemoryUpkeep, GivesBackNowOnTheCallerOrQueuedOnThePool) {
  boost::asio::io_context runtime;
  boost::asio::thread_pool pool(1);
  Counter counter;
  const auto upkeep = std::make_shared<MemoryUpkeep>(runtime.get_executor(), pool.get_executor(),
                                                     counter.give_back());
  upkeep->give_back_now();
  EXPECT_EQ(counter.calls.load(), 1);
  EXPECT_FALSE(counter.off_caller.load());
  upkeep->give_back_on_pool();
  pool.join();
  EXPECT_EQ(counter.calls.load(), 2);
  EXPECT_TRUE(counter.off_caller.load());
}

TEST(MemoryUpkeep, ABurstOfAsksGivesBackOnceAfterItsDelay) {
  struct Case {
    int asks;
    int give_backs;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{200, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.asks << " asks");
    boost::asio::io_context runtime;
    boost::asio::thread_pool pool(2);
    Counter counter;
    const auto upkeep = std::make_shared<MemoryUpkeep>(runtime.get_executor(), pool.get_executor(),
                                                       counter.give_back());
    const auto burst = upkeep->burst(std::chrono::milliseconds(0));
    // The whole burst comes before the runtime runs the delay's timer.
    for (int i = 0; i < c.asks; ++i) burst->ask();
    runtime.run();
    // An ask after the give-back was sent off asks for another; a few of them, for one.
    for (int i = 0; i < 3; ++i) burst->ask();
    runtime.restart();
    runtime.run();
    pool.join();
    EXPECT_EQ(counter.calls.load(), c.give_backs + 1);
  }
}

TEST(MemoryUpkeep, BurstsOfTwoKindsWaitApart) {
  boost::asio::io_context runtime;
  boost::asio::thread_pool pool(1);
  Counter counter;
  const auto upkeep = std::make_shared<MemoryUpkeep>(runtime.get_executor(), pool.get_executor(),
                                                     counter.give_back());
  const auto one = upkeep->burst(std::chrono::milliseconds(0));
  const auto other = upkeep->burst(std::chrono::milliseconds(0));
  one->ask();
  other->ask();
  runtime.run();
  pool.join();
  EXPECT_EQ(counter.calls.load(), 2);
}

TEST(MemoryUpkeep, AWaitTheRuntimeDropsGivesNothingBack) {
  boost::asio::thread_pool pool(1);
  Counter counter;
  {
    boost::asio::io_context runtime;
    const auto upkeep = std::make_shared<MemoryUpkeep>(runtime.get_executor(), pool.get_executor(),
                                                       counter.give_back());
    upkeep->burst(std::chrono::hours(1))->ask();
    runtime.poll();
  }  // the runtime ends with the wait pending
  pool.join();
  EXPECT_EQ(counter.calls.load(), 0);
}

}  // namespace
}  // namespace ferrun_core::sync::memory_upkeep_test
