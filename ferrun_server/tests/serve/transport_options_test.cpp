// Transport settings to the transports' options and QUIC parameters, and on to the QUIC
// stack configuration.
#include "ferrun_server/serve/transport_options.hpp"

#include <gtest/gtest.h>

namespace ferrun_server::serve::transport_options_test {
namespace {

namespace quic = ferrun_transport::quic;
using ferrun_core::settings::Congestion;
using ferrun_core::settings::TransportSettings;

// Follows transport settings through two conversions: quic_params_from_settings turns them into
// parameters, and quic_transport_config turns those into the stack's configuration. The first test
// checks only the first step, the second chains both. Window sizes are multiplied by 1,048,576 and
// capped at the 32-bit maximum: 4095 MiB still fits, while 4096 MiB would be 4,294,967,296, one
// too many, and becomes 4,294,967,295.
TEST(QuicParams, WindowsSaturateAboveFourGibibytes) {
  struct Case {
    std::uint32_t mib;
    std::uint32_t bytes;
  };
  for (auto c : {Case{0, 0}, Case{1, 1048576}, Case{4095, 4'293'918'720u},
                 Case{4096, 4'294'967'295u}, Case{100000, 4'294'967'295u}}) {
    SCOPED_TRACE(c.mib);
    TransportSettings t;
    t.stream_window_mib = c.mib;
    t.connection_window_mib = c.mib;
    const auto p = quic_params_from_settings(t);
    EXPECT_EQ(p.stream_window, c.bytes);
    EXPECT_EQ(p.connection_window, c.bytes);
  }
}

TEST(QuicTransportConfig, MapsEachParameter) {
  struct Case {
    std::uint16_t initial_mtu;
    Congestion congestion;
    quic::Congestion stack_congestion;
    std::uint16_t mtu;
    std::uint64_t initial_window;
  };
  // An initial MTU below 1200, zero included, is raised to 1200, while 1452 passes unchanged. The
  // initial window follows the congestion control and not the MTU: Bbr gets 240,000 at both 1200
  // and 1452.
  for (auto c : {Case{1000, Congestion::Bbr, quic::Congestion::Bbr, 1200, 240'000},
                 Case{1200, Congestion::Cubic, quic::Congestion::Cubic, 1200, 12'000},
                 Case{1452, Congestion::Bbr, quic::Congestion::Bbr, 1452, 240'000},
                 Case{0, Congestion::Cubic, quic::Congestion::Cubic, 1200, 12'000}}) {
    SCOPED_TRACE(c.initial_mtu);
    TransportSettings t;
    t.initial_mtu = c.initial_mtu;
    t.congestion = c.congestion;
    // Each time ends up in another unit: 30 s become 30,000 ms, 5 s become 5,000,000,000 ns and 10
    // ms become 10,000,000 ns.
    t.idle_timeout_seconds = 30;
    t.keep_alive_seconds = 5;
    t.initial_rtt_ms = 10;
    t.max_bidi_streams = 64;
    auto config = quic::quic_transport_config(quic_params_from_settings(t));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->mtu, c.mtu);
    EXPECT_EQ(config->congestion, c.stack_congestion);
    EXPECT_EQ(config->initial_window, c.initial_window);
    EXPECT_EQ(config->idle_timeout_ms, 30'000u);
    EXPECT_EQ(config->keep_alive_ns, 5'000'000'000u);
    EXPECT_EQ(config->initial_rtt_ns, 10'000'000u);
    EXPECT_EQ(config->max_bidi_streams, 64u);
    // The test sets neither this limit nor the send window, so both values are defaults.
    EXPECT_EQ(config->max_uni_streams, 0u);
    EXPECT_EQ(config->send_window, 33'554'432u);
  }
}

}  // namespace
}  // namespace ferrun_server::serve::transport_options_test
