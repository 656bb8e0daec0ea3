// The event stream: its coalescer, the hub that feeds every stream, the streams'
// bodies, and the handler.
#include "ferrun_server/api/events.hpp"

#include <malloc.h>

#include <array>
#include <atomic>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/http/body_wire.hpp"

namespace ferrun_server::api {

namespace asio = boost::asio;
using ferrun_core::JobEvent;
using ferrun_core::StreamEvent;

std::optional<StreamEvent> coalescer_offer_job(EventCoalescer& c, const JobEvent& event,
                                               EventInstant now) {
  EventCoalescer::JobKey key{std::string(event.item_id.as_str()),
                             std::string(event.part_id.as_str()), event.kind};
  auto it = c.jobs.find(key);
  if (it != c.jobs.end() && it->second.state == event.state &&
      now < it->second.last_sent + c.window) {
    it->second.pending = event;
    return std::nullopt;
  }
  c.jobs.insert_or_assign(std::move(key), EventCoalescer::JobEntry{std::nullopt, now, event.state});
  return StreamEvent(event);
}

std::vector<StreamEvent> coalescer_set_library(EventCoalescer& c, std::uint64_t revision,
                                               EventInstant now) {
  c.pending_revision = revision;
  return coalescer_take_due(c, now);
}

std::vector<StreamEvent> coalescer_take_due(EventCoalescer& c, EventInstant now) {
  std::vector<StreamEvent> due;
  if (c.pending_revision) {
    const auto revision = *c.pending_revision;
    if (!c.library_sent_at || now >= *c.library_sent_at + c.window) {
      if (c.library_sent_at && revision == c.library_sent_revision) {
        c.pending_revision.reset();
      } else {
        due.emplace_back(StreamEvent::Library{revision});
        c.library_sent_at = now;
        c.library_sent_revision = revision;
        c.pending_revision.reset();
      }
    } else if (revision == c.library_sent_revision) {
      c.pending_revision.reset();
    }
  }
  for (auto it = c.jobs.begin(); it != c.jobs.end();) {
    auto& entry = it->second;
    const bool window_over = entry.last_sent + c.window <= now;
    if (entry.pending && window_over) {
      due.emplace_back(*entry.pending);
      entry.pending.reset();
      entry.last_sent = now;
      ++it;
    } else if (!entry.pending && window_over) {
      it = c.jobs.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::optional<EventInstant> coalescer_next_deadline(const EventCoalescer& c) {
  std::optional<EventInstant> next;
  auto consider = [&](EventInstant t) {
    if (!next || t < *next) next = t;
  };
  if (c.pending_revision && c.library_sent_at) consider(*c.library_sent_at + c.window);
  for (const auto& [key, entry] : c.jobs) {
    if (entry.pending) consider(entry.last_sent + c.window);
  }
  return next;
}

namespace {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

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

struct Frame {
  SharedFrame frame;
  std::optional<std::uint64_t> library_revision;
};

SharedFrame frame_of(const StreamEvent& event) {
  return std::make_shared<const WireFrame>(ferrun_core::sse_event_frame(event));
}

// One stream's place among the hub's parked streams, linked in place so that parking
// allocates nothing. What it holds is guarded by its shard's mutex: the stream's task
// owns the cursor while it is not parked, the hub while it is.
struct Parking {
  Parking* prev = nullptr;
  Parking* next = nullptr;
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
  error_code failed;
  // Made once per stream, rung by any thread.
  std::optional<asio::experimental::concurrent_channel<void(error_code)>> bell;
};

// The parked streams of one event loop (a serving lane, or the runtime), which the hub's
// writes to them run on: each loop writes to its own connections, the loops in parallel,
// and an answer due on a loop waits for a slice of its writes at most, not for them all.
// The list is in the order of the streams' cursors: a stream parks or is written up to
// the ring's end, and goes to the back then.
struct Shard {
  explicit Shard(asio::any_io_executor loop) : ex(std::move(loop)) {}
  const asio::any_io_executor ex;
  std::mutex mutex;
  Parking* first = nullptr;
  Parking* last = nullptr;
  bool delivering = false;  // a slice of writes is queued on the loop or runs there

  void park(Parking& p) {
    p.parked = true;
    p.next = nullptr;
    p.prev = last;
    if (last)
      last->next = &p;
    else
      first = &p;
    last = &p;
  }
  void unpark(Parking& p) {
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
  void to_back(Parking& p) {
    if (last == &p) return;
    auto* wire = p.wire;
    unpark(p);
    park(p);
    p.wire = wire;
  }
  // Hands the stream back to its task.
  void wake(Parking& p) {
    unpark(p);
    p.bell->try_send(error_code{});
  }
};

// Streams that close together leave their memory spread through the allocator's arenas,
// where glibc keeps it for reuse. Once at least this many have closed, and at least half
// of those open at the most since the last release, the free pages go back to the system,
// a moment later: by then the connections of those streams have freed theirs too.
inline constexpr std::size_t kReleaseAfterClosed = 16;
inline constexpr std::chrono::milliseconds kReleaseDelay{250};

void release_free_memory_soon(const asio::any_io_executor& ex) {
#if defined(__GLIBC__)
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  // Clears `pending` however the wait ends, also when its runtime goes first.
  struct Pending {
    ~Pending() { pending = false; }
  };
  auto timer = std::make_shared<asio::steady_timer>(ex, kReleaseDelay);
  timer->async_wait([timer, done = std::make_shared<Pending>()](const error_code& ec) {
    if (!ec) ::malloc_trim(0);
  });
#else
  (void)ex;
#endif
}

// The event loop behind `ex`, without the strands: the hub's own strand, and the writes to
// a stream, go there, never on the strand of a connection (connections may share one).
asio::any_io_executor loop_of(asio::any_io_executor ex) {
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

}  // namespace

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  explicit EventHub(const asio::any_io_executor& ex, EventHubInputs in)
      : loop_(loop_of(ex)),
        strand_(asio::make_strand(loop_)),
        inputs_(std::move(in)),
        ring_(std::max<std::size_t>(inputs_.frames, 1)),
        coalescer_(inputs_.window),
        timer_(std::make_shared<asio::steady_timer>(strand_)),
        ping_(std::make_shared<const WireFrame>(kPingFrame)),
        bye_(frame_of(StreamEvent(StreamEvent::Bye{std::string(ferrun_core::kByeShutdown)}))) {}

  ~EventHub() { halt_.trigger(); }

  // Subscribes before the first stream reads, so that nothing sent after the stream
  // opened is missed.
  static std::shared_ptr<EventHub> start(const asio::any_io_executor& ex, EventHubInputs in) {
    auto hub = std::make_shared<EventHub>(ex, std::move(in));
    auto receiver = ferrun_core::subscribe(hub->inputs_.channel);
    const auto now = std::chrono::steady_clock::now();
    // The streams open with the current revision: the hub takes it as already sent.
    (void)coalescer_set_library(hub->coalescer_, hub->inputs_.current_revision(), now);
    std::weak_ptr<EventHub> weak = hub;
    asio::co_spawn(hub->strand_,
                   receive_loop(weak, std::move(receiver), hub->halt_, hub->inputs_.shutdown),
                   asio::detached);
    asio::co_spawn(hub->strand_, clock_loop(weak, hub->halt_, hub->inputs_.shutdown),
                   asio::detached);
    return hub;
  }

  // A frame of the library at `revision`, shared by the streams that open at it.
  Frame library_frame(std::uint64_t revision) {
    std::lock_guard lock(core_.mutex);
    if (!core_.opening || core_.opening->library_revision != revision) {
      core_.opening = Frame{frame_of(StreamEvent(StreamEvent::Library{revision})), revision};
    }
    return *core_.opening;
  }

  std::uint64_t current_revision() const { return inputs_.current_revision(); }

  // The ring's end; a shard's mutex, when taken too, comes first (and the list of shards'
  // before both).
  struct Core {
    std::mutex mutex;
    std::uint64_t tail = 0;  // frames published so far
    bool ended = false;
    std::optional<Frame> opening;
  };

  Core& core() { return core_; }
  const std::vector<Frame>& ring() const { return ring_; }
  const SharedFrame& bye() const { return bye_; }
  // The shard of the streams served on the loop behind `ex`.
  Shard& shard_for(const asio::any_io_executor& ex) {
    auto loop = loop_of(ex);
    std::lock_guard lock(shards_mutex_);
    for (auto& s : shards_) {
      if (s->ex == loop) return *s;
    }
    return *shards_.emplace_back(std::make_unique<Shard>(std::move(loop)));
  }

  void stream_opened() {
    std::lock_guard lock(count_mutex_);
    peak_ = std::max(peak_, ++open_);
  }
  // After the stream's own memory is freed: many streams gone give their memory back.
  void stream_closed() {
    {
      std::lock_guard lock(count_mutex_);
      --open_;
      if (peak_ - open_ < kReleaseAfterClosed || open_ * 2 > peak_) return;
      peak_ = open_;
    }
    release_free_memory_soon(loop_);
  }

 private:
  void publish(const std::vector<StreamEvent>& events) {
    if (events.empty()) return;
    std::vector<Frame> frames;
    frames.reserve(events.size());
    for (const auto& e : events) {
      const auto* library = std::get_if<StreamEvent::Library>(&e.value);
      frames.push_back(
          Frame{frame_of(e), library ? std::optional(library->revision) : std::nullopt});
    }
    publish_frames(std::move(frames));
  }

  // Into the ring, then the loop of every shard with parked streams writes to them. A
  // stream that parks after this has read the ring to its new end.
  void publish_frames(std::vector<Frame> frames) {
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
        if (shard->first == nullptr || shard->delivering) continue;
        shard->delivering = true;
      }
      asio::post(shard->ex,
                 [weak = weak_from_this(), s = shard.get()] { deliver_slice(weak, *s); });
    }
  }

  // On the shard's loop: a slice of its parked streams brought up to the ring's end, then
  // the next slice queued behind what else the loop has to do. Reading the end and
  // deciding to stop happen under the shard's mutex, so that a frame published meanwhile
  // finds the slices still queued, or queues them anew.
  static void deliver_slice(const std::weak_ptr<EventHub>& weak, Shard& shard) {
    auto hub = weak.lock();
    if (!hub) return;  // the shard went with it
    std::lock_guard lock(shard.mutex);
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::vector<Frame> frames;
    if (shard.first != nullptr) {
      std::lock_guard core_lock(hub->core_.mutex);
      end = hub->core_.tail;
      const auto size = static_cast<std::uint64_t>(hub->ring_.size());
      first = std::max(shard.first->cursor, end - std::min(end, size));
      for (auto c = first; c < end; ++c) frames.push_back(hub->ring_[c % size]);
    }
    for (std::size_t done = 0;
         done < kEventDeliverSlice && shard.first != nullptr && shard.first->cursor < end; ++done) {
      auto& p = *shard.first;
      deliver(shard, p, first, frames);
      if (p.parked) shard.to_back(p);
    }
    if (shard.first == nullptr || shard.first->cursor >= end) {
      shard.delivering = false;
      return;
    }
    asio::post(shard.ex, [weak, s = &shard] { deliver_slice(weak, *s); });
  }

  // The frames from `first` that a parked stream lacks: written by the hub on the
  // stream's own wire, as far as the socket takes them at once. The stream stays parked
  // when they all went; otherwise its task is rung for the rest (a frame written in part
  // first), and for a stream without such a wire, or one that missed frames before these.
  static void deliver(Shard& shard, Parking& p, std::uint64_t first,
                      const std::vector<Frame>& frames) {
    const std::uint64_t end = first + frames.size();
    if (p.cursor >= end) return;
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

  void finish() {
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

  void rearm_if_sooner() {
    const auto due = coalescer_next_deadline(coalescer_);
    if (due && *due < timer_->expiry()) timer_->cancel();
  }

  // The only receive from the channel, raced against nothing but the hub's end: every
  // message taken is handled.
  static asio::awaitable<void> receive_loop(std::weak_ptr<EventHub> weak,
                                            ferrun_core::EventReceiver receiver,
                                            ferrun_core::sync::ShutdownSignal halt,
                                            ferrun_core::sync::ShutdownSignal shutdown) {
    for (;;) {
      auto got = co_await (receiver.recv() || ferrun_core::sync::shutdown_signal_wait(halt) ||
                           ferrun_core::sync::shutdown_signal_wait(shutdown));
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

  // The coalescer's deadlines and the pings.
  static asio::awaitable<void> clock_loop(std::weak_ptr<EventHub> weak,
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
        const auto due =
            coalescer_next_deadline(hub->coalescer_).value_or(Clock::time_point::max());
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
      hub->publish(coalescer_take_due(hub->coalescer_, now));
      if (now >= next_ping) {
        next_ping = now + hub->inputs_.ping_period;
        hub->publish_frames({Frame{hub->ping_, std::nullopt}});
      }
    }
  }

  asio::any_io_executor loop_;
  asio::strand<asio::any_io_executor> strand_;
  EventHubInputs inputs_;
  Core core_;
  std::vector<Frame> ring_;  // frame n at n % size, under the core's mutex
  std::mutex shards_mutex_;
  std::vector<std::unique_ptr<Shard>> shards_;  // one per loop, kept while the hub lives
  EventCoalescer coalescer_;                    // on the strand
  std::shared_ptr<asio::steady_timer> timer_;   // on the strand
  SharedFrame ping_;
  SharedFrame bye_;
  ferrun_core::sync::ShutdownSignal halt_;
  std::mutex count_mutex_;
  std::size_t open_ = 0;  // streams, under the count mutex
  std::size_t peak_ = 0;  // the most open since the last release
};

namespace {

// One stream's body: the frames of the hub from where the stream opened. Written by the
// connection through its wire (write_to), or read piece by piece (next).
class HubStream final : public http::WiredBodySource,
                        public std::enable_shared_from_this<HubStream> {
 public:
  // Served on `ex`, the connection's executor: the hub writes to it on that loop.
  HubStream(std::shared_ptr<EventHub> hub, const asio::any_io_executor& ex, Frame opening,
            std::uint64_t cursor)
      : hub_(std::move(hub)), shard_(hub_->shard_for(ex)), opening_(std::move(opening)) {
    parking_.cursor = cursor;
    parking_.opened_at = opening_.library_revision.value_or(0);
    hub_->stream_opened();
  }
  ~HubStream() override {
    {
      std::lock_guard lock(shard_.mutex);
      shard_.unpark(parking_);
    }
    parking_.bell.reset();
    current_.reset();
    opening_.frame.reset();
    hub_->stream_closed();
  }
  std::optional<std::uint64_t> size() const override { return std::nullopt; }

  asio::awaitable<std::expected<std::string_view, http::BodyError>> next() override {
    if (!parking_.bell) parking_.bell.emplace(co_await asio::this_coro::executor, 1);
    for (;;) {
      Step step;
      take(step, nullptr, false, 1);
      if (step.kind == Step::Write) {
        current_ = std::move(step.holds[0]);
        co_return step.parts[0];
      }
      if (step.kind != Step::Wait) co_return std::string_view();
      auto [ec] = co_await parking_.bell->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        leave();
        co_return std::string_view();
      }
    }
  }

  asio::awaitable<error_code> write_to(http::BodyWire& wire) override {
    if (!parking_.bell) parking_.bell.emplace(co_await asio::this_coro::executor, 1);
    // Before any park: the hub reads it only while the stream is parked.
    parking_.chunked = wire.chunked();
    // Whatever ends this, the hub must not write to the wire afterwards.
    struct Leave {
      HubStream& self;
      ~Leave() { self.leave(); }
    } leaving{*this};
    (void)wire.watch_peer([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock()) self->peer_gone(ec);
    });
    const bool direct = wire.direct();
    for (;;) {
      Step step;
      take(step, direct ? &wire : nullptr, wire.chunked(), http::kWireGather);
      switch (step.kind) {
        case Step::Write:
          if (auto ec = co_await wire.write(std::span(step.parts.data(), step.count))) co_return ec;
          break;
        case Step::Wait: {
          auto [ec] = co_await parking_.bell->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return asio::error::operation_aborted;
          break;
        }
        case Step::End:
          co_return error_code{};
        case Step::Fail:
          co_return step.error;
      }
    }
  }

 private:
  // What the stream's task does next: write these pieces, wait to be rung, end, or fail.
  struct Step {
    enum Kind : std::uint8_t { Write, Wait, End, Fail } kind = Wait;
    std::array<std::string_view, http::kWireGather> parts{};
    std::array<SharedFrame, http::kWireGather> holds{};  // what the parts point into
    std::size_t count = 0;
    error_code error;

    void add(SharedFrame frame, std::string_view part) {
      parts[count] = part;
      holds[count] = std::move(frame);
      ++count;
      kind = Write;
    }
  };

  // Takes up to `most` pieces: the opening frame, the rest of a frame the hub wrote in
  // part, then the ring from the cursor. With nothing to send the stream parks, for the
  // hub to write to `wire` itself or, without one, to ring it; after the last frame it
  // says bye once, then ends.
  void take(Step& step, http::BodyWire* wire, bool chunked, std::size_t most) {
    if (opening_.frame) {
      auto f = std::exchange(opening_.frame, nullptr);
      step.add(f, f->on(chunked));
      if (step.count == most) return;
    }
    std::lock_guard shard_lock(shard_.mutex);
    shard_.unpark(parking_);
    if (parking_.failed) {
      step = Step{};
      step.kind = Step::Fail;
      step.error = parking_.failed;
      return;
    }
    if (parking_.rest) {
      auto f = std::exchange(parking_.rest, nullptr);
      step.add(f, f->on(chunked).substr(parking_.rest_at));
      if (step.count == most) return;
    }
    auto& core = hub_->core();
    const auto& ring = hub_->ring();
    bool overrun = false;
    {
      std::lock_guard lock(core.mutex);
      if (core.tail - parking_.cursor > ring.size()) {
        // What was missed is replaced by where the library now stands.
        parking_.cursor = core.tail;
        overrun = true;
      }
      while (!overrun && parking_.cursor < core.tail && step.count < most) {
        const auto& f = ring[parking_.cursor % ring.size()];
        ++parking_.cursor;
        if (f.library_revision && *f.library_revision <= parking_.opened_at)
          continue;  // the stream opened at it
        step.add(f.frame, f.frame->on(chunked));
      }
      if (!overrun && step.count == 0) {
        if (!core.ended) {
          shard_.park(parking_);
          parking_.wire = wire;
          step.kind = Step::Wait;
          return;
        }
        if (said_bye_) {
          step.kind = Step::End;
          return;
        }
        said_bye_ = true;
        step.add(hub_->bye(), hub_->bye()->on(chunked));
        return;
      }
    }
    if (overrun) {
      auto f = hub_->library_frame(hub_->current_revision()).frame;
      step.add(f, f->on(chunked));
    }
  }

  // The stream leaves the hub's hands: no write of the hub's can follow.
  void leave() {
    std::lock_guard lock(shard_.mutex);
    shard_.unpark(parking_);
  }

  void peer_gone(error_code ec) {
    std::lock_guard lock(shard_.mutex);
    if (!parking_.failed) parking_.failed = ec;
    if (parking_.parked) shard_.wake(parking_);
  }

  std::shared_ptr<EventHub> hub_;
  Shard& shard_;
  Frame opening_;
  bool said_bye_ = false;
  Parking parking_;
  SharedFrame current_;
};

}  // namespace

std::shared_ptr<http::BodySource> EventHubSlot::open_stream(
    const asio::any_io_executor& ex, const std::function<EventHubInputs()>& inputs) {
  std::shared_ptr<EventHub> hub;
  {
    std::lock_guard lock(mutex_);
    hub = hub_.lock();
    if (!hub) {
      auto in = inputs();
      const auto home = in.home.value_or(ex);
      hub = EventHub::start(home, std::move(in));
      hub_ = hub;
    }
  }
  std::uint64_t cursor = 0;
  {
    std::lock_guard lock(hub->core().mutex);
    cursor = hub->core().tail;
  }
  auto opening = hub->library_frame(hub->current_revision());
  return std::make_shared<HubStream>(std::move(hub), ex, std::move(opening), cursor);
}

bool EventHubSlot::active() const {
  std::lock_guard lock(mutex_);
  return !hub_.expired();
}

awaitable<HandlerResult> get_events(HandlerContext ctx) {
  const auto state = ctx.state;
  const auto ex = co_await asio::this_coro::executor;
  const std::function<EventHubInputs()> inputs = [&state] {
    auto library = state->library;
    return EventHubInputs{
        state->event_channel,
        [library] { return ferrun_core::library::library_snapshot_current(*library)->revision; },
        state->shutdown,
        kEventWindow,
        kEventPingPeriod,
        kEventHubFrames,
        state->blocking ? std::optional<asio::any_io_executor>(*state->blocking) : std::nullopt,
    };
  };
  auto body = ctx.caches->events.open_stream(ex, inputs);
  http::Response r;
  r.headers.append("content-type", "text/event-stream");
  r.headers.append("cache-control", "no-cache");
  r.body = std::move(body);
  co_return r;
}

}  // namespace ferrun_server::api
