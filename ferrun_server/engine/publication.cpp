// The engine's status as the listeners and notes make it.
#include "ferrun_server/engine/publication.hpp"

#include "ferrun_server/engine/listener_phases.hpp"

namespace ferrun_server::engine {

std::vector<std::string> present_notes(const ServerEngine& e) {
  std::vector<std::string> notes;
  for (const auto& slot : e.listeners) {
    // A slot's error is listed even while the other listener runs, which is how a QUIC failure
    // beside a working TCP listener becomes visible.
    if (slot.error) notes.push_back(*slot.error);
  }
  for (const auto* note :
       {&e.advertise_error, &e.folders_error, &e.startup_note, &e.settings_error}) {
    if (*note) notes.push_back(**note);
  }
  return notes;
}

void engine_publish_state(ServerEngine& e) {
  const bool running = any_bound(e);
  std::optional<ServerStatus> status;
  // One bound listener is enough for Running. The slot errors make up the status text only when
  // neither is bound, joined as "first; second".
  if (running) {
    status = ServerStatus(ServerStatus::Running{});
  } else {
    std::string text;
    for (const auto& slot : e.listeners) {
      if (!slot.error) continue;
      if (!text.empty()) text += "; ";
      text += *slot.error;
    }
    status = ServerStatus::failed(std::move(text));
  }
  const auto now_ms = e.clock->now_unix_ms();
  std::optional<boost::asio::ip::tcp::endpoint> tcp_address;
  if (const auto* tcp = tcp_slot(e).tcp()) tcp_address = tcp->local_addr;
  std::optional<boost::asio::ip::udp::endpoint> quic_address;
  std::optional<UdpBufferReport> buffers;
  if (const auto* quic = quic_slot(e).quic()) {
    quic_address = quic->local_addr;
    buffers = UdpBufferReport{quic->requested_bytes, quic->recv_bytes, quic->send_bytes};
  }
  auto notes = present_notes(e);
  // Everything is gathered beforehand because the edit runs under the engine mutex. It runs once,
  // so the status and notes can be moved out.
  publish_with(*e.shared, [&](EngineStatus& s) {
    s.status = std::move(*status);
    // Only the first running publication sets the start time; later rebinds keep it.
    if (running && !s.started_at_ms) s.started_at_ms = now_ms;
    // Empty values are written too, so the address of a listener that is gone disappears from the
    // state.
    s.tcp_address = tcp_address;
    s.quic_address = quic_address;
    s.udp_buffers = buffers;
    s.advertising = e.advertising;
    s.messages = std::move(notes);
  });
}

}  // namespace ferrun_server::engine
