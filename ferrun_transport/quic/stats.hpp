// What a QUIC connection publishes about itself for other threads: a statistics
// snapshot, replaced by the connection's strand after each round of work and copied out
// under a short lock. Readers never touch the QUIC stack's connection object.
#pragma once

#include <cstdint>
#include <mutex>

namespace ferrun_transport::quic {

struct QuicStats {
  // Smoothed round-trip estimate, or the latest sample while no estimate exists.
  double rtt_ms = 0.0;
  double min_rtt_ms = 0.0;  // 0 before the first sample
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  // Stream bytes the peer has acknowledged since the connection began: what it received,
  // where the writers' count also holds what is still buffered or was abandoned.
  std::uint64_t acked_stream_bytes = 0;
  // Packets we handed to the socket, counted by us (the stack keeps no count).
  std::uint64_t sent_packets = 0;
  // Packets carrying stream data that the stack declared lost (spurious losses
  // included), summed over the connection's streams, open and closed. Packets that held
  // only acknowledgements or other control frames are not in it: the stack counts losses
  // per stream only.
  std::uint64_t lost_packets = 0;
  std::uint64_t sent_bytes = 0;      // UDP payload bytes sent
  std::uint64_t received_bytes = 0;  // UDP payload bytes received
  std::uint16_t mtu = 0;             // current largest UDP payload on the path
  std::uint64_t pto_count = 0;
  double pacing_rate_bytes_per_sec = 0.0;
  bool operator==(const QuicStats&) const = default;
};

class QuicStatsCell {
 public:
  QuicStats load() const {
    std::lock_guard lock(mutex_);
    return stats_;
  }
  void store(const QuicStats& s) {
    std::lock_guard lock(mutex_);
    stats_ = s;
  }

 private:
  mutable std::mutex mutex_;
  QuicStats stats_;
};

}  // namespace ferrun_transport::quic
