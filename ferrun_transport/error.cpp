// Display texts of the transport error.
#include "ferrun_transport/error.hpp"

#include "ferrun_core/overloaded.hpp"

namespace ferrun_transport {

// The visitor has one lambda per alternative, so a new one without a text fails to compile. A
// certificate error holding "serial: x" reads "certificate generation failed: serial: x".
std::string TransportError::message() const {
  return std::visit(
      ferrun_core::Overloaded{
          [](const Certificate& e) { return "certificate generation failed: " + e.message; },
          [](const Tls& e) { return "TLS configuration failed: " + e.message; },
          [](const QuicCrypto& e) { return "QUIC crypto configuration failed: " + e.message; },
          [](const TransportParameter& e) { return "transport parameter out of range: " + e.name; },
          [](const Io& e) { return "i/o error: " + e.error.text(); },
          [](const Core& e) { return e.error.message(); },
      },
      value);
}

}  // namespace ferrun_transport
