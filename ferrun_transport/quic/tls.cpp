// GnuTLS set-up for QUIC sessions.
#include "ferrun_transport/quic/tls.hpp"

#include <cstring>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace ferrun_transport::quic {
namespace {

// TLS 1.3 only, with the library's default suites and groups. QUIC forbids the
// middlebox-compatibility mode (RFC 9001, 8.4).
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Takes GnuTLS return codes only, since gnutls_strerror knows no others; the step's name goes in
// front of the text so the log tells which call failed.
std::unexpected<TransportError> tls_failed(const char* step, int rv) {
  return std::unexpected(TransportError::tls(std::string(step) + ": " + gnutls_strerror(rv)));
}

// The datums borrow the strings' storage, so the result is good only while `alpns` lives
// unchanged. GnuTLS declares the pointer non-const, hence the casts.
std::vector<gnutls_datum_t> alpn_data(const std::vector<std::string>& alpns) {
  std::vector<gnutls_datum_t> out;
  for (const auto& a : alpns) {
    out.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                   static_cast<unsigned>(a.size())});
  }
  return out;
}

// Whether the priorities offer the suite every QUIC Initial packet is protected with
// (RFC 9001, 5.3: AEAD_AES_128_GCM).
bool offers_initial_suite(gnutls_priority_t priority) {
  // On an error n is negative, the loop does not run and the answer is false, so the null list is
  // not read.
  const unsigned* list = nullptr;
  const int n = gnutls_priority_cipher_list(priority, &list);
  for (int i = 0; i < n; ++i) {
    if (list[i] == GNUTLS_CIPHER_AES_128_GCM) return true;
  }
  return false;
}

// Refuses a client whose offered protocols do not include ours: QUIC requires that an
// application protocol is agreed (RFC 9001, 8.1), and GnuTLS lets a client that sent no
// ALPN extension at all through otherwise.
int check_alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  // Nothing was selected; a negative code returned from the hook ends the handshake.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  // The name is not null-terminated, so its length comes from the datum. It is compared with kAlpn
  // and not with the server's configured list, so that list has to contain kAlpn for a handshake
  // to pass.
  const std::string_view got(reinterpret_cast<const char*>(selected.data), selected.size);
  return got == kAlpn ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// Builds a session for either side; GNUTLS_SERVER in `flags` picks the ngtcp2 hooks, the ALPN
// strictness and the ClientHello check. Once TlsSession owns the raw pointer, an early return
// frees it. GnuTLS keeps references to the credentials and the bare `ref` pointer, so both must
// outlive the session.
std::expected<TlsSession, TransportError> make_session(unsigned flags, gnutls_priority_t priority,
                                                       gnutls_certificate_credentials_t cred,
                                                       const std::vector<std::string>& alpns,
                                                       ngtcp2_crypto_conn_ref* ref) {
  gnutls_session_t raw = nullptr;
  // Early data is what QUIC calls 0-RTT. QUIC does not use TLS's EndOfEarlyData message, so GnuTLS
  // is told to leave it out.
  if (int rv = gnutls_init(&raw, flags | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
      rv < 0) {
    return tls_failed("session", rv);
  }
  TlsSession session(raw);
  const bool server = (flags & GNUTLS_SERVER) != 0;
  // From here a failed GnuTLS step leaves its code in rv, the later steps are skipped, and the
  // check after the ALPN step reports it.
  int rv = gnutls_priority_set(raw, priority);
  if (rv == 0) {
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                : ngtcp2_crypto_gnutls_configure_client_session(raw);
    // The ngtcp2 helper's failure value is not a GnuTLS code, so it gets its own message instead
    // of going through tls_failed.
    if (rv != 0) return std::unexpected(TransportError::quic_crypto("session hooks not installed"));
  }
  if (rv == 0) rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, cred);
  if (rv == 0) {
    auto data = alpn_data(alpns);
    rv = gnutls_alpn_set_protocols(raw, data.data(), static_cast<unsigned>(data.size()),
                                   server ? GNUTLS_ALPN_MANDATORY : 0);
  }
  if (rv < 0) return tls_failed("session", rv);
  if (server) {
    // The hook runs after the ClientHello has been processed, when the ALPN choice is already
    // made; before that there would be nothing to check.
    gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       check_alpn_hook);
  }
  // ngtcp2's GnuTLS callbacks read this pointer as an ngtcp2_crypto_conn_ref to find the
  // connection, so nothing else may be stored there.
  gnutls_session_set_ptr(raw, ref);
  return session;
}

}  // namespace

// A default-made or moved-from session holds null and has nothing to free.
TlsSession::~TlsSession() {
  if (session_ != nullptr) gnutls_deinit(session_);
}

