// The per-loop delivery of the event stream: the streams parked on one event loop, which
// the hub's writes to them run on, and the write of the frames a parked stream lacks.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ferrun_server/api/event_frames.hpp"
#include "ferrun_server/http/body_wire.hpp"

namespace ferrun_server::api {

// One stream's place among the hub's parked streams, linked in place so that parking
// allocates nothing. What it holds is guarded by its shard's mutex: the stream's task
// owns the cursor while it is not parked, the hub while it is.
struct HubParking {
  HubParking* prev = nullptr;
  HubParking* next = nullptr;
  bool parked = false;
  // While parked: the connection's wire, which the hub writes to itself; none: the hub
  // rings the bell and the task reads the ring.
  http::BodyWire* wire = nullptr;
  bool chunked = true;
  std::uint64_t cursor = 0;     // the next frame of the ring this stream sends
  std::uint64_t opened_at = 0;  // library frames up to this revision are not sent
  // The frame the hub wrote in part, and how much of it went: the rest goes first.
  SharedFrame rest;
  std::size_t rest_at = 0;
  // The connection failed under the hub's write, or the peer left.
  boost::system::error_code failed;
  // Made once per stream, rung by any thread.
  std::optional<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>>
      bell;
};

// The parked streams of one event loop (a serving lane, or the runtime), which the hub's
// writes to them run on: each loop writes to its own connections, the loops in parallel,
// and an answer due on a loop waits for a slice of its writes at most, not for them all.
// The list is in the order of the streams' cursors: a stream parks or is written up to
// the ring's end, and goes to the back then.
struct HubShard {
  explicit HubShard(boost::asio::any_io_executor loop) : ex(std::move(loop)) {}
  const boost::asio::any_io_executor ex;
  std::mutex mutex;
  HubParking* first = nullptr;
  HubParking* last = nullptr;
  bool delivering = false;  // a slice of writes is queued on the loop or runs there

  void park(HubParking& p) {
    p.parked = true;
    p.next = nullptr;
    p.prev = last;
    if (last)
      last->next = &p;
    else
      first = &p;
    last = &p;
  }
  void unpark(HubParking& p) {
    if (!p.parked) return;
    if (p.prev)
      p.prev->next = p.next;
    else
      first = p.next;
    if (p.next)
      p.next->prev = p.prev;
    else
      last = p.prev;
    p.prev = p.next = nullptr;
    p.parked = false;
    p.wire = nullptr;
  }
  // Behind the others, still parked on its wire.
  void to_back(HubParking& p) {
    if (last == &p) return;
    auto* wire = p.wire;
    unpark(p);
    park(p);
    p.wire = wire;
  }
  // Hands the stream back to its task.
  void wake(HubParking& p) {
    unpark(p);
    p.bell->try_send(boost::system::error_code{});
  }
};

// The event loop behind `ex`, without the strands: the hub's own strand, and the writes to
// a stream, go there, never on the strand of a connection (connections may share one).
boost::asio::any_io_executor event_loop_of(boost::asio::any_io_executor ex);

// The frames from `first` that a parked stream lacks: written by the hub on the
// stream's own wire, as far as the socket takes them at once. The stream stays parked
// when they all went; otherwise its task is rung for the rest (a frame written in part
// first), and for a stream without such a wire, or one that missed frames before these.
void deliver_parked(HubShard& shard, HubParking& p, std::uint64_t first,
                    const std::vector<HubFrame>& frames);

}  // namespace ferrun_server::api
