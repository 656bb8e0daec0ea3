// Texts of the connection end reasons.
#include "ferrun_transport/quic/connection_error.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>

namespace ferrun_transport::quic {

// Turns the reason a connection ended into a log text, a coarse class and an error code for stream
// operations. Each function switches on the kind alone and keeps no state; only the text also uses
// the code and reason.
std::string QuicConnectionError::message() const {
  // The separator comes only with a reason: application code 7 with "bye" ends in "code 7: bye",
  // without it in "code 7".
  const std::string why = reason.empty() ? std::string() : ": " + reason;
  switch (kind) {
    case QuicCloseKind::PeerApplicationClose:
      return fmt::format("closed by the peer with application code {}{}", code, why);
    case QuicCloseKind::PeerTransportClose:
      return fmt::format("closed by the peer with transport code {:#x}{}", code, why);
    case QuicCloseKind::LocallyClosed:
      return "closed locally" + why;
    case QuicCloseKind::IdleTimeout:
      return "timed out";
    case QuicCloseKind::Reset:
      return "reset by the peer";
    case QuicCloseKind::TransportError:
      return fmt::format("transport error {:#x}{}", code, why);
    case QuicCloseKind::VersionMismatch:
      return "no QUIC version in common with the peer";
  }
  return "closed";
}

QuicCloseClass quic_close_class(const QuicConnectionError& e) {
  switch (e.kind) {
    case QuicCloseKind::PeerApplicationClose:
    case QuicCloseKind::PeerTransportClose:
    case QuicCloseKind::LocallyClosed:
      return QuicCloseClass::Closed;
    case QuicCloseKind::IdleTimeout:
      return QuicCloseClass::IdleTimeout;
    // Reset, TransportError and VersionMismatch land here, as would any kind added later.
    default:
      return QuicCloseClass::Lost;
  }
}

boost::system::error_code stream_error_for(const QuicConnectionError& e) {
  switch (e.kind) {
    case QuicCloseKind::LocallyClosed:
      return boost::asio::error::connection_aborted;
    case QuicCloseKind::IdleTimeout:
      return boost::asio::error::timed_out;
    // Closes by the peer end here too, so streams see connection_reset even where the class is
    // Closed.
    default:
      return boost::asio::error::connection_reset;
  }
}

}  // namespace ferrun_transport::quic
