// The Connections page's congestion line, card header texts and grid cells.
#include "ferrun_gui/panels/connections/text.hpp"

#include <gtest/gtest.h>

namespace ferrun_gui::panels::connections_text_test {
namespace {

namespace ip = boost::asio::ip;
using ferrun_core::settings::Congestion;
using ferrun_core::settings::Settings;
using ferrun_transport::ConnectionRow;
using ferrun_transport::ConnectionSnapshot;
using ferrun_transport::TransportKind;

// Default settings give BBR with QUIC on. Changing both at once then covers the other algorithm's
// name and the other text in brackets.
TEST(ConnectionsText, CongestionLineFollowsTheSavedSettings) {
  Settings s;
  EXPECT_EQ(connections_congestion_line(s),
            "Congestion control: BBR (QUIC Turbo; plain TCP uses the system's own). Anyone on "
            "the local network can connect; this list is for information.");
  s.transport.congestion = Congestion::Cubic;
  s.network.enable_quic = false;
  EXPECT_EQ(connections_congestion_line(s),
            "Congestion control: CUBIC (QUIC Turbo is off, so every connection is plain TCP). "
            "Anyone on the local network can connect; this list is for information.");
}

TEST(ConnectionsText, HeaderTexts) {
  EXPECT_EQ(client_address_text(ip::make_address("192.168.1.7")), "192.168.1.7");
  // A fully written IPv6 address comes out in its short form.
  EXPECT_EQ(client_address_text(ip::make_address("fe80:0:0:0:0:0:0:1")), "fe80::1");
  EXPECT_EQ(client_name_text(std::nullopt), "unnamed device");
  EXPECT_EQ(client_name_text("Living room"), "Living room");

  ConnectionSnapshot c;
  // No rows and no bytes still give readable zeros, not empty texts.
  auto totals = client_totals(c);
  EXPECT_EQ(totals.rate, "0 bit/s");
  EXPECT_EQ(totals.sent, "0 B sent");
  ConnectionRow a, b;
  a.sent = 1024 * 1024;
  a.send_rate_bps = 30e6;
  b.sent = 512 * 1024;
  b.send_rate_bps = 27e6;
  // The rate is summed over the rows: 30e6 + 27e6 gives 57 Mbit/s. The sent text comes from
  // bytes_sent, as the rows alone would add up to 1.5 MiB.
  c.rows = {a, b};
  c.bytes_sent = 2 * 1024 * 1024;  // half a MiB more on a connection that ended
  totals = client_totals(c);
  EXPECT_EQ(totals.rate, "57 Mbit/s");
  EXPECT_EQ(totals.sent, "2.0 MiB sent");
  // All its connections ended: nothing is being sent, and what was sent stays.
  c.rows.clear();
  totals = client_totals(c);
  EXPECT_EQ(totals.rate, "0 bit/s");
  EXPECT_EQ(totals.sent, "2.0 MiB sent");
}

TEST(ConnectionsText, CellsOfTcpAndQuicConnections) {
  ConnectionRow tcp;
  tcp.id = 4;
  tcp.kind = TransportKind::Tcp;
  tcp.peer = {ip::make_address("192.168.1.7"), 52100};
  tcp.sent = 2048;
  tcp.received = 300;
  tcp.send_rate_bps = 1500;
  tcp.open_streams = 1;
  tcp.streams_total = 12;
  tcp.streams_failed = 2;
  // The list holds connection ids. 9 is the QUIC row made below, so the TCP row with id 4 stays
  // expanded.
  const std::vector<std::uint64_t> collapsed = {9};
  const auto t = connection_cells(tcp, collapsed);
  EXPECT_TRUE(t.tcp);
  EXPECT_EQ(t.transport, "TCP");
  EXPECT_EQ(t.port, "52100");
  // 1500 bit/s is 1.5 kbit/s, shown without decimals as 2.
  EXPECT_EQ(t.goodput, "2 kbit/s");
  EXPECT_EQ(t.sent, "2.0 KiB");
  EXPECT_EQ(t.received, "300 B");
  // The order is open, total, failed.
  EXPECT_EQ(t.streams, "1 / 12 / 2");
  // These four cells come from quic_stats, which this row does not have, so they hold no value.
  EXPECT_FALSE(t.round_trip || t.window || t.lost_packets || t.mtu);
  EXPECT_FALSE(t.collapsed);

  // The copy keeps the peer and the counters; the id, the kind and the statistics set it apart.
  ConnectionRow quic = tcp;
  quic.id = 9;
  quic.kind = TransportKind::Quic;
  quic.quic_stats = ferrun_transport::QuicPathStats{};
  quic.quic_stats->rtt_ms = 3.25;
  quic.quic_stats->min_rtt_ms = 1.04;
  quic.quic_stats->cwnd = 65'536;
  quic.quic_stats->lost_packets = 17;
  quic.quic_stats->mtu = 1350;
  const auto q = connection_cells(quic, collapsed);
  EXPECT_FALSE(q.tcp);
  EXPECT_EQ(q.transport, "QUIC Turbo");
  // 3.25 is exact in binary, a tie that goes to the even digit, hence 3.2 and not 3.3. The minimum
  // 1.04 becomes 1.0.
  EXPECT_EQ(q.round_trip, "3.2 ms (min 1.0)");
  // The window is given in bytes: 65536 / 1024 = 64.0 KiB.
  EXPECT_EQ(q.window, "64.0 KiB");
  EXPECT_EQ(q.lost_packets, "17");
  EXPECT_EQ(q.mtu, "1350");
  EXPECT_TRUE(q.collapsed);

  // The dashes follow the statistics, not the kind.
  quic.quic_stats.reset();
  // The kind is still Quic here; a row without statistics must be accepted all the same.
  EXPECT_FALSE(connection_cells(quic, collapsed).round_trip);
}

}  // namespace
}  // namespace ferrun_gui::panels::connections_text_test
