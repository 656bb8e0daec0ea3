// race check: it starts threads.
#include "ferrun_core/sync/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_core::sync::shutdown_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run_until;
using testing::ThreadedRuntime;

asio::awaitable<void> wait_and_count(ShutdownSignal signal, std::atomic<int>& done) {
  co_await signal.wait();
  ++done;
}

TEST(ShutdownSignal, WaitAfterTriggerCompletesAtOnce) {
  asio::io_context io;
  auto signal = shutdown_signal_new();
  shutdown_signal_trigger(signal);
  std::atomic<int> done = 0;
  asio::co_spawn(io, wait_and_count(signal, done), asio::detached);
  io.run();
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(shutdown_signal_is_triggered(signal));
}

TEST(ShutdownSignal, TriggerWakesEveryParkedWaiterAndStaysSet) {
  asio::io_context io;
  ShutdownSignal signal;
  std::atomic<int> done = 0;
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, wait_and_count(signal, done), asio::detached);
  io.poll();  // all three are parked now
  ASSERT_EQ(done, 0);
  EXPECT_FALSE(signal.is_triggered());

  ShutdownSignal copy = signal;  // copies share the state
  copy.trigger();
  copy.trigger();
  ASSERT_TRUE(run_until(io, [&] { return done == 3; }));
  EXPECT_TRUE(signal.is_triggered());
}

TEST(ShutdownSignal, DroppedWaitLeavesLaterWaitsWorking) {
  asio::io_context io;
  ShutdownSignal signal;
  bool timer_won = false;
  // Named, so that the captures outlive the coroutine.
  auto race = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
    auto first = co_await (signal.wait() || timer.async_wait(asio::use_awaitable));
    timer_won = first.index() == 1;
  };
  asio::co_spawn(io, race(), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return timer_won; }));
  EXPECT_FALSE(signal.is_triggered());

  std::atomic<int> done = 0;
  asio::co_spawn(io, wait_and_count(signal, done), asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(done, 0);
  signal.trigger();
  ASSERT_TRUE(run_until(io, [&] { return done == 1; }));
}

// Waiters register from four runtime threads while another thread triggers: whether a
// waiter parked before the trigger, during it or after, it must finish.
TEST(ShutdownSignalStress, WakesWaitersRegisteredBeforeAndDuringTheTrigger) {
  ThreadedRuntime rt(4);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ShutdownSignal signal;
    std::atomic<int> done = 0;
    constexpr int kWaiters = 64;
    for (int i = 0; i < kWaiters / 2; ++i) {
      asio::co_spawn(rt.io(), wait_and_count(signal, done), asio::detached);
    }
    std::thread trigger([&] { signal.trigger(); });
    for (int i = kWaiters / 2; i < kWaiters; ++i) {
      asio::co_spawn(rt.io(), wait_and_count(signal, done), asio::detached);
    }
    trigger.join();
    const auto end = std::chrono::steady_clock::now() + testing::kDeadline;
    while (done < kWaiters && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_EQ(done, kWaiters);
  }
}

// A subscription runs once at the trigger, or at once on a signal already set; one dropped
// before the trigger never runs. Subscribed from another thread while the trigger lands,
// each runs exactly once, by the trigger or by its own subscribe.
TEST(ShutdownSignal, SubscriptionsRunOnceUnlessDropped) {
  ShutdownSignal signal;
  int kept = 0;
  int dropped = 0;
  auto keep = signal.subscribe([&] { ++kept; });
  auto drop = signal.subscribe([&] { ++dropped; });
  drop.reset();
  signal.trigger();
  signal.trigger();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = signal.subscribe([&] { ++late; });
  EXPECT_EQ(late, 1);

  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ShutdownSignal racing;
    constexpr int kSubscribers = 64;
    std::atomic<int> ran = 0;
    std::vector<ShutdownSignal::Subscription> subscriptions;
    std::thread trigger([&] { racing.trigger(); });
    for (int i = 0; i < kSubscribers; ++i)
      subscriptions.push_back(racing.subscribe([&] { ++ran; }));
    trigger.join();
    EXPECT_EQ(ran, kSubscribers);
  }
}

}  // namespace
}  // namespace ferrun_core::sync::shutdown_test
