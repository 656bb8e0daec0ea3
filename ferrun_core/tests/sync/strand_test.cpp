// race check: it starts threads.
#include "ferrun_core/sync/strand.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_core::sync::strand_test {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::ThreadedRuntime;

asio::awaitable<std::string> word() {
  co_return "seven";
}

asio::awaitable<int> fails() {
  throw std::runtime_error("from the strand");
  co_return 0;
}

// Runs until cancelled; notes that the cancel reached it, on the task's own strand.
asio::awaitable<void> waits_for_ever(std::atomic<bool>& cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    cancelled = true;
    throw;
  }
}

TEST(RunOnOwnStrand, HandsBackTheTasksValueOrItsException) {
  ThreadedRuntime rt;
  EXPECT_EQ(rt.block_on(run_on_own_strand(word())), "seven");
  auto thrown = rt.block_on([]() -> asio::awaitable<std::string> {
    try {
      co_await run_on_own_strand(fails());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing";
  }());
  EXPECT_EQ(thrown, "from the strand");
}

TEST(RunOnOwnStrand, TheCallersCancelReachesTheTask) {
  ThreadedRuntime rt;
  std::atomic<bool> cancelled{false};
  auto won = rt.block_on(run_on_own_strand([&]() -> asio::awaitable<int> {
    asio::steady_timer soon(co_await asio::this_coro::executor, 20ms);
    auto r = co_await (run_on_own_strand(waits_for_ever(cancelled)) ||
                       soon.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }()));
  EXPECT_EQ(won, 1);
  EXPECT_TRUE(cancelled);
}

// A cancel that lands just as the task ends, from another thread: the forwarding must not
// outlive what it points at (the sanitizers see it when it does).
TEST(RunOnOwnStrand, ACancelRacingTheEndIsHarmless) {
  ThreadedRuntime rt(4);
  // The racing caller runs on a strand of its own, as `||` needs on a threaded runtime.
  auto rounds = rt.block_on(run_on_own_strand([]() -> asio::awaitable<int> {
    int finished = 0;
    for (int i = 0; i < 2000; ++i) {
      auto r = co_await (run_on_own_strand(word()) || asio::post(asio::use_awaitable));
      if (r.index() == 0) ++finished;
    }
    co_return finished;
  }()));
  EXPECT_TRUE(rounds.has_value());  // every round ended, whichever branch won it
}

}  // namespace
}  // namespace ferrun_core::sync::strand_test
