// The event stream: its coalescer, the task that feeds one stream, and the handler.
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

std::optional<StreamEvent> coalescer_offer_job(EventCoalescer& c, const JobEvent& event, EventInstant now) {
  EventCoalescer::JobKey key{std::string(event.item_id.as_str()), std::string(event.part_id.as_str()), event.kind};
  auto it = c.jobs.find(key);
  if (it != c.jobs.end() && it->second.state == event.state && now < it->second.last_sent + c.window) {
    it->second.pending = event;
    return std::nullopt;
  }
  c.jobs.insert_or_assign(std::move(key), EventCoalescer::JobEntry{std::nullopt, now, event.state});
  return StreamEvent(event);
}

std::vector<StreamEvent> coalescer_set_library(EventCoalescer& c, std::uint64_t revision, EventInstant now) {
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

class EventBodyChannel {
 public:
  explicit EventBodyChannel(asio::any_io_executor ex) : frames(std::move(ex), kEventBodyFrames) {}
  // An empty frame marks the end of the stream.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> frames;
  // Set when the response body is dropped: the client left.
  ferrun_core::sync::ShutdownSignal gone;
};

namespace {

using namespace asio::experimental::awaitable_operators;

class EventBody final : public http::BodySource {
 public:
  explicit EventBody(std::shared_ptr<EventBodyChannel> channel) : channel_(std::move(channel)) {}
  ~EventBody() override { channel_->gone.trigger(); }
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  asio::awaitable<std::expected<std::string_view, http::BodyError>> next() override {
    auto [ec, frame] = co_await channel_->frames.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::string_view();
    current_ = std::move(frame);
    co_return std::string_view(current_);
  }

 private:
  std::shared_ptr<EventBodyChannel> channel_;
  std::string current_;
};

// Waits for room; false when the client is gone.
asio::awaitable<bool> send_frame(std::shared_ptr<EventBodyChannel> body, std::string frame) {
  if (body->gone.is_triggered()) co_return false;
  auto sending = body->frames.async_send(boost::system::error_code{}, std::move(frame),
                                         asio::as_tuple(asio::use_awaitable));
  auto done = co_await (std::move(sending) || ferrun_core::sync::shutdown_signal_wait(body->gone));
  if (done.index() == 1) co_return false;
  co_return !std::get<0>(std::get<0>(done));
}

asio::awaitable<void> event_stream_task(EventStreamInputs in, std::shared_ptr<EventBodyChannel> body) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  EventCoalescer coalescer(in.window);
  asio::steady_timer deadline_timer(ex);
  asio::steady_timer ping_timer(ex);
  auto next_ping = Clock::now() + in.ping_period;
  auto list = coalescer_set_library(coalescer, in.current_revision(), Clock::now());
  bool bye = false;
  for (;;) {
    bool alive = true;
    for (const auto& event : list) {
      if (!(co_await send_frame(body, ferrun_core::sse_event_frame(event)))) {
        alive = false;
        break;
      }
    }
    list.clear();
    if (!alive) co_return;

    deadline_timer.expires_at(coalescer_next_deadline(coalescer).value_or(Clock::time_point::max()));
    ping_timer.expires_at(next_ping);
    auto woke = co_await (ferrun_core::sync::shutdown_signal_wait(in.shutdown) ||
                          ferrun_core::sync::shutdown_signal_wait(body->gone) ||
                          deadline_timer.async_wait(asio::use_awaitable) ||
                          ping_timer.async_wait(asio::use_awaitable) || in.receiver.recv());
    const auto now = Clock::now();
    if (in.shutdown.is_triggered()) {
      bye = true;
      break;
    }
    if (body->gone.is_triggered()) co_return;
    switch (woke.index()) {
      case 2:
        list = coalescer_take_due(coalescer, now);
        break;
      case 3:
        next_ping = now + in.ping_period;
        if (!(co_await send_frame(body, std::string(kPingFrame)))) co_return;
        break;
      case 4: {
        auto& received = std::get<4>(woke);
        if (!received) {
          if (received.error().kind == ferrun_core::sync::RecvErrorKind::Lagged) {
            list = coalescer_set_library(coalescer, in.current_revision(), now);
            break;
          }
          bye = true;  // the channel is closed
          break;
        }
        std::visit(
            [&](const auto& message) {
              using M = std::decay_t<decltype(message)>;
              if constexpr (std::is_same_v<M, ferrun_core::LibraryEvent::Library>) {
                list = coalescer_set_library(coalescer, message.revision, now);
              } else if constexpr (std::is_same_v<M, JobEvent>) {
                if (auto e = coalescer_offer_job(coalescer, message, now)) list.push_back(std::move(*e));
              } else if constexpr (std::is_same_v<M, ferrun_core::LibraryEvent::ShuttingDown>) {
                bye = true;
              }
            },
            received->value);
        break;
      }
      default:
        break;
    }
    if (bye) break;
  }
  if (bye) {
    StreamEvent farewell(StreamEvent::Bye{std::string(ferrun_core::kByeShutdown)});
    if (!(co_await send_frame(body, ferrun_core::sse_event_frame(farewell)))) co_return;
  }
  co_await send_frame(body, std::string());
}

}  // namespace

std::shared_ptr<http::BodySource> event_stream_start(asio::any_io_executor ex, EventStreamInputs inputs) {
  auto channel = std::make_shared<EventBodyChannel>(ex);
  asio::co_spawn(asio::make_strand(ex), event_stream_task(std::move(inputs), channel), asio::detached);
  return std::make_shared<EventBody>(std::move(channel));
}

awaitable<HandlerResult> get_events(HandlerContext ctx) {
  auto library = ctx.state->library;
  EventStreamInputs inputs{
      ferrun_core::subscribe(ctx.state->event_channel),
      [library] { return ferrun_core::library::library_snapshot_current(*library)->revision; },
      ctx.state->shutdown,
  };
  auto body = event_stream_start(co_await asio::this_coro::executor, std::move(inputs));
  http::Response r;
  r.headers.append("content-type", "text/event-stream");
  r.headers.append("cache-control", "no-cache");
  r.body = std::move(body);
  co_return r;
}

}  // namespace ferrun_server::api
