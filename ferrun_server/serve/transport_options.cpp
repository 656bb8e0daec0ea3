// The settings' units (KiB, MiB, seconds) turned into the transports' (bytes, durations).
#include "ferrun_server/serve/transport_options.hpp"

#include <algorithm>
#include <cstdint>

namespace ferrun_server::serve {

namespace quic = ferrun_transport::quic;

namespace {

// Converts settings into transport options, with sizes widened or capped so that a large setting
// can't wrap round to a small one. TCP options come from the whole settings object, QUIC
// parameters from its transport section alone; both are built fresh on each call and share no
// state.
std::uint32_t mib_to_bytes(std::uint32_t mib) {
  // 4095 MiB is 4,293,918,720 bytes and still fits; 4096 MiB is exactly 2^32 and would wrap to 0,
  // so larger values become the 32-bit maximum.
  if (mib > 4095) return 4'294'967'295u;
  return mib * 1'048'576u;
}

quic::Congestion congestion_of(ferrun_core::settings::Congestion congestion) {
  // Any value other than Cubic selects Bbr.
  return congestion == ferrun_core::settings::Congestion::Cubic ? quic::Congestion::Cubic
                                                                : quic::Congestion::Bbr;
}

}  // namespace

ferrun_transport::TcpListenOptions tcp_listen_options(
    const ferrun_core::settings::Settings& settings) {
  ferrun_transport::TcpListenOptions o;
  // When unset, the listener options keep their own default.
  if (settings.transport.tcp_send_buffer_kib) {
    // Widened before multiplying: 4,194,304 KiB would be 0 in 32 bits.
    const std::uint64_t bytes = std::uint64_t{*settings.transport.tcp_send_buffer_kib} * 1024;
    o.send_buffer = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX));
  }
  o.nodelay = settings.transport.tcp_nodelay;
  return o;
}

quic::QuicParams quic_params_from_settings(const ferrun_core::settings::TransportSettings& t) {
  quic::QuicParams p;
  p.initial_rtt = std::chrono::milliseconds(t.initial_rtt_ms);
  p.keep_alive = std::chrono::seconds(t.keep_alive_seconds);
  p.idle_timeout = std::chrono::seconds(t.idle_timeout_seconds);
  p.stream_window = mib_to_bytes(t.stream_window_mib);
  p.connection_window = mib_to_bytes(t.connection_window_mib);
  p.max_bidi_streams = t.max_bidi_streams;
  p.initial_mtu = t.initial_mtu;
  p.congestion = congestion_of(t.congestion);
  return p;
}

}  // namespace ferrun_server::serve
