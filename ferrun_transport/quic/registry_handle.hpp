// What ties a QUIC connection to the connection registry: the registry's view of it (its
// published statistics), the peer in the registry's address form, and the sink through
// which its streams add their bytes to the connection's counters.
#pragma once

#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "ferrun_transport/connection_context.hpp"
#include "ferrun_transport/quic/connection.hpp"
#include "ferrun_transport/quic/stream_state.hpp"

namespace ferrun_transport::quic {

class QuicRegistryHandle final : public QuicConnectionHandle {
 public:
  explicit QuicRegistryHandle(std::shared_ptr<QuicConnection> connection)
      : connection_(std::move(connection)) {}
  QuicPathStats stats() const override { return connection_->stats(); }
  const std::shared_ptr<QuicConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<QuicConnection> connection_;
};

PeerAddress quic_peer_address(const boost::asio::ip::udp::endpoint& remote);

// Adds what a stream sends and receives to `bytes` (and so to every counter above it).
StreamByteSink counting_sink(std::shared_ptr<ByteCounter> bytes);

}  // namespace ferrun_transport::quic
