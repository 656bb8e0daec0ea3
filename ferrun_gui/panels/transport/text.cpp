// The Transport page's texts and the Turbo fields.
#include "ferrun_gui/panels/transport/text.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "ferrun_gui/records/byte_size.hpp"
#include "ferrun_transport/connection_context.hpp"
#include "ferrun_transport/quic/udp.hpp"

namespace ferrun_gui::panels {

using ferrun_core::settings::TransportSettings;

// Turns server state into display text and gives the Turbo card a table of fields to edit through.
// The row builders are plain functions of the state they are given and keep nothing between calls.
// The Turbo fields carry member pointers, so one reader and one writer serve them all: turbo_value
// reads the draft through a field, and turbo_store clamps and writes back through the same field.
std::array<TextRow, 3> listener_rows(const ferrun_server::ServerStatusSnapshot& server) {
  std::string tcp(kNotListening);
  if (server.tcp_address) tcp = ferrun_transport::peer_address_text(*server.tcp_address);
  std::string quic(kNotListening);
  if (server.quic_address) {
    // The address and port are passed on apart, because the QUIC address is not of the type that
    // peer_address_text takes.
    const auto& a = *server.quic_address;
    quic = "UDP " + ferrun_transport::peer_address_text({a.address(), a.port()});
  }
  return {TextRow{"TCP (plain HTTP)", std::move(tcp)}, TextRow{"QUIC (Turbo)", std::move(quic)},
          TextRow{"Bonjour", server.advertising ? "advertised" : "off"}};
}

UdpBufferRow udp_buffer_row(const ferrun_server::UdpBufferReport& report) {
  // Both reported sizes are converted before use, so the text and the comparison with the
  // requested size work on the same figures.
  const auto receive = ferrun_transport::quic::udp_buffer_granted_bytes(report.granted_receive);
  const auto send = ferrun_transport::quic::udp_buffer_granted_bytes(report.granted_send);
  // Only the receive side decides the warning; a smaller send buffer shows in the text alone.
  // Equal sizes do not warn.
  return {app::format_byte_size(report.requested) + " requested, " +
              app::format_byte_size(receive) + " / " + app::format_byte_size(send) +
              " granted (receive / send)",
          receive < report.requested};
}

const std::array<std::string, 5>& connection_tips() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // between frames.
  static const std::array<std::string, 5> tips = {
      "Connect this PC to the router with an Ethernet cable. Wi-Fi at both ends shares the "
      "same radio time and adds delay and jitter.",
      "Put the Vision Pro on a 5 GHz or 6 GHz Wi-Fi network, close to the router, and on the "
      "same network as this PC (not a guest network). 2.4 GHz is usually too slow and crowded "
      "for high-bitrate video.",
      "If a firewall runs on this PC, let it pass TCP and UDP on the server's port and UDP "
      "5353 (Bonjour).",
      "Turbo uses UDP. Some routers and guest networks block it: the headset then falls back "
      "to plain TCP by itself.",
      "A VPN on this PC can hide it from the headset or add delay: switch it off while "
      "watching if the headset cannot find this PC.",
  };
  return tips;
}

// The order of the numbers follows the order named in the label, so the two must change together:
// 2 open, 10 in total and 1 failed read "2 / 10 / 1".
std::array<TextRow, 4> health_rows(const ferrun_server::ServerStatusSnapshot& server) {
  return {
      TextRow{"Streams (active / total / failed)",
              fmt::format("{} / {} / {}", server.open_streams, server.streams_total,
                          server.streams_failed)},
      TextRow{"Connections (QUIC / TCP)",
              fmt::format("{} / {}", server.quic_connections, server.tcp_connections)},
      TextRow{"Bytes sent", app::format_byte_size(server.bytes_sent)},
      TextRow{"Refused (not on the local network)", std::to_string(server.refused)},
  };
}

const std::array<TurboField, 8>& turbo_fields() {
  // The ranges are inclusive and every maximum here fits in 16 bits, which turbo_store relies on
  // when it writes to a 16-bit member. A larger maximum needs a 32-bit member.
  static const std::array<TurboField, 8> fields = {
      TurboField{"Concurrent streams", 1, 1024, "", &TransportSettings::max_bidi_streams},
      TurboField{"Stream window", 1, 256, " MiB", &TransportSettings::stream_window_mib},
      TurboField{"Connection window", 1, 512, " MiB", &TransportSettings::connection_window_mib},
      TurboField{"Initial round trip", 1, 2000, " ms", &TransportSettings::initial_rtt_ms},
      TurboField{"Initial packet size", 1200, 1400, " bytes", &TransportSettings::initial_mtu},
      TurboField{"Keep-alive", 1, 3599, " s", &TransportSettings::keep_alive_seconds},
      TurboField{"Idle timeout", 5, 3600, " s", &TransportSettings::idle_timeout_seconds},
      TurboField{"UDP socket buffer", 1, 64, " MiB", &TransportSettings::udp_buffer_mib},
  };
  return fields;
}

std::uint32_t turbo_value(const TurboField& field, const TransportSettings& transport) {
  // The lambda is compiled once for each member pointer type; widening a 16-bit member to 32 bits
  // loses nothing.
  return std::visit([&](auto member) { return static_cast<std::uint32_t>(transport.*member); },
                    field.member);
}

void turbo_store(const TurboField& field, TransportSettings& transport, std::int64_t value) {
  // The clamp runs on the signed 64-bit value, before the narrowing. For the stream window, -5
  // becomes 1 and 5000 becomes 256; narrowed first, -5 would turn into a huge number and end up at
  // the maximum.
  const auto v = static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, field.min, field.max));
  std::visit(
      [&](auto member) {
        // The cast goes to the member's own type, 16 or 32 bits, and keeps the value because it is
        // already within the field's range.
        transport.*member = static_cast<std::remove_reference_t<decltype(transport.*member)>>(v);
      },
      field.member);
}

}  // namespace ferrun_gui::panels
