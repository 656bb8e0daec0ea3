// The self-signed certificate: key type, signature, names, key pairing, freshness.
#include "ferrun_transport/certificate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "ferrun_transport/quic/tls.hpp"

namespace ferrun_transport::certificate_test {
namespace {

// Owns one parsed certificate handle for the length of a test, so an ASSERT that returns early
// still frees it.
struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  // A constructor can't use ASSERT_*, which returns a value-less return from the test body, so a
  // failed parse is recorded and the test goes on.
  explicit Crt(const std::vector<std::uint8_t>& der) {
    gnutls_x509_crt_init(&crt);
    // gnutls_datum_t holds a non-const pointer, but the import only reads the bytes.
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  }
  ~Crt() { gnutls_x509_crt_deinit(crt); }
};

std::vector<std::uint8_t> key_id_of_crt(gnutls_x509_crt_t crt) {
  // n goes in as the room available and comes back as the length written: 64 in, 32 out for a
  // SHA-256 id, and the vector shrinks to match.
  std::vector<std::uint8_t> id(64);
  size_t n = id.size();
  EXPECT_EQ(gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, id.data(), &n), 0);
  id.resize(n);
  return id;
}

TEST(SelfSignedCertificate, IsAnEcdsaP256CertificateForLocalhostSignedByItsOwnKey) {
  auto cert = transport_self_signed_certificate({"localhost"});
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  Crt c(cert->cert_der);

  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(c.crt, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  // GnuTLS allocates x and y for the caller. Only the curve is compared, so both are freed at
  // once.
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(c.crt, &curve, &x, &y), 0);
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(c.crt), GNUTLS_SIGN_ECDSA_SHA256);

  // Exactly one subject alternative name, the DNS name asked for.
  char name[256];
  size_t len = sizeof name;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(c.crt, 0, name, &len, nullptr),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(name, len), "localhost");
  // The first call left len at 9, the length of "localhost"; the full capacity must be restored
  // before the buffer is offered again.
  len = sizeof name;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(c.crt, 1, name, &len, nullptr),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  EXPECT_NE(gnutls_x509_crt_check_hostname(c.crt, "localhost"), 0);
  EXPECT_EQ(gnutls_x509_crt_check_hostname(c.crt, "example.org"), 0);

  // Starts with every bit set, so the zero expected below can only come from the verification
  // itself.
  unsigned status = ~0u;
  // The certificate is its own sole trust anchor, and the flag lets it act as issuer without being
  // marked as a CA. A return of 0 says only that the check ran; the verdict is in status.
  ASSERT_EQ(gnutls_x509_crt_verify(c.crt, &c.crt, 1, GNUTLS_VERIFY_DISABLE_CA_SIGN, &status), 0);
  EXPECT_EQ(status, 0u);
  const auto now = std::time(nullptr);
  // Strictly earlier than now, so a validity that starts in the current second fails here.
  EXPECT_LT(gnutls_x509_crt_get_activation_time(c.crt), now);
  EXPECT_GT(gnutls_x509_crt_get_expiration_time(c.crt), now);

  // The private key is the certificate's.
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_privkey_init(&key);
  gnutls_datum_t kd{cert->key_der.data(), static_cast<unsigned>(cert->key_der.size())};
  ASSERT_EQ(
      gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN),
      0);
  std::vector<std::uint8_t> kid(64);
  size_t kn = kid.size();
  ASSERT_EQ(gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, kid.data(), &kn), 0);
  kid.resize(kn);
  gnutls_x509_privkey_deinit(key);
  // A key id is a hash of the public key, so equal ids tie the private key to the certificate.
  // Both sides must ask for the same hash.
  EXPECT_EQ(kid, key_id_of_crt(c.crt));
}

TEST(SelfSignedCertificate, EveryCallMakesANewKeyAndCertificate) {
  auto a = transport_self_signed_certificate({"localhost"});
  auto b = transport_self_signed_certificate({"localhost"});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->cert_der, b->cert_der);
  EXPECT_NE(a->key_der, b->key_der);
  Crt ca(a->cert_der), cb(b->cert_der);
  // Certificates can differ in serial number or signature alone; differing key ids show that the
  // public keys differ too.
  EXPECT_NE(key_id_of_crt(ca.crt), key_id_of_crt(cb.crt));
}

TEST(SelfSignedCertificate, LoadsIntoTheServerConfiguration) {
  auto cert = transport_self_signed_certificate({"localhost"});
  ASSERT_TRUE(cert);
  auto config = quic::quic_server_config(*cert, quic::QuicParams{}, {quic::kAlpn});
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ((*config)->alpns(), std::vector<std::string>{"vorivoz/1"});

  // Certificate and key each come from a successful call, so only their pairing is wrong.
  SelfSignedCertificate mismatched = *cert;
  mismatched.key_der = transport_self_signed_certificate({"localhost"})->key_der;
  auto refused = quic::quic_server_config(mismatched, quic::QuicParams{}, {quic::kAlpn});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("TLS configuration failed: "))
      << refused.error().message();
}

TEST(SelfSignedCertificate, RefusesAnEmptyNameList) {
  auto cert = transport_self_signed_certificate({});
  ASSERT_FALSE(cert.has_value());
  EXPECT_TRUE(cert.error().message().starts_with("certificate generation failed: "));
}

}  // namespace
}  // namespace ferrun_transport::certificate_test
