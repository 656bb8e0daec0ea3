// The connection registry on an injected clock: counters, devices and their pruning,
// client names, send rates and the QUIC window-collapse detector.
#include "ferrun_transport/registry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/recording_sink.hpp"

namespace ferrun_transport::registry_test {
namespace {

namespace ip = boost::asio::ip;
using ferrun_core::LibraryEvent;

PeerAddress peer(const char* addr, unsigned short port = 50000) {
  return PeerAddress(ip::make_address(addr), port);
}

class FakeQuic final : public QuicConnectionHandle {
 public:
  QuicPathStats stats() const override { return value; }
  QuicPathStats value;
};

struct RegistryFixture : ::testing::Test {
  std::shared_ptr<ferrun_core::testing::ManualClock> clock =
      std::make_shared<ferrun_core::testing::ManualClock>();
  std::shared_ptr<ferrun_core::testing::RecordingSink> sink =
      std::make_shared<ferrun_core::testing::RecordingSink>();
  std::shared_ptr<ConnectionRegistry> registry = connection_registry_new(clock, sink);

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
  connection_stream_finished(a.context(), true);
  connection_note_request(a.context(), std::nullopt);

  const auto t = registry->totals();
  EXPECT_EQ(t.bytes_sent, 120u);
  EXPECT_EQ(t.open_streams, 1u);
  EXPECT_EQ(t.streams_total, 2u);
  EXPECT_EQ(t.streams_failed, 1u);
  EXPECT_EQ(t.tcp_connections, 4u);
  EXPECT_EQ(t.quic_connections, 0u);
  EXPECT_EQ(a.context().shared->open_streams.load(), 1u);
  EXPECT_EQ(a.context().shared->requests.load(), 1u);
  EXPECT_EQ(a.context().bytes->received(), 7u);
  EXPECT_EQ(registry->shared_totals()->bytes->received(), 7u);

  registry->note_refused();
  EXPECT_EQ(registry->totals().refused, 1u);
}

TEST_F(RegistryFixture, MappedAndPlainIpv4AreOneDevice) {
  auto a = tcp("192.0.2.7");
  auto b = registry->register_connection(TransportKind::Quic, peer("::ffff:192.0.2.7"),
                                         std::make_shared<FakeQuic>());
  const auto v4 = ip::make_address("192.0.2.7");
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0], LibraryEvent::connection_opened(v4, TransportKind::Tcp));

  auto snap = registry->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].ip, v4);
  EXPECT_EQ(snap[0].rows.size(), 2u);
  EXPECT_TRUE(snap[0].rows[1].quic_stats.has_value());
  EXPECT_FALSE(snap[0].rows[0].quic_stats.has_value());
  EXPECT_EQ(snap[0].rows[1].peer, peer("::ffff:192.0.2.7"));  // the row keeps the raw peer

  { auto gone = std::move(a); }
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
  connection_note_request(a.context(), std::string("   "));
  EXPECT_EQ(a.context().shared->client_name(), "Living room");
  connection_note_request(a.context(), seventy);
  EXPECT_EQ(a.context().shared->client_name(), std::string(64, 'x'));
  // Characters, not bytes: 70 two-byte letters keep 64 letters.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xC3\xA9";
  connection_note_request(a.context(), wide);
  EXPECT_EQ(a.context().shared->client_name()->size(), 128u);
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
  connection_note_request(a.context(), std::string("headset a"));
  auto snap = registry->snapshot();  // a is active at the later time
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].client_name, "headset a");
  EXPECT_EQ(snap[0].requests, 2u);
  ASSERT_EQ(snap[0].rows.size(), 2u);
  EXPECT_EQ(snap[0].rows[0].id, a.context().id);  // ordered by connection time

  clock->advance_ms(10);
  connection_note_request(b.context(), std::nullopt);  // b active again, name unchanged
  snap = registry->snapshot();
  EXPECT_EQ(snap[0].client_name, "headset b");

  { auto gone = std::move(a); }
  { auto gone = std::move(b); }
  snap = registry->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_TRUE(snap[0].rows.empty());
  EXPECT_EQ(snap[0].client_name, "headset b");
  EXPECT_EQ(snap[0].requests, 3u);
  EXPECT_EQ(snap[0].first_seen_ms, 1'700'000'000'000);
}

