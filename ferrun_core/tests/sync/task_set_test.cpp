// race check: it starts threads.
#include "ferrun_core/sync/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_core::sync::task_set_test {
namespace {

using testing::ThreadedRuntime;

struct Counters {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
};

// Waits for a signal that nobody triggers unless the test does.
asio::awaitable<void> park(ShutdownSignal never, std::shared_ptr<Counters> c) {
  ++c->started;
  try {
    co_await never.wait();
    ++c->finished;
  } catch (const boost::system::system_error&) {
    ++c->cancelled;
    throw;
  }
}

TEST(TaskSet, JoinWaitsForEveryTask) {
  ThreadedRuntime rt(4);
  TaskSet set(rt.executor());
  ShutdownSignal go;
  auto c = std::make_shared<Counters>();
  for (int i = 0; i < 20; ++i) set.spawn(park(go, c));
  EXPECT_EQ(set.size(), 20u);
  go.trigger();
  ASSERT_TRUE(rt.block_on(set.join()));
  EXPECT_EQ(c->finished, 20);
  EXPECT_EQ(set.size(), 0u);
}

// A spawn made from a runtime thread while the caller holds a lock that the task takes:
// the task must not start inside spawn on the caller's own thread, or it would run under
// (or deadlock on) that lock. Another runtime thread may take it up at once; that is fine.
TEST(TaskSet, ATaskStartsOnlyAfterSpawnHasReturned) {
  ThreadedRuntime rt(2);
  auto set = std::make_shared<TaskSet>(rt.executor());
  auto in_spawn = std::make_shared<std::atomic<bool>>(false);
  auto spawner_thread = std::make_shared<std::thread::id>();
  auto started_in_spawn = std::make_shared<std::atomic<bool>>(false);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto spawner = [](std::shared_ptr<TaskSet> set, std::shared_ptr<std::atomic<bool>> in_spawn,
                    std::shared_ptr<std::thread::id> spawner_thread,
                    std::shared_ptr<std::atomic<bool>> started_in_spawn,
                    std::shared_ptr<std::atomic<bool>> ran) -> asio::awaitable<void> {
    *spawner_thread = std::this_thread::get_id();
    *in_spawn = true;
    set->spawn([](std::shared_ptr<std::atomic<bool>> in_spawn,
                  std::shared_ptr<std::thread::id> spawner_thread,
                  std::shared_ptr<std::atomic<bool>> started_in_spawn,
                  std::shared_ptr<std::atomic<bool>> ran) -> asio::awaitable<void> {
      if (*in_spawn && std::this_thread::get_id() == *spawner_thread) *started_in_spawn = true;
      *ran = true;
      co_return;
    }(in_spawn, spawner_thread, started_in_spawn, ran));
    *in_spawn = false;
    co_return;
  };
  ASSERT_TRUE(rt.block_on(spawner(set, in_spawn, spawner_thread, started_in_spawn, ran)));
  ASSERT_TRUE(rt.block_on(set->join()));
  EXPECT_TRUE(*ran);
  EXPECT_FALSE(*started_in_spawn);
}

TEST(TaskSet, AbortCancelsRunningTasksAndJoinReturns) {
  ThreadedRuntime rt(4);
  TaskSet set(rt.executor());
  ShutdownSignal never;
  auto c = std::make_shared<Counters>();
  for (int i = 0; i < 20; ++i) set.spawn(park(never, c));
  set.abort_all();
  ASSERT_TRUE(rt.block_on(set.join()));
  EXPECT_EQ(c->cancelled + c->finished, c->started);
  EXPECT_EQ(c->finished, 0);

  // The set stays usable: a later task is not touched by the earlier abort.
  set.spawn(park(never, c));
  never.trigger();
  ASSERT_TRUE(rt.block_on(set.join()));
  EXPECT_EQ(c->finished, 1);
}

// Tasks spawned on one strand run there, one at a time, and the set's abort still reaches
// each of them.
TEST(TaskSet, TasksSpawnedOnAStrandRunThereAndAreAborted) {
  ThreadedRuntime rt(4);
  const auto strand = asio::make_strand(rt.executor());
  TaskSet set(rt.executor());
  ShutdownSignal never;
  auto c = std::make_shared<Counters>();
  auto off_strand = std::make_shared<std::atomic<int>>(0);
  const auto task = [](asio::strand<asio::any_io_executor> strand, ShutdownSignal never,
                       std::shared_ptr<Counters> c,
                       std::shared_ptr<std::atomic<int>> off_strand) -> asio::awaitable<void> {
    if (!strand.running_in_this_thread()) ++*off_strand;
    // Resumed after a post: still on the strand.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!strand.running_in_this_thread()) ++*off_strand;
    co_await park(never, c);
  };
  for (int i = 0; i < 20; ++i) set.spawn_on(strand, task(strand, never, c, off_strand));
  const auto end = std::chrono::steady_clock::now() + testing::kDeadline;
  while (c->started < 20 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_EQ(c->started, 20);
  set.abort_all();
  ASSERT_TRUE(rt.block_on(set.join()));
  EXPECT_EQ(c->cancelled, 20);
  EXPECT_EQ(*off_strand, 0);
}

TEST(TaskSet, DroppingTheSetAbortsWhatStillRuns) {
  ThreadedRuntime rt(2);
  ShutdownSignal never;
  auto c = std::make_shared<Counters>();
  {
    TaskSet set(rt.executor());
    for (int i = 0; i < 5; ++i) set.spawn(park(never, c));
  }
  const auto end = std::chrono::steady_clock::now() + testing::kDeadline;
  while (c->cancelled < 5 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(c->cancelled, 5);
}

TEST(TaskSet, EscapedExceptionIsLoggedAndTheTaskLeaves) {
  testing::LogCapture log;
  {
    ThreadedRuntime rt(1);
    TaskSet set(rt.executor());
    set.spawn([]() -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      throw std::runtime_error("socket exploded");
    }());
    ASSERT_TRUE(rt.block_on(set.join()));
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error ferrun_core::sync::task_set: a task ended with an exception "
                             "error=\"socket exploded\""}));
}

// Tasks join and leave from four threads while the test aborts and respawns.
TEST(TaskSetStress, SpawnAbortJoinAcrossThreads) {
  ThreadedRuntime rt(4);
  auto c = std::make_shared<Counters>();
  for (int round = 0; round < 20; ++round) {
    TaskSet set(rt.executor());
    ShutdownSignal half;
    for (int i = 0; i < 50; ++i) {
      if (i % 2 == 0) {
        set.spawn(park(half, c));
      } else {
        set.spawn([](std::shared_ptr<Counters> c) -> asio::awaitable<void> {
          ++c->started;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          ++c->finished;
        }(c));
      }
      if (i == 25) half.trigger();
    }
    set.abort_all();
    ASSERT_TRUE(rt.block_on(set.join()));
    ASSERT_EQ(set.size(), 0u);
  }
  EXPECT_EQ(c->started, c->finished + c->cancelled);
}

}  // namespace
}  // namespace ferrun_core::sync::task_set_test
