// The hub's receive, clock, ring and the slices of writes it queues on each loop.
#include "ferrun_server/api/event_hub.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrun_server::api {

namespace asio = boost::asio;
using ferrun_core::JobEvent;
using ferrun_core::StreamEvent;

namespace {

using namespace asio::experimental::awaitable_operators;

// Streams that close together leave their memory spread through the allocator's arenas,
// where glibc keeps it for reuse. Once at least this many have closed, and at least half
// of those open at the most since the last release, the free pages go back to the system,
// a moment later: by then the connections of those streams have freed theirs too.
inline constexpr std::size_t kReleaseAfterClosed = 16;

}  // namespace

// The initializers run in the order the members are declared, so the ring can take its size from
// inputs_. It keeps at least one slot because frames are placed by a modulo of that size.
EventHub::EventHub(const asio::any_io_executor& ex, EventHubInputs in,
                   std::shared_ptr<ferrun_core::sync::MemoryBurst> closed)
    : loop_(event_loop_of(ex)),
      strand_(asio::make_strand(loop_)),
      inputs_(std::move(in)),
      ring_(std::max<std::size_t>(inputs_.frames, 1)),
      coalescer_(inputs_.window),
      timer_(std::make_shared<asio::steady_timer>(strand_)),
      ping_(std::make_shared<const WireFrame>(kPingFrame)),
      bye_(wire_frame_of(StreamEvent(StreamEvent::Bye{std::string(ferrun_core::kByeShutdown)}))),
      closed_(std::move(closed)) {}

EventHub::~EventHub() {
  // Ends the two loops, which hold the hub only weakly and may be suspended in a wait.
  halt_.trigger();
}

std::shared_ptr<EventHub> EventHub::start(const asio::any_io_executor& ex, EventHubInputs in,
                                          std::shared_ptr<ferrun_core::sync::MemoryBurst> closed) {
  auto hub = std::make_shared<EventHub>(ex, std::move(in), std::move(closed));
  // Subscribed before the revision is read below, so a change between the two still arrives
  // through the receiver.
  auto receiver = ferrun_core::subscribe(hub->inputs_.channel);
  const auto now = std::chrono::steady_clock::now();
  // The streams open with the current revision: the hub takes it as already sent.
  (void)coalescer_set_library(hub->coalescer_, hub->inputs_.current_revision(), now);
  // Weak, since the streams own the hub: a strong reference in either loop would keep it alive
  // after the last stream closed.
  std::weak_ptr<EventHub> weak = hub;
  asio::co_spawn(hub->strand_,
                 receive_loop(weak, std::move(receiver), hub->halt_, hub->inputs_.shutdown),
                 asio::detached);
  asio::co_spawn(hub->strand_, clock_loop(weak, hub->halt_, hub->inputs_.shutdown), asio::detached);
  return hub;
}

HubFrame EventHub::library_frame(std::uint64_t revision) {
  std::lock_guard lock(core_.mutex);
  // One frame is kept, for the revision last asked for. This takes the core's mutex itself, so a
  // caller must not hold it; an overrun stream calls it after releasing its own core lock.
  if (!core_.opening || core_.opening->library_revision != revision) {
    core_.opening = HubFrame{wire_frame_of(StreamEvent(StreamEvent::Library{revision})), revision};
  }
  return *core_.opening;
}

HubShard& EventHub::shard_for(const asio::any_io_executor& ex) {
  auto loop = event_loop_of(ex);
  std::lock_guard lock(shards_mutex_);
  for (auto& s : shards_) {
    if (s->ex == loop) return *s;
  }
  // Held by pointer so that a shard's address survives the growth of the vector: streams keep a
  // reference to it and queued slices a raw pointer.
  return *shards_.emplace_back(std::make_unique<HubShard>(std::move(loop)));
}

void EventHub::stream_opened() {
  std::lock_guard lock(count_mutex_);
  peak_ = std::max(peak_, ++open_);
}

