// race check: it starts threads.
#include "ferrun_core/sync/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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

// What the caller's executor saw of its copies: those let go on another thread are let go
// slowly, and count as late when the caller had resumed by then.
struct CopyNotes {
  std::thread::id home;
  std::atomic<bool> resumed{false};
  std::atomic<int> late{0};
};

// An io_context executor whose every copy reports to the notes. Small enough for
// any_io_executor to hold each copy itself rather than share one.
template <class Inner>
struct NotedExecutor {
  Inner inner;
  CopyNotes* notes;

  NotedExecutor(Inner i, CopyNotes* n) noexcept : inner(i), notes(n) {}
  NotedExecutor(const NotedExecutor&) noexcept = default;
  NotedExecutor& operator=(const NotedExecutor&) noexcept = default;
  ~NotedExecutor() {
    if (std::this_thread::get_id() == notes->home) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (notes->resumed) ++notes->late;
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner, asio::execution::context);
  }
  auto require(asio::execution::blocking_t::never_t never) const {
    auto r = asio::require(inner, never);
    return NotedExecutor<decltype(r)>(r, notes);
  }
  template <class F>
  void execute(F&& f) const {
    inner.execute(std::forward<F>(f));
  }
  friend bool operator==(const NotedExecutor& a, const NotedExecutor& b) noexcept {
    return a.inner == b.inner;
  }
};

// The pool lets go of every copy of the caller's executor before the caller resumes: a
// copy let go afterwards can outlive the caller's context, which is torn down at once.
TEST(RunBlocking, ThePoolLetsGoOfTheCallersExecutorBeforeTheCallerResumes) {
  BlockingPool pool(1);
  asio::io_context io;
  CopyNotes notes;
  notes.home = std::this_thread::get_id();
  const asio::any_io_executor home = NotedExecutor(io.get_executor(), &notes);
  // The noted executor counts no work of its own; this keeps run() going until the end.
  auto work = asio::make_work_guard(io);
  int value = 0;
  asio::co_spawn(
      home,
      [&]() -> asio::awaitable<void> {
        value = co_await run_blocking(pool, [] { return 7; });
        notes.resumed = true;
        work.reset();
      },
      asio::detached);
  io.run();
  pool.join();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(notes.late.load(), 0);
}

}  // namespace
}  // namespace ferrun_core::sync::blocking_test
