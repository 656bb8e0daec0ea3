// The event stream: its coalescer, the hub that feeds every stream, the streams'
// bodies, and the handler.
#include "ferrun_server/api/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_server/api/handlers.hpp"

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
using SharedFrame = std::shared_ptr<const std::string>;

struct Frame {
  SharedFrame text;
  std::optional<std::uint64_t> library_revision;
};

// A stream's place in the hub's queue of parked readers, linked in place so that parking
// allocates nothing. The channel is made once per stream and woken by any thread.
struct Parking {
  Parking* prev = nullptr;
  Parking* next = nullptr;
  bool parked = false;
  std::optional<asio::experimental::concurrent_channel<void(boost::system::error_code)>> bell;
};

SharedFrame frame_of(const StreamEvent& event) {
  return std::make_shared<const std::string>(ferrun_core::sse_event_frame(event));
}

}  // namespace

class EventHub {
 public:
  explicit EventHub(const asio::any_io_executor& ex, EventHubInputs in)
      : strand_(asio::make_strand(ex)),
        inputs_(std::move(in)),
        ring_(std::max<std::size_t>(inputs_.frames, 1)),
        coalescer_(inputs_.window),
        timer_(std::make_shared<asio::steady_timer>(strand_)),
        ping_(std::make_shared<const std::string>(kPingFrame)),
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

  struct Core {
    std::mutex mutex;
    std::uint64_t tail = 0;  // frames published so far
    bool ended = false;
    Parking* first = nullptr;
    Parking* last = nullptr;
    std::optional<Frame> opening;
  };

  // Under the core's mutex, as the stream's body uses it.
  Core& core() { return core_; }
  const std::vector<Frame>& ring() const { return ring_; }
  const SharedFrame& bye() const { return bye_; }

  static void park(Core& core, Parking& p) {
    p.parked = true;
    p.next = nullptr;
    p.prev = core.last;
    if (core.last)
      core.last->next = &p;
    else
      core.first = &p;
    core.last = &p;
  }
  static void unpark(Core& core, Parking& p) {
    if (!p.parked) return;
    if (p.prev)
      p.prev->next = p.next;
    else
      core.first = p.next;
    if (p.next)
      p.next->prev = p.prev;
    else
      core.last = p.prev;
    p.prev = p.next = nullptr;
    p.parked = false;
  }

 private:
  static void wake_all(Core& core) {
    for (Parking* p = core.first; p != nullptr;) {
      Parking* next = p->next;
      p->parked = false;
      p->prev = p->next = nullptr;
      p->bell->try_send(boost::system::error_code{});
      p = next;
    }
    core.first = core.last = nullptr;
  }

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

  void publish_frames(std::vector<Frame> frames) {
    std::lock_guard lock(core_.mutex);
    if (core_.ended) return;
    for (auto& f : frames) {
      ring_[core_.tail % ring_.size()] = std::move(f);
      ++core_.tail;
    }
    wake_all(core_);
  }

  void finish() {
    {
      std::lock_guard lock(core_.mutex);
      core_.ended = true;
      wake_all(core_);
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

  asio::strand<asio::any_io_executor> strand_;
  EventHubInputs inputs_;
  Core core_;
  std::vector<Frame> ring_;                    // frame n at n % size, under the core's mutex
  EventCoalescer coalescer_;                   // on the strand
  std::shared_ptr<asio::steady_timer> timer_;  // on the strand
  SharedFrame ping_;
  SharedFrame bye_;
  ferrun_core::sync::ShutdownSignal halt_;
};

namespace {

// One stream's body: the frames of the hub from where the stream opened.
class HubStream final : public http::BodySource {
 public:
  HubStream(std::shared_ptr<EventHub> hub, Frame opening, std::uint64_t cursor)
      : hub_(std::move(hub)), opening_(std::move(opening)), cursor_(cursor) {}
  ~HubStream() override {
    std::lock_guard lock(hub_->core().mutex);
    EventHub::unpark(hub_->core(), parking_);
  }
  std::optional<std::uint64_t> size() const override { return std::nullopt; }

  asio::awaitable<std::expected<std::string_view, http::BodyError>> next() override {
    if (!parking_.bell) parking_.bell.emplace(co_await asio::this_coro::executor, 1);
    for (;;) {
      if (auto frame = take()) {
        current_ = std::move(*frame);
        co_return current_ ? std::string_view(*current_) : std::string_view();
      }
      auto [ec] = co_await parking_.bell->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::string_view();
    }
  }

 private:
  // The next frame (null at the end), or none: parked until the hub rings.
  std::optional<SharedFrame> take() {
    if (opening_.text) return std::exchange(opening_.text, nullptr);
    auto& core = hub_->core();
    const auto& ring = hub_->ring();
    std::unique_lock lock(core.mutex);
    if (core.tail - cursor_ > ring.size()) {
      // Overrun: what was missed is replaced by where the library now stands.
      cursor_ = core.tail;
      lock.unlock();
      return hub_->library_frame(hub_->current_revision()).text;
    }
    while (cursor_ < core.tail) {
      const auto& f = ring[cursor_ % ring.size()];
      ++cursor_;
      if (f.library_revision && *f.library_revision <= opened_at_)
        continue;  // the stream opened at it
      return f.text;
    }
    if (core.ended) {
      if (said_bye_) return SharedFrame();
      said_bye_ = true;
      return hub_->bye();
    }
    EventHub::park(core, parking_);
    return std::nullopt;
  }

  std::shared_ptr<EventHub> hub_;
  Frame opening_;
  std::uint64_t opened_at_ = opening_.library_revision.value_or(0);
  std::uint64_t cursor_;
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
      hub = EventHub::start(ex, inputs());
      hub_ = hub;
    }
  }
  std::uint64_t cursor = 0;
  {
    std::lock_guard lock(hub->core().mutex);
    cursor = hub->core().tail;
  }
  auto opening = hub->library_frame(hub->current_revision());
  return std::make_shared<HubStream>(std::move(hub), std::move(opening), cursor);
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
