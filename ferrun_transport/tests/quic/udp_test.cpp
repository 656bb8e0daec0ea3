// Batched datagram I/O over loopback: runs sent in one segmenting call come back as the
// same datagrams, byte for byte and from the sender's address, whether the receiving
// socket takes coalesced runs or single datagrams; an oversized datagram is dropped
// without losing the ones after it.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ferrun_transport/quic/udp.hpp"

namespace ferrun_transport::quic::udp_test {
namespace {

// The i / 241 term shifts the pattern slowly so that it does not simply repeat after 251 bytes:
// byte 0 is 0 but byte 251 is 1. A datagram taken from the wrong place in the run therefore shows.
std::uint8_t byte_at(std::size_t i) {
  return static_cast<std::uint8_t>((i * 13 + i / 241) % 251);
}

// The members are initialised in declaration order, and that order matters: both bindings need io,
// and the destination can be read only once the receiver is bound.
struct Pair {
  boost::asio::io_context io;
  UdpBinding sender;
  UdpBinding receiver;
  boost::asio::ip::udp::endpoint to;

  Pair() : sender(bind()), receiver(bind()), to(receiver.socket.local_endpoint()) {}

  // Port 0 lets the system choose a free port, so tests do not collide; the receiver's real port
  // is read back from its local endpoint.
  UdpBinding bind() {
    auto b = udp_socket_bind(
        io.get_executor(),
        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), 1u << 20);
    EXPECT_TRUE(b.has_value());
    return std::move(*b);
  }

  // Collects received datagrams until `want` have come or a generous deadline passes.
  std::vector<std::vector<std::uint8_t>> collect(UdpReceiveBatch& batch, std::size_t want,
                                                 std::vector<std::uint16_t>* ports = nullptr) {
    std::vector<std::vector<std::uint8_t>> got;
    // Waits on the raw descriptor, so io is never run. Each poll lasts at most 200 ms, which lets
    // the deadline be checked even when nothing arrives.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const int fd = receiver.socket.native_handle();
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      if (batch.receive(fd) <= 0) continue;
      // One receive can yield several datagrams, so the result may hold more than was asked for;
      // callers compare the exact count.
      for (std::size_t i = 0; i < batch.size(); ++i) {
        auto d = batch.datagram(i);
        // Copied out because the next turn receives into the same batch.
        got.emplace_back(d.begin(), d.end());
        if (ports != nullptr) {
          // The cast holds because both sockets are bound to IPv4 loopback. The port arrives in
          // network byte order.
          const auto* in = reinterpret_cast<const sockaddr_in*>(batch.from(i));
          ports->push_back(ntohs(in->sin_port));
        }
      }
    }
    return got;
  }
};

// A run of total bytes cut every segment bytes; the last datagram takes the remainder if there is
// one.
struct RunCase {
  std::size_t segment;
  std::size_t total;
};

TEST(UdpBatch, ASegmentedRunComesBackAsItsDatagrams) {
  const RunCase cases[] = {
      {1200, 1200 * 10},        // equal datagrams
      {1444, 1444 * 44 + 100},  // a full run with a short last one
      {500, 500},               // a single datagram
      {1452, 1452 * 3 + 1},     // a one-byte tail
  };
  // Every case runs with coalesced and with single receives. The flag given to the batch must
  // match the socket option, which is set before anything is sent.
  for (const bool gro : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "gro=" << gro << " segment=" << c.segment << " total=" << c.total);
      Pair pair;
      if (gro) {
        ASSERT_TRUE(udp_enable_gro(pair.receiver.socket.native_handle()));
      }
      std::vector<std::uint8_t> data(c.total);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = byte_at(i);
      UdpSender sender(pair.sender.socket.native_handle());
      std::size_t sent = 0;
      ASSERT_EQ(sender.send(pair.to.data(), static_cast<socklen_t>(pair.to.size()), data, c.segment,
                            sent),
                0);
      EXPECT_EQ(sent, c.total);

      // Rounds up so that a short tail counts as a datagram: 4357 bytes in segments of 1452 give
      // 5808 / 1452 = 4.
      const std::size_t want = (c.total + c.segment - 1) / c.segment;
      UdpReceiveBatch batch(gro);
      std::vector<std::uint16_t> ports;
      const auto got = pair.collect(batch, want, &ports);
      ASSERT_EQ(got.size(), want);
      // Position in the original run. Sizes and contents are both checked against it, so a lost,
      // swapped or merged datagram fails the test.
      std::size_t off = 0;
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].size(), std::min(c.segment, c.total - off)) << "datagram " << k;
        for (std::size_t i = 0; i < got[k].size(); ++i) {
          if (got[k][i] != byte_at(off + i)) {
            ADD_FAILURE() << "datagram " << k << " differs at byte " << i;
            // Reports only the first differing byte of a datagram, not one failure for each.
            break;
          }
        }
        off += got[k].size();
        EXPECT_EQ(ports[k], pair.sender.socket.local_endpoint().port());
      }
      EXPECT_EQ(off, c.total);
    }
  }
}

TEST(UdpBatch, ADatagramLargerThanASlotIsDroppedAndTheNextOneArrives) {
  Pair pair;
  UdpSender sender(pair.sender.socket.native_handle());
  // One byte over the slot size. Passing its full size as the segment keeps it a single datagram.
  std::vector<std::uint8_t> big(UdpReceiveBatch::kSlotBytes + 1, 0xAB);
  std::vector<std::uint8_t> small(300, 0xCD);
  std::size_t sent = 0;
  const auto* to = pair.to.data();
  const auto len = static_cast<socklen_t>(pair.to.size());
  // Sending succeeds; the drop happens on the receiving side.
  ASSERT_EQ(sender.send(to, len, big, big.size(), sent), 0);
  ASSERT_EQ(sender.send(to, len, small, small.size(), sent), 0);
  UdpReceiveBatch batch(false);
  // Asks for one datagram although two were sent. If the large one were delivered, even cut short,
  // it would come first and the comparison with the small one would fail.
  const auto got = pair.collect(batch, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], small);
}

}  // namespace
}  // namespace ferrun_transport::quic::udp_test
