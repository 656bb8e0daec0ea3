// The frames of the event stream: each event framed once, as every stream sends it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ferrun_core/events.hpp"
#include "ferrun_server/http/body_wire.hpp"

namespace ferrun_server::api {

// One event as every stream sends it, framed once: its chunk, whose middle is the event's
// own text (what a wire that does not chunk sends).
struct WireFrame {
  explicit WireFrame(std::string_view text)
      : chunk(http::chunked_piece(text)),
        text_at(chunk.size() - 2 - text.size()),
        text_size(text.size()) {}
  std::string chunk;
  std::size_t text_at;
  std::size_t text_size;

  std::string_view text() const { return std::string_view(chunk).substr(text_at, text_size); }
  std::string_view on(bool chunked) const { return chunked ? std::string_view(chunk) : text(); }
};
using SharedFrame = std::shared_ptr<const WireFrame>;

// A frame of the hub's ring, with the revision it announces when it is the library's.
struct HubFrame {
  SharedFrame frame;
  std::optional<std::uint64_t> library_revision;
};

inline SharedFrame wire_frame_of(const ferrun_core::StreamEvent& event) {
  return std::make_shared<const WireFrame>(ferrun_core::sse_event_frame(event));
}

}  // namespace ferrun_server::api
