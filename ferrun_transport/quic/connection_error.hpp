// How a QUIC connection ended, in the classes the serving layer logs differently.
#pragma once

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace ferrun_transport::quic {

enum class QuicCloseKind : std::uint8_t {
  PeerApplicationClose,  // the peer closed with an application error code
  PeerTransportClose,    // the peer closed with a transport error code
  LocallyClosed,         // we closed it
  IdleTimeout,           // nothing heard within the idle timeout (or the handshake's)
  Reset,                 // the peer answered with a stateless reset
  TransportError,        // we found a protocol or handshake error and closed
  VersionMismatch,       // no QUIC version in common
};

struct QuicConnectionError {
  QuicCloseKind kind = QuicCloseKind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;
  std::string message() const;
};

// The three ways the serving layer reports an ended connection: closed by either side
// (logged quietly), idle timeout, or lost (reset, protocol error, no common version).
enum class QuicCloseClass : std::uint8_t { Closed, IdleTimeout, Lost };
QuicCloseClass quic_close_class(const QuicConnectionError& e);

// The error a stream operation reports once its connection is gone.
boost::system::error_code stream_error_for(const QuicConnectionError& e);

}  // namespace ferrun_transport::quic