void EventHub::stream_closed() {
  {
    std::lock_guard lock(count_mutex_);
    --open_;
    // With a peak of 40, closing 16 leaves 24 open, and 48 > 40 returns; at 20 open both
    // conditions hold, the release is asked for and the peak restarts at 20. A peak below 16 never
    // gets there.
    if (peak_ - open_ < kReleaseAfterClosed || open_ * 2 > peak_) return;
    peak_ = open_;
  }
  if (closed_) closed_->ask();
}

void EventHub::publish(const std::vector<StreamEvent>& events) {
  if (events.empty()) return;
  std::vector<HubFrame> frames;
  frames.reserve(events.size());
  for (const auto& e : events) {
    const auto* library = std::get_if<StreamEvent::Library>(&e.value);
    frames.push_back(
        HubFrame{wire_frame_of(e), library ? std::optional(library->revision) : std::nullopt});
  }
  publish_frames(std::move(frames));
}

// Stores the frames under the core's mutex and releases it before touching the shards, as the lock
// order is list, shard, core. With 256 slots, frame 300 overwrites frame 44 in slot 44.
void EventHub::publish_frames(std::vector<HubFrame> frames) {
  {
    std::lock_guard lock(core_.mutex);
    if (core_.ended) return;
    for (auto& f : frames) {
      ring_[core_.tail % ring_.size()] = std::move(f);
      ++core_.tail;
    }
  }
  std::lock_guard shards_lock(shards_mutex_);
  for (auto& shard : shards_) {
    {
      std::lock_guard lock(shard->mutex);
      // Skipping loses nothing. A stream that is not parked checks the ring's end under the
      // shard's mutex before it parks, and a slice already queued reads the end afresh when it
      // runs.
      if (shard->first == nullptr || shard->delivering) continue;
      shard->delivering = true;
    }
    asio::post(shard->ex, [weak = weak_from_this(), s = shard.get()] { deliver_slice(weak, *s); });
  }
}

void EventHub::deliver_slice(const std::weak_ptr<EventHub>& weak, HubShard& shard) {
  // Declared before the lock, so the shard's mutex is released before this reference, possibly the
  // last, lets the hub go.
  auto hub = weak.lock();
  if (!hub) return;  // the shard went with it
  std::lock_guard lock(shard.mutex);
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::vector<HubFrame> frames;
  if (shard.first != nullptr) {
    std::lock_guard core_lock(hub->core_.mutex);
    end = hub->core_.tail;
    const auto size = static_cast<std::uint64_t>(hub->ring_.size());
    // The front stream has the lowest cursor, so frames from there on serve the whole list. With
    // end 300, 256 slots and a cursor of 10, first is 44, the oldest frame still held; the inner
    // min keeps the subtraction from wrapping while end is below the size.
    first = std::max(shard.first->cursor, end - std::min(end, size));
    // Copied as shared pointers, so the core's mutex is not held during the socket writes.
    for (auto c = first; c < end; ++c) frames.push_back(hub->ring_[c % size]);
  }
  for (std::size_t done = 0;
       done < kEventDeliverSlice && shard.first != nullptr && shard.first->cursor < end; ++done) {
    auto& p = *shard.first;
    deliver_parked(shard, p, first, frames);
    // A stream that was rung is already unlinked and belongs to its task; only one still parked
    // may be moved.
    if (p.parked) shard.to_back(p);
  }
  if (shard.first == nullptr || shard.first->cursor >= end) {
    // Cleared under the same mutex publish_frames checks it with, so frames published after end
    // was read get a new slice.
    shard.delivering = false;
    return;
  }
  // Posted again instead of looping on, so the loop's other work runs in between: 150 streams
  // lacking a frame take turns of 64, 64 and 22. The flag stays set meanwhile.
  asio::post(shard.ex, [weak, s = &shard] { deliver_slice(weak, *s); });
}

// Sets ended before waking anyone: a stream either parked earlier and is woken here, or sees the
// flag and does not park. Woken streams still send what the ring holds for them, then bye. Later
// publishes are dropped.
void EventHub::finish() {
  {
    std::lock_guard lock(core_.mutex);
    core_.ended = true;
  }
  std::lock_guard shards_lock(shards_mutex_);
  for (auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    while (shard->first != nullptr) shard->wake(*shard->first);
  }
  halt_.trigger();
}

