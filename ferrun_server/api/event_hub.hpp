// The hub of the event stream: the one receiver of the event channel, which coalesces,
// frames each event once into a ring of shared frames, and has each event loop write them
// to the streams parked on it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "ferrun_core/sync/memory_upkeep.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_server/api/event_coalescer.hpp"
#include "ferrun_server/api/event_delivery.hpp"
#include "ferrun_server/api/event_frames.hpp"
#include "ferrun_server/api/events.hpp"

namespace ferrun_server::api {

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  EventHub(const boost::asio::any_io_executor& ex, EventHubInputs in,
           std::shared_ptr<ferrun_core::sync::MemoryBurst> closed);
  ~EventHub();

  // Subscribes before the first stream reads, so that nothing sent after the stream
  // opened is missed. `closed` is asked when many streams have closed.
  static std::shared_ptr<EventHub> start(const boost::asio::any_io_executor& ex, EventHubInputs in,
                                         std::shared_ptr<ferrun_core::sync::MemoryBurst> closed);

  // A frame of the library at `revision`, shared by the streams that open at it.
  HubFrame library_frame(std::uint64_t revision);
  std::uint64_t current_revision() const { return inputs_.current_revision(); }

  // The ring's end; a shard's mutex, when taken too, comes first (and the list of shards'
  // before both).
  struct Core {
    std::mutex mutex;
    std::uint64_t tail = 0;  // frames published so far
    bool ended = false;
    std::optional<HubFrame> opening;
  };

  Core& core() { return core_; }
  const std::vector<HubFrame>& ring() const { return ring_; }
  const SharedFrame& bye() const { return bye_; }
  // The shard of the streams served on the loop behind `ex`.
  HubShard& shard_for(const boost::asio::any_io_executor& ex);

  void stream_opened();
  // After the stream's own memory is freed: many streams gone give their memory back.
  void stream_closed();

 private:
  void publish(const std::vector<ferrun_core::StreamEvent>& events);
  void publish_frames(std::vector<HubFrame> frames);
  static void deliver_slice(const std::weak_ptr<EventHub>& weak, HubShard& shard);
  void finish();
  void rearm_if_sooner();
  static boost::asio::awaitable<void> receive_loop(std::weak_ptr<EventHub> weak,
                                                   ferrun_core::EventReceiver receiver,
                                                   ferrun_core::sync::ShutdownSignal halt,
                                                   ferrun_core::sync::ShutdownSignal shutdown);
  static boost::asio::awaitable<void> clock_loop(std::weak_ptr<EventHub> weak,
                                                 ferrun_core::sync::ShutdownSignal halt,
                                                 ferrun_core::sync::ShutdownSignal shutdown);

  boost::asio::any_io_executor loop_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  EventHubInputs inputs_;
  Core core_;
  std::vector<HubFrame> ring_;  // frame n at n % size, under the core's mutex
  std::mutex shards_mutex_;
  std::vector<std::unique_ptr<HubShard>> shards_;     // one per loop, kept while the hub lives
  EventCoalescer coalescer_;                          // on the strand
  std::shared_ptr<boost::asio::steady_timer> timer_;  // on the strand
  SharedFrame ping_;
  SharedFrame bye_;
  ferrun_core::sync::ShutdownSignal halt_;
  std::shared_ptr<ferrun_core::sync::MemoryBurst> closed_;
  std::mutex count_mutex_;
  std::size_t open_ = 0;  // streams, under the count mutex
  std::size_t peak_ = 0;  // the most open since the last release
};

}  // namespace ferrun_server::api
