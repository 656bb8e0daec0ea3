/*
 * Covers the path of an event from its making to its reader: the server-sent-event frame and JSON
 * written for stream events, the form in which peer addresses are stored, and the broadcast
 * channel. In the channel tests a sink or sender puts events in and a receiver made by subscribe
 * takes them out with try_recv, which does not wait.
 */
#include "ferrun_core/events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ferrun_core::events_test {
namespace {

// The ids are fixed so that the expected frames can be literals; progress is the one thing a case
// varies.
JobEvent job(float progress) {
  return JobEvent{*item_id_parse("i_abcdefghijklmnop"), *part_id_parse("p_qrstuvwxyz234567"),
                  JobKind::Thumb, JobState::Running, progress};
}

TEST(StreamEvent, ServerSentEventFrames) {
  struct Case {
    const char* name;
    StreamEvent event;
    const char* frame;
  };
  // A frame is an event line, a data line and the blank line that ends it. 0.5 is exact in a
  // float, so it prints without stray digits; NaN has no JSON number, so it becomes null.
  const Case cases[] = {
      {"library", StreamEvent::Library{42}, "event: library\ndata: {\"revision\":42}\n\n"},
      {"job", job(0.5f),
       "event: job\ndata: {\"item_id\":\"i_abcdefghijklmnop\",\"part_id\":\"p_qrstuvwxyz234567\","
       "\"kind\":\"thumb\",\"state\":\"running\",\"progress\":0.5}\n\n"},
      {"nan progress", job(std::numeric_limits<float>::quiet_NaN()),
       "event: job\ndata: {\"item_id\":\"i_abcdefghijklmnop\",\"part_id\":\"p_qrstuvwxyz234567\","
       "\"kind\":\"thumb\",\"state\":\"running\",\"progress\":null}\n\n"},
      {"bye", StreamEvent::Bye{std::string(kByeShutdown)},
       "event: bye\ndata: {\"reason\":\"shutdown\"}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sse_event_frame(c.event), c.frame);
  }
  EXPECT_EQ(library_event_json(StreamEvent::Library{0}), "{\"revision\":0}");
}

// An IPv4 client on a dual-stack socket shows up as ::ffff:a.b.c.d. It is stored as plain IPv4, so
// one client does not appear under two addresses; a real IPv6 address stays as it is.
TEST(LibraryEvent, PeerAddressesAreCanonical) {
  namespace ip = boost::asio::ip;
  auto opened =
      LibraryEvent::connection_opened(ip::make_address("::ffff:192.168.1.20"), TransportKind::Quic);
  const auto& o = std::get<LibraryEvent::ConnectionOpened>(opened.value);
  EXPECT_TRUE(o.peer_ip.is_v4());
  EXPECT_EQ(o.peer_ip.to_string(), "192.168.1.20");

  auto closed = LibraryEvent::connection_closed(ip::make_address("fe80::1"));
  EXPECT_EQ(std::get<LibraryEvent::ConnectionClosed>(closed.value).peer_ip.to_string(), "fe80::1");
}

TEST(EventChannel, EmitReachesOnlySubscribersThatExistAlready) {
  auto sender = event_channel_new();
  EXPECT_EQ(sender.receiver_count(), 0u);
  ChannelEventSink sink(sender);
  sink.emit(LibraryEvent::Library{1});  // nobody listens: dropped, no failure

  auto rx = subscribe(sender);
  sink.emit(LibraryEvent::Warning{"The cache folder could not be read."});
  sink.emit(LibraryEvent::ShuttingDown{});
  // The first event received is the warning: Library{1} was sent before the subscription and is
  // not replayed.
  EXPECT_EQ(rx.try_recv(),
            LibraryEvent(LibraryEvent::Warning{"The cache folder could not be read."}));
  EXPECT_EQ(rx.try_recv(), LibraryEvent(LibraryEvent::ShuttingDown{}));
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(EventChannel, HoldsTheLast1024Events) {
  auto sender = event_channel_new();
  auto rx = subscribe(sender);
  for (std::uint64_t r = 0; r < kEventChannelCapacity + 3; ++r)
    sender.send(LibraryEvent::Library{r});
  // 1027 events, revisions 0 to 1026, go into 1024 places, so 0, 1 and 2 are lost. The receiver
  // first learns that it missed 3, then carries on with the oldest one kept, revision 3.
  EXPECT_EQ(rx.try_recv(), std::unexpected(sync::RecvError{sync::RecvErrorKind::Lagged, 3}));
  EXPECT_EQ(rx.try_recv(), LibraryEvent(LibraryEvent::Library{3}));
}

}  // namespace
}  // namespace ferrun_core::events_test
