// How ended connections are classed for the serving layer's logs, and their texts.
#include "ferrun_transport/quic/connection_error.hpp"

#include <gtest/gtest.h>

namespace ferrun_transport::quic::connection_error_test {
namespace {

// Each row feeds one error to both quic_close_class and message(), so a kind's class and its log
// text are checked together.
TEST(QuicConnectionError, ClassesAndTexts) {
  struct Case {
    QuicConnectionError error;
    QuicCloseClass cls;
    std::string text;
  };
  // An error is kind, code, reason. Transport codes print in hex, and an empty reason drops the
  // colon as well, as the 0x178 row shows. A close by either side counts as Closed even with a
  // nonzero code, while a reset counts as Lost.
  const Case cases[] = {
      {{QuicCloseKind::PeerApplicationClose, 0, "shutdown"},
       QuicCloseClass::Closed,
       "closed by the peer with application code 0: shutdown"},
      {{QuicCloseKind::PeerTransportClose, 0x178, ""},
       QuicCloseClass::Closed,
       "closed by the peer with transport code 0x178"},
      {{QuicCloseKind::LocallyClosed, 0, "shutdown"},
       QuicCloseClass::Closed,
       "closed locally: shutdown"},
      {{QuicCloseKind::IdleTimeout, 0, ""}, QuicCloseClass::IdleTimeout, "timed out"},
      {{QuicCloseKind::Reset, 0, ""}, QuicCloseClass::Lost, "reset by the peer"},
      {{QuicCloseKind::TransportError, 0xa, "ERR_PROTO"},
       QuicCloseClass::Lost,
       "transport error 0xa: ERR_PROTO"},
      {{QuicCloseKind::VersionMismatch, 0, ""},
       QuicCloseClass::Lost,
       "no QUIC version in common with the peer"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the EXPECTs let the remaining rows run.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quic_close_class(c.error), c.cls);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace ferrun_transport::quic::connection_error_test
