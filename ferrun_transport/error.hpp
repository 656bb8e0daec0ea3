// TransportError: the error of the transport layer (certificate, TLS and QUIC set-up,
// sockets). Each variant renders its own text; Core shows the core error unchanged.
#pragma once

#include <string>
#include <variant>

#include "ferrun_core/error.hpp"
#include "ferrun_core/io_error.hpp"

namespace ferrun_transport {

struct TransportError {
  struct Certificate {
    std::string message;  // the generator's own text
  };
  struct Tls {
    std::string message;  // the TLS library's own text
  };
  struct QuicCrypto {
    std::string message;
  };
  struct TransportParameter {
    std::string name;
  };
  struct Io {
    ferrun_core::IoError error;
  };
  struct Core {
    ferrun_core::CoreError error;
  };
  using Variant = std::variant<Certificate, Tls, QuicCrypto, TransportParameter, Io, Core>;

  Variant value;

  static TransportError certificate(std::string m) { return {Certificate{std::move(m)}}; }
  static TransportError tls(std::string m) { return {Tls{std::move(m)}}; }
  static TransportError quic_crypto(std::string m) { return {QuicCrypto{std::move(m)}}; }
  static TransportError transport_parameter(std::string n) {
    return {TransportParameter{std::move(n)}};
  }
  static TransportError io(ferrun_core::IoError e) { return {Io{std::move(e)}}; }
  static TransportError core(ferrun_core::CoreError e) { return {Core{std::move(e)}}; }

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }

  std::string message() const;
};

inline std::string transport_error_display(const TransportError& e) {
  return e.message();
}

}  // namespace ferrun_transport
