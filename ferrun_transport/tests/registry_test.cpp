// The connection registry on an injected clock: counters, devices and their pruning,
// client names, send rates and the QUIC window-collapse detector.
#include "ferrun_transport/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/recording_sink.hpp"

namespace ferrun_transport::registry_test {
namespace {

namespace ip = boost::asio::ip;
using ferrun_core::LibraryEvent;

PeerAddress peer(const char* addr, unsigned short port = 50000) {
  return PeerAddress(ip::make_address(addr), port);
}

// Stands in for a live QUIC connection. The registry and the test share the object, so a test
// changes the numbers in value between samples and the next stats() call returns them.
class FakeQuic final : public QuicConnectionHandle {
 public:
  QuicPathStats stats() const override { return value; }
  QuicPathStats value;
};

// Clock and sink are declared before the registry because its initialiser uses them. Each test
// gets a new fixture, so ids start at 1 and no device carries over.
struct RegistryFixture : ::testing::Test {
  std::shared_ptr<ferrun_core::testing::ManualClock> clock =
      std::make_shared<ferrun_core::testing::ManualClock>();
  std::shared_ptr<ferrun_core::testing::RecordingSink> sink =
      std::make_shared<ferrun_core::testing::RecordingSink>();
  std::shared_ptr<ConnectionRegistry> registry = connection_registry_new(clock, sink);

  // The connection lasts as long as the returned registration, so the caller must keep it; letting
  // it go ends the connection at once. There is no QUIC handle to pass for TCP.
  ConnectionRegistration tcp(const char* addr) {
    return registry->register_connection(TransportKind::Tcp, peer(addr), nullptr);
  }
};

TEST_F(RegistryFixture, IdsGrowByOneAndCountersReachTheTotals) {
  auto a = tcp("127.0.0.1");
  auto b = tcp("127.0.0.1");
  EXPECT_EQ(a.context().id, 1u);
  EXPECT_EQ(b.context().id, 2u);
  {
    // Ends at the closing brace, yet its id stays used and it still counts in the totals below.
    auto c = tcp("10.0.0.2");
    EXPECT_EQ(c.context().id, 3u);
  }
  auto d = tcp("10.0.0.2");
  EXPECT_EQ(d.context().id, 4u);  // never reused

  a.context().bytes->add_sent(100);
  a.context().bytes->add_received(7);
  b.context().bytes->add_sent(20);
  connection_stream_started(a.context());
  connection_stream_started(a.context());
  // The flag marks the stream as failed. Two started and one finished this way gives 1 open, 2 in
  // total and 1 failed.
  connection_stream_finished(a.context(), true);
  connection_note_request(a.context(), std::nullopt);

  const auto t = registry->totals();
  EXPECT_EQ(t.bytes_sent, 120u);
  EXPECT_EQ(t.open_streams, 1u);
  EXPECT_EQ(t.streams_total, 2u);
  EXPECT_EQ(t.streams_failed, 1u);
  // Counts registrations made, not live connections: the third has already ended.
  EXPECT_EQ(t.tcp_connections, 4u);
  EXPECT_EQ(t.quic_connections, 0u);
  // The same events are counted per connection and in the totals, so both sides are checked.
  EXPECT_EQ(a.context().shared->open_streams.load(), 1u);
  EXPECT_EQ(a.context().shared->requests.load(), 1u);
  EXPECT_EQ(a.context().bytes->received(), 7u);
  EXPECT_EQ(registry->shared_totals()->bytes->received(), 7u);

  registry->note_refused();
  EXPECT_EQ(registry->totals().refused, 1u);
}

// An IPv4 address mapped into IPv6 must lead to the same device as its plain form, or one client
// would show up twice.
TEST_F(RegistryFixture, MappedAndPlainIpv4AreOneDevice) {
  auto a = tcp("192.0.2.7");
  auto b = registry->register_connection(TransportKind::Quic, peer("::ffff:192.0.2.7"),
                                         std::make_shared<FakeQuic>());
  const auto v4 = ip::make_address("192.0.2.7");
  // The second connection raises no event: a device is announced once, with the transport of its
  // first connection.
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0], LibraryEvent::connection_opened(v4, TransportKind::Tcp));

