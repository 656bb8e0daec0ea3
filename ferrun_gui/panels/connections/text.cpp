// The Connections page's texts.
#include "ferrun_gui/panels/connections/text.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "ferrun_gui/records/byte_size.hpp"
#include "ferrun_gui/widgets/format.hpp"
#include "ferrun_gui/widgets/speed_graph.hpp"

namespace ferrun_gui::panels {

using ferrun_core::settings::Congestion;

// Turns settings and connection snapshots into the strings the page draws, without touching ImGui.
// Figures for a device mix two sources: its own running totals, and sums over the connection rows
// it has at the moment. connection_cells does the same for a single row and leaves the QUIC
// figures unset where there are no statistics.
std::string connections_congestion_line(const ferrun_core::settings::Settings& saved) {
  std::string line = "Congestion control: ";
  // Any value other than Cubic reads as BBR, so a further congestion setting would need its own
  // case here.
  line += saved.transport.congestion == Congestion::Cubic ? "CUBIC" : "BBR";
  line += saved.network.enable_quic ? " (QUIC Turbo; plain TCP uses the system's own)"
                                    : " (QUIC Turbo is off, so every connection is plain TCP)";
  line += ". Anyone on the local network can connect; this list is for information.";
  return line;
}

std::string connections_empty_message() {
  return "Open the app on the Vision Pro: it finds this PC by itself on the same Wi-Fi network, "
         "or you can type its address once.";
}

std::string client_address_text(const boost::asio::ip::address& address) {
  return address.to_string();
}

std::string client_name_text(const std::optional<std::string>& name) {
  return name ? *name : std::string(kUnnamedDevice);
}

ClientTotals client_totals(const ferrun_transport::ConnectionSnapshot& client) {
  double rate = 0.0;
  // Rows of 3,000,000 and 2,000,000 give 5,000,000 for format_bit_rate; a device without rows
  // gives zero.
  for (const auto& row : client.rows) rate += row.send_rate_bps;
  // The device's total, its ended connections included: a closing connection must not take
  // its bytes away with it.
  return {format_bit_rate(rate), app::format_byte_size(client.bytes_sent) + " sent"};
}

std::array<ClientFact, 4> client_facts(const ferrun_transport::ConnectionSnapshot& client,
                                       std::int64_t now_ms) {
  std::uint32_t open = 0;
  // Summed over the present rows, so it falls to 0 when they are gone, while the request count
  // comes from the device itself.
  for (const auto& row : client.rows) open += row.open_streams;
  return {ClientFact{"First seen", format_relative_time(now_ms, client.first_seen_ms)},
          ClientFact{"Last request", format_relative_time(now_ms, client.last_seen_ms)},
          ClientFact{"Requests", std::to_string(client.requests)},
          ClientFact{"Open streams", std::to_string(open)}};
}

ConnectionCells connection_cells(const ferrun_transport::ConnectionRow& row,
                                 std::span<const std::uint64_t> collapsed_ids) {
  ConnectionCells c;
  // Set first because the label below depends on it; every kind but Tcp is labelled QUIC Turbo.
  c.tcp = row.kind == ferrun_transport::TransportKind::Tcp;
  c.transport = c.tcp ? "TCP" : "QUIC Turbo";
  c.port = std::to_string(row.peer.port());
  c.goodput = format_bit_rate(row.send_rate_bps);
  c.sent = app::format_byte_size(row.sent);
  c.received = app::format_byte_size(row.received);
  c.streams = fmt::format("{} / {} / {}", row.open_streams, row.streams_total, row.streams_failed);
  // The statistics decide, not the kind: without them these four stay empty. A round trip of 12.34
  // with a minimum of 9.96 reads "12.3 ms (min 10.0)".
  if (row.quic_stats) {
    const auto& q = *row.quic_stats;
    c.round_trip = fmt::format("{:.1f} ms (min {:.1f})", q.rtt_ms, q.min_rtt_ms);
    c.window = app::format_byte_size(q.cwnd);
    c.lost_packets = std::to_string(q.lost_packets);
    c.mtu = std::to_string(q.mtu);
  }
  // Matched by connection ID alone; the judgement that a window has collapsed is made before the
  // list gets here.
  c.collapsed =
      std::find(collapsed_ids.begin(), collapsed_ids.end(), row.id) != collapsed_ids.end();
  return c;
}

}  // namespace ferrun_gui::panels
