#include "ferrun_core/sync/blocking.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_core::sync::blocking_test {
namespace {

using testing::ThreadedRuntime;

struct Threads {
  bool fn_on_runtime = true;
  bool resumed_on_runtime = false;
  int value = 0;
};

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  BlockingPool pool(2);
  ThreadedRuntime rt(pool, 2);
  auto result = rt.block_on([&]() -> asio::awaitable<Threads> {
    Threads t;
    t.value = co_await run_blocking(pool, [&] {
      t.fn_on_runtime = rt.io().get_executor().running_in_this_thread();
      return 41 + 1;
    });
    t.resumed_on_runtime = rt.io().get_executor().running_in_this_thread();
    co_return t;
  }());
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->fn_on_runtime);
  EXPECT_TRUE(result->resumed_on_runtime);
  EXPECT_EQ(result->value, 42);
}

TEST(RunBlocking, CarriesExceptionsBack) {
  BlockingPool pool(1);
  ThreadedRuntime rt(pool, 1);
  auto caught = rt.block_on([&]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  ASSERT_TRUE(caught);
  EXPECT_EQ(*caught, "disk on fire");
}

TEST(RunBlocking, VoidAndMoveOnlyResults) {
  BlockingPool pool(1);
  ThreadedRuntime rt(pool, 1);
  auto out = rt.block_on([&]() -> asio::awaitable<int> {
    int side = 0;
    co_await run_blocking(pool, [&] { side = 5; });
    auto p = co_await run_blocking(pool.get_executor(), [] { return std::make_unique<int>(7); });
    co_return side + *p;
  }());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 12);
}

// The function object travels to the pool and back; what it owns is released once.
TEST(RunBlocking, OwningCapturesAreReleasedOnce) {
  BlockingPool pool(1);
  ThreadedRuntime rt(pool, 1);
  auto owned = std::make_shared<int>(3);
  auto out = rt.block_on([&]() -> asio::awaitable<long> {
    auto read = [owned] { return *owned; };
    const int v = co_await run_blocking(pool, read);
    co_return v + owned.use_count();
  }());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 3 + 2);  // `owned` and the copy still held by `read`
  EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace
}  // namespace ferrun_core::sync::blocking_test