  auto snap = registry->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].ip, v4);
  EXPECT_EQ(snap[0].rows.size(), 2u);
  // Only the row registered with a QUIC handle has QUIC statistics.
  EXPECT_TRUE(snap[0].rows[1].quic_stats.has_value());
  EXPECT_FALSE(snap[0].rows[0].quic_stats.has_value());
  EXPECT_EQ(snap[0].rows[1].peer, peer("::ffff:192.0.2.7"));  // the row keeps the raw peer

  { auto gone = std::move(a); }
  // One of two connections has ended, so the device is still connected and nothing is reported
  // until the last one goes.
  EXPECT_EQ(sink->events().size(), 1u);
  { auto gone = std::move(b); }
  ASSERT_EQ(sink->events().size(), 2u);
  EXPECT_EQ(sink->events()[1], LibraryEvent::connection_closed(v4));
}

TEST_F(RegistryFixture, ClientNameIsTrimmedCutAndKeptOverBlankNames) {
  auto a = tcp("10.0.0.1");
  const std::string seventy(70, 'x');
  connection_note_request(a.context(), std::string("  Living room  "));
  EXPECT_EQ(a.context().shared->client_name(), "Living room");
  // A name of nothing but spaces is treated as no name and does not erase the earlier one.
  connection_note_request(a.context(), std::string("   "));
  EXPECT_EQ(a.context().shared->client_name(), "Living room");
  connection_note_request(a.context(), seventy);
  EXPECT_EQ(a.context().shared->client_name(), std::string(64, 'x'));
  // Characters, not bytes: 70 two-byte letters keep 64 letters.
  std::string wide;
  // One letter encoded as two bytes in UTF-8. The cut at 64 letters leaves 128 bytes; a cut at 64
  // bytes would leave only 32 letters.
  for (int i = 0; i < 70; ++i) wide += "\xC3\xA9";
  connection_note_request(a.context(), wide);
  EXPECT_EQ(a.context().shared->client_name()->size(), 128u);
  // Every request counts, including the one with the blank name.
  EXPECT_EQ(a.context().shared->requests.load(), 4u);
}

TEST_F(RegistryFixture, SnapshotPicksTheMostRecentlyActiveNameAndRemembersIt) {
  auto a = tcp("10.0.0.1");
  clock->advance_ms(10);
  auto b = tcp("10.0.0.1");
  connection_note_request(b.context(), std::string("headset b"));
  // Activity is seen when the registry looks: both changed since the last look, so both
  // count as active now and the later connection's name wins the tie.
  EXPECT_EQ(registry->snapshot()[0].client_name, "headset b");
  clock->advance_ms(10);
  // Only this connection has changed since the last snapshot, so the other keeps its earlier
  // activity time and loses.
  connection_note_request(a.context(), std::string("headset a"));
  auto snap = registry->snapshot();  // a is active at the later time
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].client_name, "headset a");
  EXPECT_EQ(snap[0].requests, 2u);
  ASSERT_EQ(snap[0].rows.size(), 2u);
  EXPECT_EQ(snap[0].rows[0].id, a.context().id);  // ordered by connection time

  clock->advance_ms(10);
  // A request without a name still counts as activity, which is enough to bring this connection's
  // stored name back to the front.
  connection_note_request(b.context(), std::nullopt);  // b active again, name unchanged
  snap = registry->snapshot();
  EXPECT_EQ(snap[0].client_name, "headset b");

  { auto gone = std::move(a); }
  { auto gone = std::move(b); }
  // With both connections gone the device stays for a while, keeping the last chosen name and all
  // three requests.
  snap = registry->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_TRUE(snap[0].rows.empty());
  EXPECT_EQ(snap[0].client_name, "headset b");
  EXPECT_EQ(snap[0].requests, 3u);
  // The clock's starting value, when the first connection was registered; the 30 ms since then do
  // not move it.
  EXPECT_EQ(snap[0].first_seen_ms, 1'700'000'000'000);
}

