// The Transport page's listener rows, buffer figures, counters and Turbo fields.
#include "ferrun_gui/panels/transport/text.hpp"

#include <gtest/gtest.h>

namespace ferrun_gui::panels::transport_text_test {
namespace {

namespace ip = boost::asio::ip;
using ferrun_core::settings::TransportSettings;

TEST(TransportText, ListenerRows) {
  // A fresh snapshot has no addresses and does not advertise, which gives the rows of a stopped
  // server.
  ferrun_server::ServerStatusSnapshot s;
  auto rows = listener_rows(s);
  EXPECT_EQ(rows[0], (TextRow{"TCP (plain HTTP)", "not listening"}));
  EXPECT_EQ(rows[1], (TextRow{"QUIC (Turbo)", "not listening"}));
  EXPECT_EQ(rows[2], (TextRow{"Bonjour", "off"}));

  s.tcp_address = ip::tcp::endpoint(ip::make_address("192.168.1.20"), 47800);
  // An IPv6 address is shown in brackets, so that its own colons stay apart from the one before
  // the port.
  s.quic_address = ip::udp::endpoint(ip::make_address("::"), 47800);
  s.advertising = true;
  rows = listener_rows(s);
  EXPECT_EQ(rows[0].value, "192.168.1.20:47800");
  EXPECT_EQ(rows[1].value, "UDP [::]:47800");
  EXPECT_EQ(rows[2].value, "advertised");
}

TEST(TransportText, UdpBuffersCompareWhatWasGranted) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::uint64_t requested, receive_reported, send_reported;
    const char* text;
    bool warn;
  };
  // The kernel reports twice what it grants.
  const std::vector<Case> cases = {
      {4 * kMiB, 8 * kMiB, 8 * kMiB,
       "4.0 MiB requested, 4.0 MiB / 4.0 MiB granted (receive / send)", false},
      {4 * kMiB, 8 * kMiB + 2, 16 * kMiB,
       "4.0 MiB requested, 4.0 MiB / 8.0 MiB granted (receive / send)", false},
      // A capped receive buffer: 416 KiB reported is 208 KiB granted.
      {4 * kMiB, 416 * 1024, 8 * kMiB,
       "4.0 MiB requested, 208 KiB / 4.0 MiB granted (receive / send)", true},
      {4 * kMiB, 8 * kMiB - 2, 8 * kMiB,
       "4.0 MiB requested, 4.0 MiB / 4.0 MiB granted (receive / send)", true},
      // Only the receive side decides the warning.
      {4 * kMiB, 8 * kMiB, 1 * kMiB,
       "4.0 MiB requested, 4.0 MiB / 512 KiB granted (receive / send)", false},
  };
  // The warning compares bytes, not the rounded text. A report of 8 MiB - 2 halves to one byte
  // under the 4 MiB requested and warns, though it still reads "4.0 MiB"; 8 MiB + 2 halves to one
  // byte over and does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto row = udp_buffer_row({c.requested, c.receive_reported, c.send_reported});
    EXPECT_EQ(row.value, c.text);
    EXPECT_EQ(row.warn, c.warn);
  }
}

TEST(TransportText, HealthRows) {
  // Every counter gets a different number, so two swapped figures in a row would show.
  ferrun_server::ServerStatusSnapshot s;
  s.open_streams = 2;
  s.streams_total = 140;
  s.streams_failed = 3;
  s.quic_connections = 5;
  s.tcp_connections = 7;
  // 1536 / 1024 = 1.5, hence "1.5 KiB" below.
  s.bytes_sent = 1536;
  s.refused = 9;
  const auto rows = health_rows(s);
  EXPECT_EQ(rows[0], (TextRow{"Streams (active / total / failed)", "2 / 140 / 3"}));
  EXPECT_EQ(rows[1], (TextRow{"Connections (QUIC / TCP)", "5 / 7"}));
  EXPECT_EQ(rows[2], (TextRow{"Bytes sent", "1.5 KiB"}));
  EXPECT_EQ(rows[3], (TextRow{"Refused (not on the local network)", "9"}));
}

TEST(TransportText, TurboFieldsClampIntoTheirRangeAndWriteTheirSetting) {
  TransportSettings t;
  const auto& fields = turbo_fields();
  // Looks a field up by its exact label and returns a copy. The label must be one that the table
  // lists, since the result is dereferenced at once.
  const auto field = [&](std::string_view label) {
    return *std::find_if(fields.begin(), fields.end(),
                         [&](const TurboField& f) { return f.label == label; });
  };
  turbo_store(field("Concurrent streams"), t, 0);
  EXPECT_EQ(t.max_bidi_streams, 1u);
  turbo_store(field("Initial packet size"), t, 1500);
  EXPECT_EQ(t.initial_mtu, 1400);
  // The value is clamped while it is still signed: -7 becomes the minimum of 5, where a conversion
  // to unsigned first would have made it a huge number.
  turbo_store(field("Idle timeout"), t, -7);
  EXPECT_EQ(t.idle_timeout_seconds, 5u);
  // 12 lies within the range and is stored unchanged.
  turbo_store(field("UDP socket buffer"), t, 12);
  EXPECT_EQ(t.udp_buffer_mib, 12u);
  EXPECT_EQ(turbo_value(field("UDP socket buffer"), t), 12u);
  EXPECT_EQ(turbo_value(field("Initial packet size"), t), 1400u);

  // Each field writes its own setting and nothing else.
  for (const auto& f : fields) {
    SCOPED_TRACE(f.label);
    TransportSettings before;
    // Both start from the defaults. The field is set to its maximum and then put back through the
    // same function, so a store that touched any other setting would leave a difference for the
    // last comparison. This needs each default to lie within its field's range, or putting it back
    // would clamp it.
    TransportSettings after = before;
    turbo_store(f, after, f.max);
    EXPECT_EQ(turbo_value(f, after), f.max);
    turbo_store(f, after, turbo_value(f, before));
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace ferrun_gui::panels::transport_text_test
