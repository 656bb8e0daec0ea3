// QUIC parameters turned into the stack configuration of one connection.
#include "ferrun_transport/quic/params.hpp"

#include <algorithm>

namespace ferrun_transport::quic {
// Refuses an idle timeout outside the range QUIC can carry, then fills the connection's settings
// from the parameters, with the other durations widened to nanoseconds and a few values fixed or
// derived here.
std::expected<QuicTransportConfig, TransportError> quic_transport_config(const QuicParams& p) {
  const auto ms = p.idle_timeout.count();
  const auto idle_ms = static_cast<std::uint64_t>(ms);
  // QUIC sends this timeout as a variable-length integer, which ends at 2^62 - 1; zero passes.
  if (ms < 0 || idle_ms >= kVarintLimit) {
    return std::unexpected(TransportError::transport_parameter("idle_timeout"));
  }
  QuicTransportConfig c;
  c.idle_timeout_ms = idle_ms;
  c.initial_rtt_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(p.initial_rtt).count());
  c.keep_alive_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(p.keep_alive).count());
  c.stream_window = p.stream_window;
  c.connection_window = p.connection_window;
  c.send_window = kSendWindow;
  c.max_bidi_streams = p.max_bidi_streams;
  c.max_uni_streams = 0;
  // An initial_mtu of 0 or 900 becomes 1200, while 1350 stays.
  c.mtu = std::max<std::uint16_t>(p.initial_mtu, 1200);
  c.congestion = p.congestion;
  c.initial_window = p.congestion == Congestion::Cubic ? 12'000 : 240'000;
  return c;
}

}  // namespace ferrun_transport::quic