TEST_F(RegistryFixture, IdleDeviceIsForgottenAtSixtySeconds) {
  { auto a = tcp("10.0.0.1"); }
  // One millisecond short of the limit. No timer is involved: the snapshot applies the limit at
  // the clock's current reading.
  clock->advance_ms(59'999);
  EXPECT_EQ(registry->snapshot().size(), 1u);
  clock->advance_ms(1);
  EXPECT_TRUE(registry->snapshot().empty());

  // A device with a live connection is never pruned.
  auto b = tcp("10.0.0.2");
  // Ten times the idle limit.
  clock->advance_ms(600'000);
  EXPECT_EQ(registry->snapshot().size(), 1u);
}

TEST_F(RegistryFixture, AtMost64IdleDevicesOldestGoFirst) {
  // The IPv6 device and the first IPv4 one share the oldest time: IPv4 sorts first.
  { auto v6 = tcp("fd00::1"); }
  { auto first = tcp("10.0.1.0"); }
  // Adds 63 more devices, each a millisecond newer than the one before and idle at once. With the
  // two above that makes 65, one over the limit.
  for (int i = 1; i < 64; ++i) {
    clock->advance_ms(1);
    auto r = tcp(("10.0.1." + std::to_string(i)).c_str());
  }
  auto snap = registry->snapshot();
  ASSERT_EQ(snap.size(), 64u);
  for (const auto& s : snap) EXPECT_NE(s.ip, ip::make_address("10.0.1.0"));
  // The IPv6 device is now the oldest one left, so it comes last in the newest-first order.
  EXPECT_EQ(snap.back().ip, ip::make_address("fd00::1"));
  // Newest first.
  EXPECT_EQ(snap.front().ip, ip::make_address("10.0.1.63"));
}

TEST_F(RegistryFixture, TcpGetsASendRateButNeverCollapses) {
  auto a = tcp("10.0.0.1");
  clock->advance_ms(1000);
  // 2,000,000 bytes in one second are 16 Mbit/s. No send queue is watched here, so everything sent
  // counts as received.
  a.context().bytes->add_sent(2'000'000);
  EXPECT_TRUE(registry->sample_quic_windows().empty());
  EXPECT_DOUBLE_EQ(a.context().shared->send_rate_bps.load(), 16'000'000.0);
  // A whole window without new bytes brings the rate to exactly 0.
  clock->advance_ms(kSendRateWindowMs);
  EXPECT_TRUE(registry->sample_quic_windows().empty());
  EXPECT_DOUBLE_EQ(a.context().shared->send_rate_bps.load(), 0.0);
  EXPECT_TRUE(registry->window_collapses().empty());
  // The window report exists only for QUIC connections.
  EXPECT_FALSE(connection_quic_window_report(a.context()).has_value());
}

// One sampler tick: the clock moves on, the connection's writers have counted `sent` bytes
// and its peer has acknowledged `acked` of them, and the rate then reads `bps`.
struct RateStep {
  std::int64_t advance_ms;
  // This and acked are running totals since the connection began, not amounts for the step.
  std::uint64_t sent;
  std::uint64_t acked;
  double bps;
};

struct RateCase {
  const char* name;
  std::vector<RateStep> steps;
};

TEST_F(RegistryFixture, SendRateIsWhatThePeerReceivedOverTheLastSeconds) {
  // The rate is the growth in received bytes, times 8, over the time since the window's first
  // sample. When the transfer stops at 3 MB, the sample at 8 s still starts at 0 and gives 24 Mbit
  // / 8 s = 3 Mbit/s; at 13 s it starts from the one taken at 3 s, with nothing received since,
  // and gives 0.
  const std::vector<RateCase> cases = {
      {"a 4 Mbit/s reader served in bursts of 1.5 MB reads 4 Mbit/s throughout",
       {{1000, 1'500'000, 500'000, 4e6},
        {1000, 1'500'000, 1'000'000, 4e6},
        {1000, 1'500'000, 1'500'000, 4e6},
        {1000, 3'000'000, 2'000'000, 4e6},
        {1000, 3'000'000, 2'500'000, 4e6},
        {1000, 3'000'000, 3'000'000, 4e6}}},
      {"a peer taking 5 MB lumps every 10 s reads 4 Mbit/s between them, never 0",
       {{1000, 5'000'000, 5'000'000, 40e6},
        {4000, 5'000'000, 5'000'000, 8e6},
        {5000, 5'000'000, 5'000'000, 4e6},
        {1000, 10'000'000, 10'000'000, 4e6},
        {4000, 10'000'000, 10'000'000, 4e6},
        {5000, 10'000'000, 10'000'000, 4e6}}},
      // The window reaches back to the last sample at or before its start.
      {"a transfer that stops fades over the window, then reads 0",
       {{1000, 1'000'000, 1'000'000, 8e6},
        {1000, 2'000'000, 2'000'000, 8e6},
        {1000, 3'000'000, 3'000'000, 8e6},
        {5000, 3'000'000, 3'000'000, 3e6},
        {5000, 3'000'000, 3'000'000, 0.0}}},
      {"a reading below the last one never takes received bytes back",
       {{1000, 1'000'000, 1'000'000, 8e6}, {1000, 1'000'000, 0, 4e6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handle and registration for each case, so no samples carry over from the previous one.
    auto quic = std::make_shared<FakeQuic>();
    quic->value.cwnd = 1'000'000;  // far from a collapse
    auto reg = registry->register_connection(TransportKind::Quic, peer("10.0.0.9"), quic);
    std::uint64_t counted = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      SCOPED_TRACE(i);
      clock->advance_ms(step.advance_ms);
      // The writers' counter takes increments, so the step's total is turned into the difference
      // from the last. The totals in the table never fall, which keeps the unsigned subtraction
      // from wrapping.
      reg.context().bytes->add_sent(step.sent - counted);
      counted = step.sent;
      // Set before sampling, because the rate follows this figure and not the bytes just counted
      // as sent.
      quic->value.acked_stream_bytes = step.acked;
      EXPECT_TRUE(registry->sample_quic_windows().empty());
      EXPECT_NEAR(reg.context().shared->send_rate_bps.load(), step.bps, 1e-6);
    }
  }
}

TEST_F(RegistryFixture, DeviceTotalKeepsTheBytesOfEndedConnections) {
  // Takes a new snapshot on every call and also checks that all connections still share one
  // device.
  auto total = [&] {
    const auto snap = registry->snapshot();
    EXPECT_EQ(snap.size(), 1u);
    return snap.empty() ? 0 : snap[0].bytes_sent;
  };
  // Held in an optional so that the connection can be ended in the middle of the test.
  auto a = std::make_optional(tcp("10.0.0.1"));
  auto b = std::make_optional(
      registry->register_connection(TransportKind::Tcp, peer("::ffff:10.0.0.1", 50001), nullptr));
  a->context().bytes->add_sent(1000);
  b->context().bytes->add_sent(500);
  EXPECT_EQ(total(), 1500u);
  // The ended connection's 1000 bytes must pass to the device exactly once: lost, the sum would be
  // 500; counted twice, 2500.
  a.reset();
  EXPECT_EQ(total(), 1500u);
  b.reset();
  EXPECT_EQ(registry->snapshot()[0].rows.size(), 0u);
  EXPECT_EQ(total(), 1500u);
  // A new connection from the same address picks up the remembered device, so its 100 bytes add to
  // the 1500.
  auto c = tcp("10.0.0.1");
  c.context().bytes->add_sent(100);
  EXPECT_EQ(total(), 1600u);
  EXPECT_EQ(registry->totals().bytes_sent, 1600u);
}

TEST_F(RegistryFixture, TcpRateCountsOnlyWhatLeftTheSocketsQueue) {
  // A loopback pair whose receiver reads nothing at first: what does not fit its small
  // buffer waits in the sender's queue and has not been received.
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket receiver(io, ip::tcp::v4());
  // Set before connecting, because the receive window is agreed from the buffer size when the
  // connection is set up.
  receiver.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
  receiver.connect(acceptor.local_endpoint());
  ip::tcp::socket sender = acceptor.accept();
  // Lets the writes below stop with an error once the buffers are full; a blocking write would
  // wait forever for a receiver that is not reading.
  sender.non_blocking(true);

  auto reg = tcp("127.0.0.1");
  const auto& ctx = reg.context();
  // Links the connection's shared state to the socket, so that the bytes still queued there can be
  // asked for. It is an optional so that it can be detached while the socket is still open.
  std::optional<TcpSendQueueWatch> watch(std::in_place, ctx.shared, sender.native_handle());
  const std::vector<char> chunk(64 * 1024, 'x');
  std::uint64_t written = 0;
  for (int i = 0; i < 1000; ++i) {
    boost::system::error_code ec;
    // May take only part of the chunk, so the returned count is added up and not the chunk size.
    const auto n = sender.write_some(boost::asio::buffer(chunk), ec);
    if (ec) break;
    written += n;
  }
  ctx.bytes->add_sent(written);
  // Without unsent bytes in the queue the comparison below would prove nothing.
  ASSERT_GT(ctx.shared->tcp_send_queue.queued(), 0u);
  clock->advance_ms(1000);
  registry->sample_quic_windows();
  const double stuck = ctx.shared->send_rate_bps.load();
  // One second has passed, so counting every written byte as received would give exactly written *
  // 8.
  EXPECT_LT(stuck, static_cast<double>(written) * 8.0);

  // The receiver takes everything: all of it has been received a moment later.
  std::vector<char> sink(1 << 16);
  std::uint64_t read = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read < written && std::chrono::steady_clock::now() < until) {
    read += receiver.read_some(boost::asio::buffer(sink));
  }
  ASSERT_EQ(read, written);
  // Acknowledgements come back in real time, so the queue is polled against the real deadline; the
  // injected clock stands still meanwhile.
  while (ctx.shared->tcp_send_queue.queued() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock->advance_ms(1000);
  registry->sample_quic_windows();
  // Two seconds on the injected clock since registration, with everything now received.
  EXPECT_DOUBLE_EQ(ctx.shared->send_rate_bps.load(), static_cast<double>(written) * 8.0 / 2.0);

  // Detached (the socket is about to close), the queue is never asked again.
  watch.reset();
  EXPECT_EQ(ctx.shared->tcp_send_queue.queued(), 0u);
}

TEST_F(RegistryFixture, CollapseDetectorWarmsUpWarnsOnceAndResets) {
  auto quic = std::make_shared<FakeQuic>();
  // A small window, with 50 of 1000 packets lost, which gives the ratio of 0.05 expected in the
  // warning.
  quic->value.cwnd = 60'000;
  quic->value.sent_packets = 1000;
  quic->value.lost_packets = 50;
  auto reg = registry->register_connection(TransportKind::Quic, peer("10.0.0.9"), quic);
  const auto& ctx = reg.context();
  // 9 Mbit/s: 1,125,000 bytes per second.
  auto second = [&] {
    clock->advance_ms(1000);
    ctx.bytes->add_sent(1'125'000);
    quic->value.acked_stream_bytes += 1'125'000;  // all of it received
    return registry->sample_quic_windows();
  };
  EXPECT_TRUE(second().empty());  // t = 1 s, warm-up
  EXPECT_TRUE(second().empty());  // t = 2 s
  // The value -1 means that no minimum has been taken yet; windows seen during warm-up do not
  // count.
  EXPECT_EQ(ctx.shared->min_window.load(), -1);
  EXPECT_TRUE(second().empty());  // t = 3 s: warm-up over, 1 s in the condition
  EXPECT_EQ(ctx.shared->min_window.load(), 60'000);
  EXPECT_TRUE(second().empty());  // 2 s
  const auto warned = second();   // 3 s
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].connection, ctx.id);
  EXPECT_EQ(warned[0].cwnd_bytes, 60'000u);
  EXPECT_DOUBLE_EQ(warned[0].send_rate_bps, 9'000'000.0);
  EXPECT_DOUBLE_EQ(warned[0].loss_ratio, 0.05);
  EXPECT_TRUE(ctx.shared->window_collapsed.load());
  EXPECT_TRUE(second().empty());  // still collapsed: no second warning
  // Lists the connections that are collapsed now, while a sample returns only those that have just
  // become so.
  const auto collapses = registry->window_collapses();
  ASSERT_EQ(collapses.size(), 1u);
  EXPECT_EQ(collapses[0].min_cwnd_after_warmup, 60'000u);
  EXPECT_EQ(collapses[0].sent_packets, 1000u);

  // At this rate a window of 60,000 meets the condition and 70,000 does not. One sample above it
  // clears the state.
  quic->value.cwnd = 70'000;  // condition ends
  EXPECT_TRUE(second().empty());
  EXPECT_FALSE(ctx.shared->window_collapsed.load());
  EXPECT_TRUE(registry->window_collapses().empty());
  EXPECT_EQ(ctx.shared->min_window.load(), 60'000);  // the minimum stays

  quic->value.cwnd = 50'000;  // a new collapse warns again after 3 s
  // The three seconds start again from zero, but the warm-up is not repeated.
  EXPECT_TRUE(second().empty());
  EXPECT_TRUE(second().empty());
  EXPECT_EQ(second().size(), 1u);
  auto report = connection_quic_window_report(ctx);
  ASSERT_TRUE(report.has_value());
  // The minimum covers the whole time since warm-up, so the new lower window replaces 60,000.
  EXPECT_EQ(report->min_cwnd_after_warmup, 50'000u);
  EXPECT_TRUE(report->collapsed);
  EXPECT_EQ(report->lost_packets, 50u);
}

// A window far smaller than in the collapse test is harmless while little is sent: 999,999 bytes
// per second are 7,999,992 bit/s. Ten samples outlast both the warm-up and the three seconds.
TEST_F(RegistryFixture, SlowSendingNeverCollapses) {
  auto quic = std::make_shared<FakeQuic>();
  quic->value.cwnd = 10'000;
  auto reg = registry->register_connection(TransportKind::Quic, peer("10.0.0.9"), quic);
  for (int i = 0; i < 10; ++i) {
    clock->advance_ms(1000);
    reg.context().bytes->add_sent(999'999);  // just under 8 Mbit/s
    quic->value.acked_stream_bytes += 999'999;
    EXPECT_TRUE(registry->sample_quic_windows().empty());
  }
  EXPECT_FALSE(reg.context().shared->window_collapsed.load());
}

TEST_F(RegistryFixture, RegistrationOutlivingTheRegistryDoesNothing) {
  auto a = tcp("10.0.0.1");
  // Already includes the event for opening the device, so the comparison looks only at what
  // happens later.
  const auto before = sink->events().size();
  // Drops the registry while a registration still exists. Ending that one afterwards must neither
  // touch the registry nor report the device as closed.
  registry.reset();
  { auto gone = std::move(a); }
  EXPECT_EQ(sink->events().size(), before);
}

}  // namespace
}  // namespace ferrun_transport::registry_test
