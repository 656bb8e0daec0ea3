// race check: it starts threads.
#include "ferrun_core/sync/async_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_core::sync::async_mutex_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run_until;
using testing::ThreadedRuntime;

// The pointers are taken by value so that the coroutine keeps the mutex and the list alive while
// it waits. The guard is released when the coroutine ends, which hands the lock to the next
// waiter.
asio::awaitable<void> take_in_turn(std::shared_ptr<AsyncMutex> m,
                                   std::shared_ptr<std::vector<int>> order, int who) {
  auto guard = co_await m->lock();
  order->push_back(who);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  auto m = std::make_shared<AsyncMutex>();
  auto order = std::make_shared<std::vector<int>>();
  // Holding the lock from the start forces all five tasks to queue; without it each would finish
  // at once and no queue would be tested.
  auto held = m->try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m->try_lock());
  for (int who = 0; who < 5; ++who) {
    asio::co_spawn(io, take_in_turn(m, order, who), asio::detached);
    io.poll();  // parks each before the next arrives
  }
  EXPECT_TRUE(order->empty());
  held.reset();
  ASSERT_TRUE(run_until(io, [&] { return order->size() == 5; }));
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The lock is free again once the last waiter is done.
  EXPECT_TRUE(m->try_lock());
}

// A waiter that gives up leaves the queue; the lock still reaches the one behind it.
TEST(AsyncMutex, CancelledWaiterDoesNotStallTheQueue) {
  asio::io_context io;
  auto m = std::make_shared<AsyncMutex>();
  auto order = std::make_shared<std::vector<int>>();
  auto held = m->try_lock();
  bool gave_up = false;
  auto impatient = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // Whichever side finishes first cancels the other. The lock is held throughout, so the timer
    // wins and the index is 1.
    auto r = co_await (m->lock() || timer.async_wait(asio::use_awaitable));
    gave_up = r.index() == 1;
  };
  asio::co_spawn(io, impatient(), asio::detached);
  // Runs the impatient task up to its wait, so that it stands in the queue ahead of task 1.
  io.poll();
  asio::co_spawn(io, take_in_turn(m, order, 1), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return gave_up; }));
  // Released only after the first waiter gave up, so the lock has to pass over its place to reach
  // task 1.
  held.reset();
  ASSERT_TRUE(run_until(io, [&] { return order->size() == 1; }));
  EXPECT_TRUE(m->try_lock());
}

// Tasks on four threads update unguarded state under the lock; any overlap shows as a
// lost increment here and as a race under ThreadSanitizer.
TEST(AsyncMutexStress, ExcludesAcrossThreads) {
  ThreadedRuntime rt(4);
  auto m = std::make_shared<AsyncMutex>();
  struct Shared {
    long counter = 0;
    int inside = 0;
    int overlaps = 0;
  };
  auto shared = std::make_shared<Shared>();
  constexpr int kTasks = 16;
  constexpr int kRounds = 500;
  auto worker = [](std::shared_ptr<AsyncMutex> m,
                   std::shared_ptr<Shared> s) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await m->lock();
      if (++s->inside != 1) ++s->overlaps;
      // Reading before the suspension and writing after it widens the window: two tasks inside
      // together would both store the same seen + 1, and one increment would be lost.
      const long seen = s->counter;
      co_await asio::post(ex, asio::use_awaitable);  // hold the lock across a suspension
      s->counter = seen + 1;
      --s->inside;
    }
  };
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(rt.io(), worker(m, shared), asio::use_future));
  }
  // A bounded wait turns a lost wakeup into a failure instead of a hang.
  for (auto& f : done) ASSERT_EQ(f.wait_for(testing::kDeadline), std::future_status::ready);
  // Taking the lock shows that no worker kept it. The total should then be 16 times 500, which is
  // 8000.
  auto guard = m->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(shared->counter, kTasks * kRounds);
  EXPECT_EQ(shared->overlaps, 0);
}

}  // namespace
}  // namespace ferrun_core::sync::async_mutex_test
