// QUIC parameters, and QuicParams turned into what the QUIC stack takes (its settings and
// our local transport parameters).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include "ferrun_transport/error.hpp"

namespace ferrun_transport::quic {

enum class Congestion : std::uint8_t { Bbr, Cubic };

struct QuicParams {
  std::chrono::milliseconds initial_rtt{0};
  std::chrono::seconds keep_alive{0};
  std::chrono::milliseconds idle_timeout{0};
  std::uint32_t stream_window = 0;
  std::uint32_t connection_window = 0;
  std::uint32_t max_bidi_streams = 0;
  std::uint16_t initial_mtu = 0;
  Congestion congestion = Congestion::Bbr;
  bool operator==(const QuicParams&) const = default;
};

// The connection-level values one connection is built with; immutable once made.
struct QuicTransportConfig {
  std::uint64_t idle_timeout_ms = 0;
  std::uint64_t initial_rtt_ns = 0;
  std::uint64_t keep_alive_ns = 0;
  std::uint64_t stream_window = 0;
  std::uint64_t connection_window = 0;
  // Our cap on bytes written by the application and not yet acknowledged by the peer:
  // the stack has no send window of its own.
  std::uint64_t send_window = 0;
  std::uint64_t max_bidi_streams = 0;
  std::uint64_t max_uni_streams = 0;
  // Largest UDP payload we send; the stack starts at 1200 and discovers upwards.
  std::uint16_t mtu = 0;
  Congestion congestion = Congestion::Bbr;
  // The initial congestion window the controller is meant to start with. The stack
  // (ngtcp2 0.12) sizes its initial window itself and offers no setting for it, so this
  // value is carried for reporting only.
  std::uint64_t initial_window = 0;
};

inline constexpr std::uint64_t kSendWindow = 32ull * 1024 * 1024;
inline constexpr std::uint64_t kVarintLimit = 1ull << 62;

std::expected<QuicTransportConfig, TransportError> quic_transport_config(const QuicParams& p);

}  // namespace ferrun_transport::quic
