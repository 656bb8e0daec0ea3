/*
 * Races a coroutine's work against a stop signal and checks which side decides the result. A
 * second signal, go, controls when the parked work may end, and a flag passed by reference records
 * whether its wait was cancelled. Each task runs on an io_context that the test pumps itself, so
 * signals are triggered at known points between steps.
 */
#include "ferrun_core/sync/until_stopped.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_core::sync::until_stopped_test {
namespace {

using testing::run_until;

// Parks until `go` is triggered, then yields 7; notes whether its wait was cancelled.
asio::awaitable<int> value_after(ShutdownSignal go, bool& cancelled) {
  try {
    // Cancellation arrives here as a system_error. Without the rethrow, cancelled work would fall
    // through and return 7 as if it had finished.
    co_await go.wait();
  } catch (const boost::system::system_error&) {
    cancelled = true;
    throw;
  }
  co_return 7;
}

// Has no wait of its own to cancel, so it can produce its value even with stop already set.
asio::awaitable<int> value_now() {
  co_return 7;
}

TEST(UntilStopped, WorkThatEndsFirstHandsBackItsValue) {
  asio::io_context io;
  ShutdownSignal stop;
  ShutdownSignal go;
  bool cancelled = false;
  // The outer optional tells whether until_stopped has returned, the inner one whether it returned
  // a value or was stopped.
  std::optional<std::optional<int>> out;
  // Named, so that the captures outlive the coroutine.
  auto task = [&]() -> asio::awaitable<void> {
    out = co_await until_stopped(stop, value_after(go, cancelled));
  };
  asio::co_spawn(io, task, asio::detached);
  // Lets the task run until it parks on go, so the trigger wakes a wait already under way.
  io.poll();
  go.trigger();
  ASSERT_TRUE(run_until(io, [&] { return out.has_value(); }));
  EXPECT_EQ(*out, std::optional<int>(7));
  EXPECT_FALSE(cancelled);
}

TEST(UntilStopped, StopCancelsTheWorksWait) {
  asio::io_context io;
  ShutdownSignal stop;
  ShutdownSignal go;  // never triggered
  bool cancelled = false;
  std::optional<std::optional<int>> out;
  // Named, so that the captures outlive the coroutine.
  auto task = [&]() -> asio::awaitable<void> {
    out = co_await until_stopped(stop, value_after(go, cancelled));
  };
  asio::co_spawn(io, task, asio::detached);
  io.poll();
  ASSERT_FALSE(out.has_value());
  stop.trigger();
  ASSERT_TRUE(run_until(io, [&] { return out.has_value(); }));
  EXPECT_EQ(*out, std::nullopt);
  EXPECT_TRUE(cancelled);
}

TEST(UntilStopped, StopSetWhenTheWorkEndsStillWins) {
  asio::io_context io;
  ShutdownSignal stop;
  // Stop is set before either piece of work starts. Both could complete, yet the int form must
  // give an empty optional and the void form false.
  stop.trigger();
  std::optional<std::optional<int>> value;
  std::optional<bool> completed;
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  auto task = [&]() -> asio::awaitable<void> {
    value = co_await until_stopped(stop, value_now());
    completed = co_await until_stopped(stop, nothing());
  };
  asio::co_spawn(io, task, asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return completed.has_value(); }));
  EXPECT_EQ(*value, std::nullopt);
  EXPECT_FALSE(*completed);
}

TEST(UntilStopped, VoidWorkReportsWhetherItCompleted) {
  asio::io_context io;
  ShutdownSignal stop;
  std::optional<bool> timer_done;
  auto task = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // The timer's awaitable has no value, so the result is a bool: true when the work ended
    // without a stop.
    timer_done = co_await until_stopped(stop, timer.async_wait(asio::use_awaitable));
  };
  asio::co_spawn(io, task, asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return timer_done.has_value(); }));
  EXPECT_TRUE(*timer_done);
}

}  // namespace
}  // namespace ferrun_core::sync::until_stopped_test
