// The server's TLS identity: a fresh ECDSA P-256 key and a self-signed certificate for
// the given DNS names, made in memory at every start and never written to disk.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ferrun_transport/error.hpp"

namespace ferrun_transport {

struct SelfSignedCertificate {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;  // PKCS#8, unencrypted
};

std::expected<SelfSignedCertificate, TransportError> transport_self_signed_certificate(
    const std::vector<std::string>& names);

}  // namespace ferrun_transport
