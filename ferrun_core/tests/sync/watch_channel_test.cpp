// race check: it starts threads.
#include "ferrun_core/sync/watch_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_core::sync::watch_channel_test {
namespace {

using testing::run_until;
using testing::ThreadedRuntime;

// The version counts publications from 0: sending 1 over 1 leaves it at 0, sending 2 makes it 1
// and replace(3) makes it 2. A new receiver counts the value present at subscription as seen.
TEST(WatchChannel, SendIfChangedPublishesOnlyRealChanges) {
  auto ch = std::make_shared<WatchChannel<int>>(1);
  auto rx = ch->subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(ch->send_if_changed(1));
  EXPECT_EQ(ch->version(), 0u);
  EXPECT_FALSE(rx.has_changed());

  EXPECT_TRUE(ch->send_if_changed(2));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());

  EXPECT_EQ(ch->replace(3), 2);
  // The callback's return value decides whether a change is published. Here v is 3, so it returns
  // false and the version stays at 2.
  EXPECT_FALSE(ch->send_if_modified([](int& v) { return v == 0; }));
  EXPECT_EQ(ch->version(), 2u);
}

// A parked receiver is not woken by a publication of the same value and gets the one
// value that differs, together with the version it was published as.
TEST(WatchChannel, ParkedReceiverWakesOnlyForANewVersion) {
  asio::io_context io;
  auto ch = std::make_shared<WatchChannel<int>>(0);
  auto rx = ch->subscribe();
  // The outer optional shows that the wait ended; an empty inner one would mean that the channel
  // closed.
  std::optional<std::optional<int>> got;
  auto wait = [&]() -> asio::awaitable<void> { got = co_await rx.changed(); };
  asio::co_spawn(io, wait(), asio::detached);
  io.poll();
  ch->send_if_changed(0);
  // A poll that runs out of work leaves the context stopped, and a stopped context runs no
  // handlers until it is restarted.
  io.restart();
  io.poll();
  EXPECT_FALSE(got.has_value());

  ch->send(7);
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, std::optional<int>(7));
  EXPECT_EQ(rx.seen_version(), ch->version());
}

TEST(WatchChannel, CloseEndsWaitsAfterTheLastUnseenValue) {
  asio::io_context io;
  auto ch = std::make_shared<WatchChannel<int>>(0);
  auto rx = ch->subscribe();
  // Both calls come before the receiver waits, so 5 is still unseen at the close: the first
  // changed yields 5, the second an empty optional.
  ch->send(5);
  ch->close();
  std::vector<std::optional<int>> got;
  auto drain = [&]() -> asio::awaitable<void> {
    got.push_back(co_await rx.changed());
    got.push_back(co_await rx.changed());
  };
  asio::co_spawn(io, drain(), asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{5, std::nullopt}));
}

// Producers on several threads raise a shared maximum; receivers on the runtime follow
// it. Every value a receiver gets is new (strictly larger: no spurious change) and every
// receiver reaches the final value (no lost update).
TEST(WatchChannelStress, ManyProducersNoLostOrSpuriousUpdates) {
  ThreadedRuntime rt(4);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  constexpr int kFinal = kProducers * kPerProducer;
  constexpr int kReceivers = 6;
  auto ch = std::make_shared<WatchChannel<int>>(0);
  std::atomic<int> next{1};
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};

  for (int r = 0; r < kReceivers; ++r) {
    // The receiver and the references are parameters, which live in the coroutine's frame.
    // Captures would belong to the temporary lambda and dangle after the first suspension.
    asio::co_spawn(
        rt.io(),
        [](WatchReceiver<int> rx, std::atomic<int>& finished,
           std::atomic<int>& failures) -> asio::awaitable<void> {
          // A receiver that starts late may already find 8000 here. It then skips the loop, as no
          // newer version would come to wake it.
          int last = rx.borrow_and_update();
          while (last != kFinal) {
            auto v = co_await rx.changed();
            // An empty result is a failure too, because nothing closes the channel during this
            // test.
            if (!v || *v <= last) {
              ++failures;
              break;
            }
            last = *v;
          }
          ++finished;
        }(ch->subscribe(), finished, failures),
        asio::detached);
  }

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Hands out each number from 1 to 8000 exactly once across the producers.
        const int mine = next++;
        ch->send_if_modified([&](int& v) {
          // Numbers can reach the channel out of order: if 6 is published before 5, then 5 is
          // dropped, so the value only rises.
          if (mine <= v) return false;
          v = mine;
          return true;
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(ch->borrow(), kFinal);

  // Receivers may still be catching up after the producers are joined. The deadline turns a lost
  // wake-up into a failed check instead of a hang.
  const auto end = std::chrono::steady_clock::now() + testing::kDeadline;
  while (finished < kReceivers && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(finished, kReceivers);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace ferrun_core::sync::watch_channel_test
