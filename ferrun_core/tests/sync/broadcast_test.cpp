// race check: it starts threads.
#include "ferrun_core/sync/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_core::sync::broadcast_test {
namespace {

using testing::run_until;
using testing::ThreadedRuntime;

TEST(Broadcast, SendWithoutReceiversIsDroppedAndLateReceiversSeeOnlyLaterMessages) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError{RecvErrorKind::Empty}));
  EXPECT_EQ(tx.send(2), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(late.try_recv(), 3);
}

// A receiver that falls behind by more than the capacity is told how many messages it
// lost, then goes on with the oldest one still kept, in order.
TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  struct Case {
    int sent;
    std::uint64_t missed;
  };
  const Case cases[] = {{1024, 0}, {1025, 1}, {1030, 6}, {3000, 1976}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    BroadcastSender<int> tx(1024);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    int expect = 0;
    if (c.missed > 0) {
      EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError{RecvErrorKind::Lagged, c.missed}));
      expect = static_cast<int>(c.missed);
    }
    for (; expect < c.sent; ++expect) ASSERT_EQ(rx.try_recv(), expect);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError{RecvErrorKind::Empty}));
  }
}

TEST(Broadcast, DroppedReceiverNoLongerCountsAndOthersGoOn) {
  BroadcastSender<std::string> tx(8);
  auto first = std::make_unique<BroadcastReceiver<std::string>>(tx.subscribe());
  auto second = tx.subscribe();
  EXPECT_EQ(tx.send("a"), 2u);
  first.reset();
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(tx.send("b"), 1u);
  EXPECT_EQ(second.try_recv(), "a");
  EXPECT_EQ(second.try_recv(), "b");
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterDraining) {
  asio::io_context io;
  auto tx = std::make_unique<BroadcastSender<int>>(8);
  auto rx = tx->subscribe();
  auto copy = std::make_unique<BroadcastSender<int>>(*tx);
  std::vector<std::expected<int, RecvError>> got;
  auto drain = [&]() -> asio::awaitable<void> {
    for (;;) {
      got.push_back(co_await rx.recv());
      if (!got.back()) co_return;
    }
  };
  asio::co_spawn(io, drain(), asio::detached);
  io.poll();
  tx->send(1);
  tx.reset();
  io.restart();
  io.poll();
  EXPECT_EQ(got.size(), 1u);  // one sender is still there
  copy->send(2);
  copy.reset();
  ASSERT_TRUE(run_until(io, [&] { return got.size() == 3; }));
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 2);
  EXPECT_EQ(got[2], std::unexpected(RecvError{RecvErrorKind::Closed}));
}

// A receiver parked on a runtime that is torn down before the sender: the sender's later
// close must not reach the parked task's wake-up, which belonged to the gone runtime (the
// sanitizers see the freed memory if it does).
TEST(Broadcast, ARuntimeTornDownWhileWaitingLeavesNothingForTheSender) {
  auto tx = std::make_unique<BroadcastSender<int>>(8);
  bool resumed = false;
  {
    asio::io_context io;
    auto rx = std::make_shared<BroadcastReceiver<int>>(tx->subscribe());
    asio::co_spawn(
        io,
        [rx, &resumed]() -> asio::awaitable<void> {
          co_await rx->recv();
          resumed = true;
        },
        asio::detached);
    io.poll();
  }
  EXPECT_EQ(tx->receiver_count(), 0u);  // the frame, and its receiver, went with the runtime
  tx.reset();
  EXPECT_FALSE(resumed);
}

// Producer threads send tagged sequences. A prompt receiver sees each producer's messages
// in order and all of them; a receiver that only starts reading at the end sees exactly
// the last `capacity` messages after one Lagged that accounts for the rest.
TEST(BroadcastStress, ManyProducersOrderAndLagAccounting) {
  ThreadedRuntime rt(4);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  constexpr std::uint64_t kTotal = kProducers * kPerProducer;
  constexpr std::size_t kCapacity = 1024;
  struct Msg {
    int producer;
    int seq;
  };
  BroadcastSender<Msg> tx(kCapacity);
  auto prompt_rx = tx.subscribe();
  auto slow_rx = tx.subscribe();

  // The prompt receiver may still lag when the runtime is slower than the producers;
  // what it does receive stays in order and lost plus received adds up.
  auto prompt = [](BroadcastReceiver<Msg> rx) -> asio::awaitable<std::uint64_t> {
    std::vector<int> last(kProducers, -1);
    std::uint64_t accounted = 0;
    while (accounted < kTotal) {
      auto m = co_await rx.recv();
      if (!m) {
        if (m.error().kind != RecvErrorKind::Lagged) co_return 0;
        accounted += m.error().missed;
        continue;
      }
      if (m->seq <= last[m->producer]) co_return 0;
      last[m->producer] = m->seq;
      ++accounted;
    }
    co_return accounted;
  };
  auto prompt_done = asio::co_spawn(rt.io(), prompt(std::move(prompt_rx)), asio::use_future);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&tx, p] {
      for (int i = 0; i < kPerProducer; ++i) tx.send(Msg{p, i});
    });
  }
  for (auto& t : producers) t.join();

  ASSERT_EQ(prompt_done.wait_for(testing::kDeadline), std::future_status::ready);
  EXPECT_EQ(prompt_done.get(), kTotal);

  auto lag = slow_rx.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error(), (RecvError{RecvErrorKind::Lagged, kTotal - kCapacity}));
  std::size_t received = 0;
  while (slow_rx.try_recv()) ++received;
  EXPECT_EQ(received, kCapacity);
}

}  // namespace
}  // namespace ferrun_core::sync::broadcast_test
