/*
 * Sends through copied senders on threads and receives in coroutines on an io_context, whose
 * results come back through futures. The tests follow a value from send to receive in three
 * settings: four sending threads with one receiver, a wait that loses a race against a timer, and
 * a receiver destroyed before its sender.
 */
#include "ferrun_core/sync/unbounded_channel.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

namespace ferrun_core::sync::unbounded_channel_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(UnboundedChannel, ManyThreadsSendAndTheReceiverGetsAllThenTheEnd) {
  constexpr int kThreads = 4, kEach = 2000;
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  asio::io_context io;
  // The coroutine is only queued here and starts when the runner thread calls io.run(). Its loop
  // ends when receive yields an empty optional, expected once each sender is gone; that is why tx
  // is moved into a short scope after the threads have taken their copies.
  auto received = asio::co_spawn(
      io,
      [rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<std::vector<int>>> {
        std::vector<std::vector<int>> per_thread(kThreads);
        while (auto v = co_await rx.receive()) per_thread[v->first].push_back(v->second);
        co_return per_thread;
      },
      asio::use_future);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, sender = tx] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(sender.send({t, i}));
    });
  }
  { auto last = std::move(tx); }
  std::thread runner([&] { io.run(); });
  for (auto& th : threads) th.join();
  ASSERT_EQ(received.wait_for(20s), std::future_status::ready);
  runner.join();
  auto per_thread = received.get();
  for (int t = 0; t < kThreads; ++t) {
    // Threads may interleave freely, but one sender's values keep their order: row t must read 0,
    // 1, up to 1999 with no gap or repeat.
    ASSERT_EQ(per_thread[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(per_thread[t][i], i);
  }
}

// A select that picks another branch cancels the wait; the value that arrives later
// is still there for the next receive.
TEST(UnboundedChannel, AnAbandonedWaitLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = unbounded_channel<int>();
  asio::io_context io;
  bool abandoned = false;
  auto done = asio::co_spawn(
      io,
      [&rx, &abandoned]() -> asio::awaitable<std::optional<int>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
        // Nothing has been sent, so the 0 ms timer wins and the variant holds its second
        // alternative, index 1.
        auto first = co_await (rx.wait_ready() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        abandoned = true;
        co_return co_await rx.receive();
      },
      asio::use_future);
  // Running one handler at a time lets send(7) follow the lost race; the 1 s limit stops an
  // endless wait.
  while (!abandoned && io.run_one_for(1s) > 0) {
  }
  ASSERT_TRUE(abandoned);
  tx.send(7);
  while (done.wait_for(0s) != std::future_status::ready && io.run_one_for(1s) > 0) {
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(done.get(), 7);
}

TEST(UnboundedChannel, SendingToADroppedReceiverFails) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
}

}  // namespace
}  // namespace ferrun_core::sync::unbounded_channel_test
