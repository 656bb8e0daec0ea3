// race check: it starts threads.
#include "ferrun_core/sync/oneshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_core::sync::oneshot_test {
namespace {

using testing::ThreadedRuntime;

TEST(Oneshot, ReplyFromAnotherThreadReachesTheWaiter) {
  ThreadedRuntime rt(2);
  auto [tx, rx] = make_oneshot<std::string>();
  std::thread replier([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("rebound")); });
  auto got = rt.block_on([](OneshotReceiver<std::string> rx)
                             -> asio::awaitable<std::expected<std::string, OneshotClosed>> {
    co_return co_await rx.receive();
  }(std::move(rx)));
  // Joined before the ASSERT below, which returns on failure: destroying a thread that is still
  // joinable would terminate the program.
  replier.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "rebound");
}

// The sender may go before or after the coroutine starts to wait; either way the waiter must end
// with OneshotClosed instead of hanging until the deadline.
TEST(Oneshot, SenderDroppedWithoutReplyClosesTheSlot) {
  ThreadedRuntime rt(1);
  auto [tx, rx] = make_oneshot<std::monostate>();
  // The receiver is a parameter, so it lives in the coroutine frame. A lambda capture would die
  // with the temporary lambda at the end of this statement, while the coroutine may still be
  // running.
  auto waiting = asio::co_spawn(
      rt.io(),
      [](OneshotReceiver<std::monostate> rx)
          -> asio::awaitable<std::expected<std::monostate, OneshotClosed>> {
        co_return co_await rx.receive();
      }(std::move(rx)),
      asio::use_future);
  { auto gone = std::move(tx); }
  ASSERT_EQ(waiting.wait_for(testing::kDeadline), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::unexpected(OneshotClosed{}));
}

TEST(Oneshot, SendAfterTheReceiverLeftIsRefused) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  // Polling an empty slot yields no value and leaves the receiver in place; the sender sees the
  // slot closed only once the receiver is destroyed.
  EXPECT_FALSE(rx.try_receive().has_value());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

// The second send is refused and does not overwrite the stored value, so the receiver still gets
// 1.
TEST(Oneshot, OnlyTheFirstSendCounts) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  auto got = rx.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
}

}  // namespace
}  // namespace ferrun_core::sync::oneshot_test
