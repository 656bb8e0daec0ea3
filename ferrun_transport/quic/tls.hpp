// TLS for QUIC with GnuTLS: the server configuration (certificate, TLS 1.3 priorities,
// the application protocols, the transport configuration) shared by every connection
// accepted under it, the client configuration of our own client, and the per-connection
// TLS session both are made into.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ferrun_transport/certificate.hpp"
#include "ferrun_transport/error.hpp"
#include "ferrun_transport/protocol.hpp"
#include "ferrun_transport/quic/params.hpp"

struct gnutls_session_int;
struct gnutls_certificate_credentials_st;
struct gnutls_priority_st;
struct ngtcp2_crypto_conn_ref;

namespace ferrun_transport::quic {

inline constexpr const char* kAlpn = kProtocolName;

class TlsSession {
 public:
  TlsSession() = default;
  explicit TlsSession(gnutls_session_int* s) : session_(s) {}
  TlsSession(TlsSession&& o) noexcept : session_(std::exchange(o.session_, nullptr)) {}
  TlsSession& operator=(TlsSession&& o) noexcept {
    std::swap(session_, o.session_);
    return *this;
  }
  ~TlsSession();
  gnutls_session_int* get() const { return session_; }

 private:
  gnutls_session_int* session_ = nullptr;
};

class QuicServerConfig {
  struct Key {};

 public:
  explicit QuicServerConfig(Key) {}
  ~QuicServerConfig();
  QuicServerConfig(const QuicServerConfig&) = delete;
  QuicServerConfig& operator=(const QuicServerConfig&) = delete;

  const QuicTransportConfig& transport() const { return transport_; }
  const std::vector<std::string>& alpns() const { return alpns_; }
  std::expected<TlsSession, TransportError> new_session(ngtcp2_crypto_conn_ref* ref) const;

 private:
  friend std::expected<std::shared_ptr<const QuicServerConfig>, TransportError> quic_server_config(
      const SelfSignedCertificate&, const QuicTransportConfig&, std::vector<std::string>);

  gnutls_certificate_credentials_st* credentials_ = nullptr;
  gnutls_priority_st* priority_ = nullptr;
  std::vector<std::string> alpns_;
  QuicTransportConfig transport_;
};

std::expected<std::shared_ptr<const QuicServerConfig>, TransportError> quic_server_config(
    const SelfSignedCertificate& cert, const QuicParams& params, std::vector<std::string> alpns);
// The same with the stack's values already made (tests set ones no setting reaches).
std::expected<std::shared_ptr<const QuicServerConfig>, TransportError> quic_server_config(
    const SelfSignedCertificate& cert, const QuicTransportConfig& transport,
    std::vector<std::string> alpns);

struct QuicClientOptions {
  std::vector<std::string> alpns{kAlpn};
  std::string server_name = "localhost";
  // The certificate the server must present; without one the server is not verified
  // (benchmarks only).
  std::optional<std::vector<std::uint8_t>> trusted_cert_der;
  QuicParams params;
};

class QuicClientConfig {
  struct Key {};

 public:
  explicit QuicClientConfig(Key) {}
  ~QuicClientConfig();
  QuicClientConfig(const QuicClientConfig&) = delete;
  QuicClientConfig& operator=(const QuicClientConfig&) = delete;

  const QuicTransportConfig& transport() const { return transport_; }
  std::expected<TlsSession, TransportError> new_session(ngtcp2_crypto_conn_ref* ref) const;

 private:
  friend std::expected<std::shared_ptr<const QuicClientConfig>, TransportError> quic_client_config(
      const QuicClientOptions&);

  gnutls_certificate_credentials_st* credentials_ = nullptr;
  gnutls_priority_st* priority_ = nullptr;
  QuicClientOptions options_;
  QuicTransportConfig transport_;
};

std::expected<std::shared_ptr<const QuicClientConfig>, TransportError> quic_client_config(
    const QuicClientOptions& options);

// The application protocol the handshake settled on; empty before that.
std::string tls_selected_alpn(gnutls_session_int* session);

}  // namespace ferrun_transport::quic
