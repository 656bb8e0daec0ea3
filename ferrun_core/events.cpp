// Library events: canonical peer addresses, the stream event JSON and frame, the channel.
#include "ferrun_core/events.hpp"

#include <array>

namespace ferrun_core {

boost::asio::ip::address canonical_peer_ip(const boost::asio::ip::address& ip) {
  // The order of the tests matters: to_v6() throws on an IPv4 address, and the conversion below
  // throws on an IPv6 address that isn't mapped.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

LibraryEvent LibraryEvent::connection_opened(const boost::asio::ip::address& ip,
                                             TransportKind kind) {
  return LibraryEvent(ConnectionOpened{canonical_peer_ip(ip), kind});
}

LibraryEvent LibraryEvent::connection_closed(const boost::asio::ip::address& ip) {
  return LibraryEvent(ConnectionClosed{canonical_peer_ip(ip)});
}

// A failed write falls back to an empty object, so the frame built from it still carries valid
// JSON.
std::string library_event_json(const StreamEvent& event) {
  auto text = std::visit([](const auto& e) { return json::try_to_json(e); }, event.value);
  return text ? std::move(*text) : std::string("{}");
}

std::string sse_event_frame(const StreamEvent& event) {
  // Indexed by the variant's position: Library 0, JobEvent 1, Bye 2. Reordering
  // StreamEvent::Variant means reordering these names, and a fourth alternative needs a fourth
  // name or the lookup runs past the end.
  static constexpr std::array<std::string_view, 3> kNames{"library", "job", "bye"};
  std::string frame = "event: ";
  frame += kNames[event.value.index()];
  frame += "\ndata: ";
  frame += library_event_json(event);
  // The blank line ends the event; without it a client would keep waiting and merge the next frame
  // into this one.
  frame += "\n\n";
  return frame;
}

EventSender event_channel_new() {
  return EventSender(kEventChannelCapacity);
}

EventReceiver subscribe(const EventSender& sender) {
  return sender.subscribe();
}

void ChannelEventSink::emit(LibraryEvent event) {
  (void)sender_.send(std::move(event));
}

}  // namespace ferrun_core

namespace ferrun_core::json {

FERRUN_JSON_WRITER(JobEvent);
FERRUN_JSON_RECORD(StreamEvent::Library);
FERRUN_JSON_RECORD(StreamEvent::Bye);

}  // namespace ferrun_core::json
