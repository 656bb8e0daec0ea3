// StreamState: what the connection keeps for one stream: its bytes (StreamBuffers), the
// states of its two halves and the application's parked operations. Only the
// connection's strand touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ferrun_transport/quic/pending_op.hpp"
#include "ferrun_transport/quic/stream_buffers.hpp"

namespace ferrun_transport::quic {

// The most one write takes at once; a larger write completes in parts.
inline constexpr std::size_t kMaxWriteCopy = 4u << 20;

// Where a stream reports its byte counts; the connection registry's counters plug in here.
struct StreamByteSink {
  std::function<void(std::size_t)> on_sent;
  std::function<void(std::size_t)> on_received;
};

struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}
  std::int64_t id;
  bool closed = false;    // the stack has forgotten the stream
  bool released = false;  // the application's QuicBiStream is gone
  StreamByteSink bytes;
  StreamBuffers buffers;

  // Receiving.
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;  // the peer reset its sending side
  PendingOp<std::size_t> read_op;

  // Sending.
  bool fin_requested = false;
  bool fin_written = false;
  bool tx_queued = false;                   // on the connection's send rotation
  bool window_waiting = false;              // on the connection's list of writes waiting for room
  std::optional<std::uint64_t> tx_stopped;  // the peer asked us to stop sending
  std::uint64_t tx_blocked_pass = 0;
  PendingOp<std::size_t> write_op;
  std::vector<std::uint8_t> write_data;  // the parked write's bytes, copied as it began
  PendingOp<std::size_t> room_op;        // waits for the peer's credit past what is queued
  PendingOp<> shutdown_op;

  bool send_done() const {
    return tx_stopped.has_value() || (fin_written && buffers.all_acknowledged());
  }
};

}  // namespace ferrun_transport::quic
