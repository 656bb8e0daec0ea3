// The send queue over loopback: batches handed over from the sealing side reach the peer
// whole and in order, whatever their segment sizes; the queue reports itself full at its
// limit and calls back once, when a batch has gone, so the sealing side can go on; a small
// batch goes at once unless another is ahead of it.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ferrun_transport/quic/endpoint.hpp"
#include "ferrun_transport/quic/send_queue.hpp"

namespace ferrun_transport::quic::send_queue_test {
namespace {

namespace asio = boost::asio;

UdpBinding bind_loopback(asio::io_context& io) {
  auto b = udp_socket_bind(io.get_executor(),
                           asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0), 4u << 20);
  EXPECT_TRUE(b.has_value());
  return std::move(*b);
}

struct Fixture {
  asio::io_context io;
  // Keeps poll() running handlers after the context has once run out of work.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  UdpBinding receiver = bind_loopback(io);
  asio::ip::udp::endpoint to = receiver.socket.local_endpoint();
  std::shared_ptr<EndpointCore> core =
      std::make_shared<EndpointCore>(bind_loopback(io).socket, io.get_executor());
  std::atomic<int> rooms{0};
  std::shared_ptr<UdpSendQueue> queue =
      std::make_shared<UdpSendQueue>(core, [this] { rooms.fetch_add(1); });

  // A batch of `count` packets of `segment` bytes (the last `last` bytes long), each
  // packet stamped with its batch and packet number.
  UdpSendQueue::Batch batch(std::uint8_t number, std::size_t segment, std::size_t count,
                            std::size_t last) {
    UdpSendQueue::Batch b;
    b.data = queue->take(segment * count);
    b.segment = segment;
    b.len = segment * (count - 1) + last;
    for (std::size_t i = 0; i < b.len; ++i) {
      b.data[i] = static_cast<std::uint8_t>(number * 31 + i / segment * 7 + i % 13);
    }
    std::memcpy(&b.to, to.data(), to.size());
    b.to_len = static_cast<socklen_t>(to.size());
    return b;
  }

  // Every datagram that arrives until `want` have come or a generous deadline passes.
  std::vector<std::vector<std::uint8_t>> collect(std::size_t want) {
    UdpReceiveBatch rx(false);
    std::vector<std::vector<std::uint8_t>> got;
    const int fd = receiver.socket.native_handle();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      io.poll();
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (rx.receive(fd) <= 0) continue;
      for (std::size_t i = 0; i < rx.size(); ++i) {
        auto d = rx.datagram(i);
        got.emplace_back(d.begin(), d.end());
      }
    }
    return got;
  }
};

TEST(UdpSendQueue, BatchesArriveWholeAndInOrder) {
  Fixture f;
  struct Shape {
    std::size_t segment, count, last;
  };
  // Runs of full-size packets, a short tail, a single datagram, an MTU-probe-sized run,
  // and the most one segmenting send carries.
  const std::vector<Shape> shapes = {
      {1200, 5, 1200}, {1444, 20, 700}, {90, 1, 90}, {1472, 3, 1472}, {1000, 64, 1}};
  std::vector<UdpSendQueue::Batch> sent;
  std::size_t want = 0;
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    auto b =
        f.batch(static_cast<std::uint8_t>(k), shapes[k].segment, shapes[k].count, shapes[k].last);
    sent.push_back(b);
    want += shapes[k].count;
    if (!f.queue->push(std::move(b))) {
      // Full: wait for the room callback before the next one, as a connection does.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (f.rooms.load() == 0 && std::chrono::steady_clock::now() < until) f.io.poll();
      ASSERT_GT(f.rooms.exchange(0), 0);
    }
  }
  const auto got = f.collect(want);
  ASSERT_EQ(got.size(), want);
  std::size_t at = 0;
  for (std::size_t k = 0; k < sent.size(); ++k) {
    SCOPED_TRACE(k);
    for (std::size_t off = 0; off < sent[k].len; off += sent[k].segment, ++at) {
      const std::size_t n = std::min(sent[k].segment, sent[k].len - off);
      const std::vector<std::uint8_t> expected(sent[k].data.begin() + off,
                                               sent[k].data.begin() + off + n);
      EXPECT_EQ(got[at], expected) << "datagram " << at;
    }
  }
  EXPECT_EQ(f.queue->queued(), 0u);
}

TEST(UdpSendQueue, FullAtItsLimitAndCallsBackOnceWhenABatchHasGone) {
  Fixture f;
  // Batches too large to go at once: nothing drains while the context is not run, so the
  // limit is reached for certain.
  constexpr std::size_t kPackets = UdpSendQueue::kInlineBytes / 1000 + 1;
  for (std::size_t k = 0; k + 1 < UdpSendQueue::kMaxQueued; ++k) {
    EXPECT_TRUE(f.queue->push(f.batch(static_cast<std::uint8_t>(k), 1000, kPackets, 1000)));
  }
  EXPECT_FALSE(f.queue->push(f.batch(9, 1000, kPackets, 1000)));
  EXPECT_EQ(f.queue->queued(), UdpSendQueue::kMaxQueued);
  EXPECT_EQ(f.rooms.load(), 0);

  const auto got = f.collect(kPackets * UdpSendQueue::kMaxQueued);
  EXPECT_EQ(got.size(), kPackets * UdpSendQueue::kMaxQueued);
  EXPECT_EQ(f.rooms.load(), 1);
  EXPECT_EQ(f.queue->queued(), 0u);
  // Below the limit again: a push is taken without a wait.
  EXPECT_TRUE(f.queue->push(f.batch(10, 1000, 1, 500)));
  const auto more = f.collect(1);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].size(), 500u);
  EXPECT_EQ(f.rooms.load(), 1);
}

// A small batch with nothing ahead of it is on the wire when push returns, without the
// context running; one pushed behind a queued batch waits for it and keeps the order.
TEST(UdpSendQueue, ASmallBatchGoesAtOnceUnlessAnotherIsAheadOfIt) {
  Fixture f;
  const auto small = f.batch(1, 300, 2, 120);
  EXPECT_TRUE(f.queue->push(small));
  EXPECT_EQ(f.queue->queued(), 0u);
  const int fd = f.receiver.socket.native_handle();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the small batch waited for the context";
  const auto first = f.collect(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].size(), 300u);
  EXPECT_EQ(first[1].size(), 120u);

  constexpr std::size_t kPackets = UdpSendQueue::kInlineBytes / 1000 + 1;
  const auto large = f.batch(2, 1000, kPackets, 1000);
  const auto after = f.batch(3, 200, 1, 200);
  EXPECT_TRUE(f.queue->push(large));
  EXPECT_TRUE(f.queue->push(after));
  EXPECT_EQ(f.queue->queued(), 2u);
  const auto got = f.collect(kPackets + 1);
  ASSERT_EQ(got.size(), kPackets + 1);
  EXPECT_EQ(got.front(), std::vector<std::uint8_t>(large.data.begin(), large.data.begin() + 1000));
  EXPECT_EQ(got.back(), std::vector<std::uint8_t>(after.data.begin(), after.data.begin() + 200));
}

}  // namespace
}  // namespace ferrun_transport::quic::send_queue_test
