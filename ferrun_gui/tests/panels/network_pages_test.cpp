// The Connections and Transport pages in the real window under Xvfb, fed by a fake backend
// whose snapshots carry two clients: one with a TCP and a QUIC connection sending, one
// without open connections. The pictures are kept as PNG files in the build folder.
#include <gtest/gtest.h>

#include "ferrun_gui/testing/window_harness.hpp"
#include "ferrun_gui/widgets/speed_graph.hpp"

namespace ferrun_gui::panels::network_pages_test {
namespace {

namespace ip = boost::asio::ip;
using ferrun_gui::testing::rgb_at;
using ferrun_server::diagnostics::NetworkCategory;
using ferrun_server::diagnostics::RuleStatus;
using ferrun_transport::ConnectionRow;
using ferrun_transport::ConnectionSnapshot;
using ferrun_transport::TransportKind;

constexpr std::int64_t kStart = 1'700'000'000'000;

std::vector<ConnectionSnapshot> two_clients(double quic_rate) {
  ConnectionSnapshot headset;
  headset.ip = ip::make_address("192.168.1.40");
  headset.client_name = "Living room";
  headset.first_seen_ms = kStart - 600'000;
  headset.last_seen_ms = kStart;
  headset.requests = 42;
  ConnectionRow tcp;
  tcp.id = 3;
  tcp.kind = TransportKind::Tcp;
  tcp.peer = {headset.ip, 52100};
  tcp.sent = 5'000'000;
  tcp.send_rate_bps = 2'000'000;
  ConnectionRow quic;
  quic.id = 4;
  quic.kind = TransportKind::Quic;
  quic.peer = {headset.ip, 52101};
  quic.sent = 80'000'000;
  quic.send_rate_bps = quic_rate;
  quic.open_streams = 2;
  quic.streams_total = 9;
  quic.quic_stats = ferrun_transport::QuicPathStats{};
  quic.quic_stats->rtt_ms = 4.2;
  quic.quic_stats->min_rtt_ms = 1.9;
  quic.quic_stats->cwnd = 900'000;
  quic.quic_stats->mtu = 1350;
  headset.rows = {tcp, quic};

  ConnectionSnapshot idle;
  idle.ip = ip::make_address("fe80::1");
  idle.first_seen_ms = kStart - 30'000;
  idle.last_seen_ms = kStart - 20'000;
  idle.requests = 3;
  return {headset, idle};
}

// Counts the pixels of one colour within a rectangle of the picture.
int count_rgb(const app::Screenshot& shot, Rgb color, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += rgb_at(shot, x, y) == color ? 1 : 0;
  }
  return n;
}

TEST(NetworkPages, ConnectionsWithTwoClientsInBothThemes) {
  auto harness = ferrun_gui::testing::WindowHarness::open();
  ASSERT_TRUE(harness) << harness.error();
  auto& h = **harness;
  h.app().panel = app::Panel::Connections;
  // Half a minute of snapshots, the QUIC rate climbing to 60 Mbit/s.
  for (int i = 0; i <= 30; ++i) {
    auto s = ferrun_gui::testing::running_snapshot();
    s.taken_ms = kStart + i * 1000;
    s.connections = two_clients(i * 2'000'000.0);
    s.collapsed_connections = {4};
    h.backend().next = s;
    h.refresh();
    h.draw(1);
  }
  const auto history =
      speed_history_samples(h.app().connections.speed_history, ip::make_address("192.168.1.40"));
  ASSERT_EQ(history.size(), 31u);
  EXPECT_DOUBLE_EQ(history.back().bits_per_second, 62'000'000.0);

  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const Palette& p = palette_for(dark);
    h.set_dark(dark);
    const auto& shot = h.draw();
    h.save(dark ? "connections_dark" : "connections_light");
    // The page's right half, where the first card's graph and grid lie.
    const int w = shot.width, ht = shot.height;
    EXPECT_EQ(rgb_at(shot, w - 8, ht / 2), p.bg) << "page background beside the cards";
    EXPECT_GT(count_rgb(shot, p.surface, 200, 0, w, ht), 10'000) << "card frames";
    // The first card's graph: its background, and the accent line with its marker.
    EXPECT_GT(count_rgb(shot, dark ? p.bg : p.bg_deep, 200, 0, w, ht), 20'000);
    EXPECT_GT(count_rgb(shot, p.accent, 200, 0, w, ht), 150) << "send-rate line";
  }
}

TEST(NetworkPages, TransportWithAWarningAndAMissingRule) {
  auto s = ferrun_gui::testing::running_snapshot();
  s.connections = two_clients(10'000'000);
  s.server.tcp_address = ip::tcp::endpoint(ip::make_address("0.0.0.0"), 47800);
  s.server.quic_address = ip::udp::endpoint(ip::make_address("0.0.0.0"), 47800);
  s.server.udp_buffers = ferrun_server::UdpBufferReport{4 << 20, 416 << 10, 8 << 20};
  s.server.messages = {"The QUIC port is in use by another program."};
  s.firewall = ferrun_server::diagnostics::FirewallReport{
      RuleStatus::Missing, RuleStatus::Allowed, RuleStatus::Allowed, NetworkCategory::Public};
  auto harness = ferrun_gui::testing::WindowHarness::open(s);
  ASSERT_TRUE(harness) << harness.error();
  auto& h = **harness;
  h.app().panel = app::Panel::Transport;
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const Palette& p = palette_for(dark);
    h.set_dark(dark);
    const auto& shot = h.draw();
    h.save(dark ? "transport_dark" : "transport_light");
    const int w = shot.width, ht = shot.height;
    EXPECT_GT(count_rgb(shot, p.surface, 200, 0, w, ht), 10'000) << "cards";
    // The accent button "Allow in Windows Firewall" is offered for the missing rule.
    EXPECT_GT(count_rgb(shot, p.accent, 200, 0, w, ht), 1'000) << "allow button";
  }
  EXPECT_TRUE(h.backend().sent.empty());
}

// What the check of a system without Windows Firewall reports: every rule unknown.
TEST(NetworkPages, TransportWithoutWindowsFirewallOffersNoFix) {
  const ferrun_server::diagnostics::RuleCheck unknown =
      std::unexpected(std::string("the Windows Firewall is not available on this system"));
  auto s = ferrun_gui::testing::running_snapshot();
  s.server.tcp_address = ip::tcp::endpoint(ip::make_address("0.0.0.0"), 47800);
  s.firewall = ferrun_server::diagnostics::FirewallReport{unknown, unknown, unknown,
                                                          NetworkCategory::Unknown};
  s.firewall_fix_available = false;
  auto harness = ferrun_gui::testing::WindowHarness::open(s);
  ASSERT_TRUE(harness) << harness.error();
  auto& h = **harness;
  h.app().panel = app::Panel::Transport;
  h.set_dark(true);
  const Palette& p = palette_for(true);
  const auto& without = h.draw();
  h.save("transport_no_firewall");
  const int accent_without = count_rgb(without, p.accent, 200, 0, without.width, without.height);

  // The same page where the fix can run: its button is the difference.
  s.firewall_fix_available = true;
  h.backend().next = s;
  h.refresh();
  const auto& with = h.draw();
  const int accent_with = count_rgb(with, p.accent, 200, 0, with.width, with.height);
  EXPECT_GT(accent_with - accent_without, 1'000) << "no accent button without the firewall";
  EXPECT_TRUE(h.backend().sent.empty());
}

}  // namespace
}  // namespace ferrun_gui::panels::network_pages_test