TEST_F(RegistryFixture, IdleDeviceIsForgottenAtSixtySeconds) {
  { auto a = tcp("10.0.0.1"); }
  clock->advance_ms(59'999);
  EXPECT_EQ(registry->snapshot().size(), 1u);
  clock->advance_ms(1);
  EXPECT_TRUE(registry->snapshot().empty());

  // A device with a live connection is never pruned.
  auto b = tcp("10.0.0.2");
  clock->advance_ms(600'000);
  EXPECT_EQ(registry->snapshot().size(), 1u);
}

TEST_F(RegistryFixture, AtMost64IdleDevicesOldestGoFirst) {
  // The IPv6 device and the first IPv4 one share the oldest time: IPv4 sorts first.
  { auto v6 = tcp("fd00::1"); }
  { auto first = tcp("10.0.1.0"); }
  for (int i = 1; i < 64; ++i) {
    clock->advance_ms(1);
    auto r = tcp(("10.0.1." + std::to_string(i)).c_str());
  }
  auto snap = registry->snapshot();
  ASSERT_EQ(snap.size(), 64u);
  for (const auto& s : snap) EXPECT_NE(s.ip, ip::make_address("10.0.1.0"));
  EXPECT_EQ(snap.back().ip, ip::make_address("fd00::1"));
  // Newest first.
  EXPECT_EQ(snap.front().ip, ip::make_address("10.0.1.63"));
}

TEST_F(RegistryFixture, TcpGetsASendRateButNeverCollapses) {
  auto a = tcp("10.0.0.1");
  clock->advance_ms(1000);
  a.context().bytes->add_sent(2'000'000);
  EXPECT_TRUE(registry->sample_quic_windows().empty());
  EXPECT_DOUBLE_EQ(a.context().shared->send_rate_bps.load(), 16'000'000.0);
  clock->advance_ms(5000);
  EXPECT_TRUE(registry->sample_quic_windows().empty());
  EXPECT_DOUBLE_EQ(a.context().shared->send_rate_bps.load(), 0.0);
  EXPECT_TRUE(registry->window_collapses().empty());
  EXPECT_FALSE(connection_quic_window_report(a.context()).has_value());
}

TEST_F(RegistryFixture, CollapseDetectorWarmsUpWarnsOnceAndResets) {
  auto quic = std::make_shared<FakeQuic>();
  quic->value.cwnd = 60'000;
  quic->value.sent_packets = 1000;
  quic->value.lost_packets = 50;
  auto reg = registry->register_connection(TransportKind::Quic, peer("10.0.0.9"), quic);
  const auto& ctx = reg.context();
  // 9 Mbit/s: 1,125,000 bytes per second.
  auto second = [&] {
    clock->advance_ms(1000);
    ctx.bytes->add_sent(1'125'000);
    return registry->sample_quic_windows();
  };
  EXPECT_TRUE(second().empty());  // t = 1 s, warm-up
  EXPECT_TRUE(second().empty());  // t = 2 s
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
  const auto collapses = registry->window_collapses();
  ASSERT_EQ(collapses.size(), 1u);
  EXPECT_EQ(collapses[0].min_cwnd_after_warmup, 60'000u);
  EXPECT_EQ(collapses[0].sent_packets, 1000u);

  quic->value.cwnd = 70'000;  // condition ends
  EXPECT_TRUE(second().empty());
  EXPECT_FALSE(ctx.shared->window_collapsed.load());
  EXPECT_TRUE(registry->window_collapses().empty());
  EXPECT_EQ(ctx.shared->min_window.load(), 60'000);  // the minimum stays

  quic->value.cwnd = 50'000;  // a new collapse warns again after 3 s
  EXPECT_TRUE(second().empty());
  EXPECT_TRUE(second().empty());
  EXPECT_EQ(second().size(), 1u);
  auto report = connection_quic_window_report(ctx);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->min_cwnd_after_warmup, 50'000u);
  EXPECT_TRUE(report->collapsed);
  EXPECT_EQ(report->lost_packets, 50u);
}

TEST_F(RegistryFixture, SlowSendingNeverCollapses) {
  auto quic = std::make_shared<FakeQuic>();
  quic->value.cwnd = 10'000;
  auto reg = registry->register_connection(TransportKind::Quic, peer("10.0.0.9"), quic);
  for (int i = 0; i < 10; ++i) {
    clock->advance_ms(1000);
    reg.context().bytes->add_sent(999'999);  // just under 8 Mbit/s
    EXPECT_TRUE(registry->sample_quic_windows().empty());
  }
  EXPECT_FALSE(reg.context().shared->window_collapsed.load());
}

TEST_F(RegistryFixture, RegistrationOutlivingTheRegistryDoesNothing) {
  auto a = tcp("10.0.0.1");
  const auto before = sink->events().size();
  registry.reset();
  { auto gone = std::move(a); }
  EXPECT_EQ(sink->events().size(), before);
}

}  // namespace
}  // namespace ferrun_transport::registry_test
