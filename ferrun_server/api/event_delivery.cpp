// The hub's writes onto the wires of parked streams.
#include "ferrun_server/api/event_delivery.hpp"

#include <array>
#include <span>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace ferrun_server::api {

namespace asio = boost::asio;

// Writes a batch of numbered frames straight onto a parked stream's wire, and wakes the stream
// when it has to carry on itself. The parking's cursor is the number of the next frame it needs;
// rest and rest_at record a frame that went out in part. event_loop_of stands apart: it peels
// nested strands off an executor until the inner one is reached.
asio::any_io_executor event_loop_of(asio::any_io_executor ex) {
  for (;;) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (const auto* t = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = t->get_inner_executor();
    } else {
      return ex;
    }
  }
}

void deliver_parked(HubShard& shard, HubParking& p, std::uint64_t first,
                    const std::vector<HubFrame>& frames) {
  const std::uint64_t end = first + frames.size();
  if (p.cursor >= end) return;
  // Frames before this batch are missing here, or there is no wire to write to, so the stream is
  // woken with its cursor unchanged.
  if (p.cursor < first || p.wire == nullptr) {
    shard.wake(p);
    return;
  }
  while (p.cursor < end) {
    std::array<std::string_view, http::kWireGather> parts{};
    std::array<std::uint64_t, http::kWireGather> at{};
    std::size_t count = 0;
    std::uint64_t c = p.cursor;
    for (; c < end && count < parts.size(); ++c) {
      const auto& f = frames[c - first];
      // The stream opened at this revision or a later one, so the frame would tell it nothing new.
      if (f.library_revision && *f.library_revision <= p.opened_at) continue;
      parts[count] = f.frame->on(p.chunked);
      at[count] = c;
      ++count;
    }
    if (count == 0) {
      p.cursor = c;
      continue;
    }
    const auto wrote = p.wire->try_write(std::span(parts.data(), count));
    if (!wrote) {
      p.failed = wrote.error();
      shard.wake(p);
      return;
    }
    std::size_t left = *wrote;
    std::size_t whole = 0;
    while (whole < count && left >= parts[whole].size()) left -= parts[whole++].size();
    if (whole == count) {
      p.cursor = c;
      continue;
    }
    // With 40, 60 and 50 byte frames numbered 10, 12 and 13, a write of 70 leaves whole at 1 and
    // left at 30: frame 12 becomes rest from byte 30 and the cursor moves to 13.
    p.cursor = at[whole];
    if (left > 0) {
      p.rest = frames[at[whole] - first].frame;
      p.rest_at = left;
      ++p.cursor;
    }
    shard.wake(p);
    return;
  }
}

}  // namespace ferrun_server::api
