// GET /v1/events: one open response per client carrying server-sent events. One hub
// serves every open stream: it alone receives from the event channel, coalesces, and
// frames each event once (as a chunk) into a ring of shared frames. An idle stream does
// not wake for an event: the frame is written onto its socket for it, by the event loop
// that serves its connection, in slices between that loop's other work (an answer on the
// same loop does not wait for the whole fan-out); the stream's task runs only for what the
// socket could not take at once, and reads the ring at its own pace then. A stream whose
// client leaves is told by its connection and ends at once. The hub starts with the first
// stream and ends with the last. The coalescer keeps bursts down: at most one event per
// subject and window, the latest value winning, while a job's change of state goes out at
// once. A stream that falls a whole ring behind gets the current library revision instead
// of what it missed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ferrun_core/events.hpp"
#include "ferrun_core/sync/memory_upkeep.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_server/api/event_coalescer.hpp"
#include "ferrun_server/http/message.hpp"

namespace ferrun_server::api {

inline constexpr std::chrono::seconds kEventPingPeriod{15};
inline constexpr std::size_t kEventBodyFrames = 32;
inline constexpr std::string_view kPingFrame = ": ping\n\n";

inline constexpr std::size_t kEventHubFrames = 256;
// Streams an event loop writes an event to in one turn before it runs its other work.
inline constexpr std::size_t kEventDeliverSlice = 64;

struct EventHubInputs {
  ferrun_core::EventSender channel;
  std::function<std::uint64_t()> current_revision;
  ferrun_core::sync::ShutdownSignal shutdown;
  std::chrono::steady_clock::duration window = kEventWindow;
  std::chrono::steady_clock::duration ping_period = kEventPingPeriod;
  std::size_t frames = kEventHubFrames;
  // Where the hub's own receive and clock run: an executor that outlives the loops serving
  // the streams (their connections' loops may end first); none: the first stream's loop.
  std::optional<boost::asio::any_io_executor> home = std::nullopt;
  // Asked when many streams have closed; none: their memory stays with the allocator.
  std::shared_ptr<const ferrun_core::sync::MemoryUpkeep> memory = nullptr;
};

// The fan-out shared by the open streams; each stream's body keeps it alive.
class EventHub;

// Where the router keeps its hub between streams.
class EventHubSlot {
 public:
  // The body of a new stream: the current library revision first, then what the hub
  // sends. A hub is started on `ex` when none runs.
  std::shared_ptr<http::BodySource> open_stream(const boost::asio::any_io_executor& ex,
                                                const std::function<EventHubInputs()>& inputs);
  // Whether a hub runs, that is whether any stream is open.
  bool active() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<EventHub> hub_;
  // One for every hub in turn: closes under one hub and the next are one burst.
  std::shared_ptr<ferrun_core::sync::MemoryBurst> closed_;
};

}  // namespace ferrun_server::api
