// QUIC parameters to stack configuration, and the error texts.
#include "ferrun_transport/quic/params.hpp"

#include <gtest/gtest.h>

namespace ferrun_transport::quic::params_test {
namespace {

// A QUIC variable-length integer spends two of its 64 bits on the length prefix, so the largest
// idle timeout that can be sent is 2^62 - 1 = 4611686018427387903 ms.
TEST(QuicTransportConfig, IdleTimeoutMustFitAVariableLengthInteger) {
  QuicParams p;
  p.idle_timeout = std::chrono::milliseconds((1ll << 62) - 1);
  auto ok = quic_transport_config(p);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->idle_timeout_ms, (1ull << 62) - 1);

  // One millisecond past the limit. 2^62 still fits a signed 64-bit count, so the value arrives
  // unwrapped and the range check itself has to refuse it.
  p.idle_timeout = std::chrono::milliseconds(1ll << 62);
  auto refused = quic_transport_config(p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "transport parameter out of range: idle_timeout");
}

TEST(TransportError, DisplayTexts) {
  struct Case {
    TransportError error;
    std::string text;
  };
  // The i/o case builds its expected text from the same errno, since the system's wording differs
  // between platforms. A core error shows its own text with no transport prefix, unlike the i/o
  // one.
  const Case cases[] = {
      {TransportError::certificate("bad"), "certificate generation failed: bad"},
      {TransportError::tls("no key"), "TLS configuration failed: no key"},
      {TransportError::quic_crypto("no initial cipher suite found"),
       "QUIC crypto configuration failed: no initial cipher suite found"},
      {TransportError::transport_parameter("idle_timeout"),
       "transport parameter out of range: idle_timeout"},
      {TransportError::io(ferrun_core::IoError::from_errno(EADDRINUSE)),
       "i/o error: " + ferrun_core::IoError::from_errno(EADDRINUSE).text()},
      {TransportError::core(ferrun_core::CoreError::state("broken")), "state file: broken"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong text does not hide the cases after it.
    EXPECT_EQ(transport_error_display(c.error), c.text);
  }
}

}  // namespace
}  // namespace ferrun_transport::quic::params_test