void EventHub::rearm_if_sooner() {
  const auto due = coalescer_next_deadline(coalescer_);
  // The cancelled wait completes with an error that clock_loop ignores, going round to arm the
  // timer for the earlier deadline.
  if (due && *due < timer_->expiry()) timer_->cancel();
}

asio::awaitable<void> EventHub::receive_loop(std::weak_ptr<EventHub> weak,
                                             ferrun_core::EventReceiver receiver,
                                             ferrun_core::sync::ShutdownSignal halt,
                                             ferrun_core::sync::ShutdownSignal shutdown) {
  for (;;) {
    auto got = co_await (receiver.recv() || ferrun_core::sync::shutdown_signal_wait(halt) ||
                         ferrun_core::sync::shutdown_signal_wait(shutdown));
    // Locked only after the wait and dropped at the end of each pass, so a quiet channel does not
    // keep the hub alive.
    auto hub = weak.lock();
    if (!hub) co_return;
    if (got.index() == 1) co_return;
    if (got.index() == 2) {
      hub->finish();
      co_return;
    }
    auto& received = std::get<0>(got);
    const auto now = std::chrono::steady_clock::now();
    if (!received) {
      if (received.error().kind != ferrun_core::sync::RecvErrorKind::Lagged) {
        hub->finish();  // the channel is closed
        co_return;
      }
      // The receiver fell behind and messages were lost; the revision read now stands in for the
      // library changes among them, and receiving goes on.
      hub->publish(coalescer_set_library(hub->coalescer_, hub->inputs_.current_revision(), now));
      hub->rearm_if_sooner();
      continue;
    }
    bool bye = false;
    std::visit(
        [&](const auto& message) {
          using M = std::decay_t<decltype(message)>;
          if constexpr (std::is_same_v<M, ferrun_core::LibraryEvent::Library>) {
            hub->publish(coalescer_set_library(hub->coalescer_, message.revision, now));
          } else if constexpr (std::is_same_v<M, JobEvent>) {
            // An event comes back only when it is to go out now; one held for its window is
            // published later by clock_loop.
            if (auto e = coalescer_offer_job(hub->coalescer_, message, now))
              hub->publish({std::move(*e)});
          } else if constexpr (std::is_same_v<M, ferrun_core::LibraryEvent::ShuttingDown>) {
            bye = true;
          }
        },
        received->value);
    if (bye) {
      hub->finish();
      co_return;
    }
    hub->rearm_if_sooner();
  }
}

asio::awaitable<void> EventHub::clock_loop(std::weak_ptr<EventHub> weak,
                                           ferrun_core::sync::ShutdownSignal halt,
                                           ferrun_core::sync::ShutdownSignal shutdown) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_ping;
  {
    auto hub = weak.lock();
    if (!hub) co_return;
    next_ping = Clock::now() + hub->inputs_.ping_period;
  }
  for (;;) {
    // Held here too: the hub may go while the wait is pending, and its halt then ends
    // the wait on this strand.
    std::shared_ptr<asio::steady_timer> timer;
    {
      auto hub = weak.lock();
      if (!hub) co_return;
      // With nothing held back the deadline is the far maximum, so the ping alone sets the timer.
      const auto due = coalescer_next_deadline(hub->coalescer_).value_or(Clock::time_point::max());
      timer = hub->timer_;
      timer->expires_at(std::min(due, next_ping));
    }
    auto woke = co_await (timer->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          ferrun_core::sync::shutdown_signal_wait(halt) ||
                          ferrun_core::sync::shutdown_signal_wait(shutdown));
    auto hub = weak.lock();
    if (!hub || woke.index() == 1) co_return;
    if (woke.index() == 2) {
      hub->finish();
      co_return;
    }
    const auto now = Clock::now();
    // Also runs after an early wake by rearm_if_sooner, which is why the ping is checked against
    // the time and not assumed due.
    hub->publish(coalescer_take_due(hub->coalescer_, now));
    if (now >= next_ping) {
      // Counted from now, so a late wake shifts the following pings instead of sending several at
      // once.
      next_ping = now + hub->inputs_.ping_period;
      hub->publish_frames({HubFrame{hub->ping_, std::nullopt}});
    }
  }
}

}  // namespace ferrun_server::api