// Also runs for a config given up halfway through quic_server_config, so either pointer may still
// be null.
QuicServerConfig::~QuicServerConfig() {
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

std::expected<TlsSession, TransportError> QuicServerConfig::new_session(
    ngtcp2_crypto_conn_ref* ref) const {
  return make_session(GNUTLS_SERVER, priority_, credentials_, alpns_, ref);
}

std::expected<std::shared_ptr<const QuicServerConfig>, TransportError> quic_server_config(
    const SelfSignedCertificate& cert, const QuicParams& params, std::vector<std::string> alpns) {
  auto transport = quic_transport_config(params);
  if (!transport) return std::unexpected(transport.error());
  return quic_server_config(cert, *transport, std::move(alpns));
}

std::expected<std::shared_ptr<const QuicServerConfig>, TransportError> quic_server_config(
    const SelfSignedCertificate& cert, const QuicTransportConfig& transport,
    std::vector<std::string> alpns) {
  // Owned from the start, so each early return below frees whatever was allocated by then; callers
  // only get the finished object, as const.
  auto config = std::make_shared<QuicServerConfig>(QuicServerConfig::Key{});
  if (int rv = gnutls_certificate_allocate_credentials(&config->credentials_); rv < 0) {
    return tls_failed("credentials", rv);
  }
  gnutls_datum_t crt{const_cast<unsigned char*>(cert.cert_der.data()),
                     static_cast<unsigned>(cert.cert_der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(cert.key_der.data()),
                     static_cast<unsigned>(cert.key_der.size())};
  // The null password and zero flags go with a DER key that is not encrypted.
  if (int rv = gnutls_certificate_set_x509_key_mem2(config->credentials_, &crt, &key,
                                                    GNUTLS_X509_FMT_DER, nullptr, 0);
      rv < 0) {
    return tls_failed("certificate", rv);
  }
  if (int rv = gnutls_priority_init(&config->priority_, kPriority, nullptr); rv < 0) {
    return tls_failed("priorities", rv);
  }
  // Checked once here, so a GnuTLS set-up without the suite shows when the server is configured
  // and not at its first connection.
  if (!offers_initial_suite(config->priority_)) {
    return std::unexpected(TransportError::quic_crypto("no initial cipher suite found"));
  }
  config->alpns_ = std::move(alpns);
  config->transport_ = transport;
  return std::shared_ptr<const QuicServerConfig>(std::move(config));
}

QuicClientConfig::~QuicClientConfig() {
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

std::expected<TlsSession, TransportError> QuicClientConfig::new_session(
    ngtcp2_crypto_conn_ref* ref) const {
  auto session = make_session(GNUTLS_CLIENT, priority_, credentials_, options_.alpns, ref);
  if (!session) return session;
  const auto& name = options_.server_name;
  if (int rv = gnutls_server_name_set(session->get(), GNUTLS_NAME_DNS, name.data(), name.size());
      rv < 0) {
    return tls_failed("server name", rv);
  }
  // Makes the handshake fail unless the server's certificate verifies against the trusted one and
  // fits the name. GnuTLS keeps the name's pointer, which leads into options_, so this config must
  // outlive its sessions.
  if (options_.trusted_cert_der) gnutls_session_set_verify_cert(session->get(), name.c_str(), 0);
  return session;
}

std::expected<std::shared_ptr<const QuicClientConfig>, TransportError> quic_client_config(
    const QuicClientOptions& options) {
  auto config = std::make_shared<QuicClientConfig>(QuicClientConfig::Key{});
  // new_session reads the protocols, the name and the trust choice from this copy, so the caller's
  // options need not stay alive.
  config->options_ = options;
  if (int rv = gnutls_certificate_allocate_credentials(&config->credentials_); rv < 0) {
    return tls_failed("credentials", rv);
  }
  if (options.trusted_cert_der) {
    gnutls_datum_t crt{const_cast<unsigned char*>(options.trusted_cert_der->data()),
                       static_cast<unsigned>(options.trusted_cert_der->size())};
    // Success returns the number of certificates taken, so only a negative value is a failure.
    if (int rv =
            gnutls_certificate_set_x509_trust_mem(config->credentials_, &crt, GNUTLS_X509_FMT_DER);
        rv < 0) {
      return tls_failed("trust", rv);
    }
  }
  if (int rv = gnutls_priority_init(&config->priority_, kPriority, nullptr); rv < 0) {
    return tls_failed("priorities", rv);
  }
  auto transport = quic_transport_config(options.params);
  if (!transport) return std::unexpected(transport.error());
  config->transport_ = *transport;
  return std::shared_ptr<const QuicClientConfig>(std::move(config));
}

std::string tls_selected_alpn(gnutls_session_int* session) {
  gnutls_datum_t selected{};
  // The datum points into the session's memory, so the name is copied out.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

}  // namespace ferrun_transport::quic
