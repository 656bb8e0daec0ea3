// The registry's adapters for QUIC connections and streams.
#include "ferrun_transport/quic/registry_handle.hpp"

namespace ferrun_transport::quic {

PeerAddress quic_peer_address(const boost::asio::ip::udp::endpoint& remote) {
  return PeerAddress(remote.address(), remote.port());
}

StreamByteSink counting_sink(std::shared_ptr<ByteCounter> bytes) {
  return StreamByteSink{[bytes](std::size_t n) { bytes->add_sent(n); },
                        [bytes](std::size_t n) { bytes->add_received(n); }};
}

}  // namespace ferrun_transport::quic
