// Certificate generation with GnuTLS: key, then a version-3 certificate carrying the
// names as DNS subject alternative names, signed with ECDSA-SHA256 by its own key.
#include "ferrun_transport/certificate.hpp"

#include <array>
#include <ctime>
#include <memory>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace ferrun_transport {
namespace {

// A GnuTLS handle type is itself a pointer to this struct, so a unique_ptr with this deleter can
// own it and each early return frees the key.
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};

// GnuTLS signals errors with negative codes. The step name goes in front of the library's text, so
// that two failures with the same code can be told apart.
std::unexpected<TransportError> failed(const char* step, int rv) {
  return std::unexpected(
      TransportError::certificate(std::string(step) + ": " + gnutls_strerror(rv)));
}

// Moves a buffer allocated by GnuTLS into a vector. It must go back through gnutls_free, and the
// cleared pointer lets the caller hand the same datum to the next export.
std::vector<std::uint8_t> take(gnutls_datum_t& d) {
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

}  // namespace

std::expected<SelfSignedCertificate, TransportError> transport_self_signed_certificate(
    const std::vector<std::string>& names) {
  // The first name becomes the common name below, so front() needs a non-empty list.
  if (names.empty()) return std::unexpected(TransportError::certificate("no subject name given"));

  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rv = gnutls_x509_privkey_init(&raw_key); rv < 0) return failed("key", rv);
  std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter> key(raw_key);
  // The curve travels in the bits argument, encoded by the macro.
  if (int rv = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rv < 0) {
    return failed("key", rv);
  }

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rv = gnutls_x509_crt_init(&raw_crt); rv < 0) return failed("certificate", rv);
  std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(raw_crt);

  std::array<unsigned char, 16> serial{};
  if (int rv = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()); rv < 0) {
    return failed("serial", rv);
  }
  // DER integers are signed, so a set top bit would read as negative. A first byte of 0x80 becomes
  // 0x00 and then 0x01; 0xff becomes 0x7f.
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // and no leading zero byte
  const std::time_t now = std::time(nullptr);
  const std::string& cn = names.front();

  // From here each step runs only while rv is not negative, so the first error code survives to
  // the single check after signing.
  int rv = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size());
  // An hour of slack before now covers a client whose clock runs a little behind.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt.get(), now - 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt.get(), now + 365L * 24 * 3600);
  if (rv >= 0) {
    rv = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                       static_cast<unsigned>(cn.size()));
  }
  // Appending keeps the names added before. The first name is repeated here, so it stands both as
  // common name and as alternative name.
  for (const auto& name : names) {
    if (rv < 0) break;
    rv = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, name.data(),
                                              static_cast<unsigned>(name.size()),
                                              GNUTLS_FSAN_APPEND);
  }
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt.get(), key.get());
  // Not a certificate authority; -1 leaves out the path length.
  if (rv >= 0) rv = gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1);
  if (rv >= 0) rv = gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (rv >= 0) rv = gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0);
  // Issuer and subject are the same object, which makes it self-signed. Signing comes last because
  // the signature covers the fields set above.
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return failed("certificate", rv);

  SelfSignedCertificate out;
  gnutls_datum_t d{};
  if (rv = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &d); rv < 0) {
    return failed("certificate export", rv);
  }
  out.cert_der = take(d);
  if (rv = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN, &d);
      rv < 0) {
    return failed("key export", rv);
  }
  out.key_der = take(d);
  return out;
}

}  // namespace ferrun_transport
