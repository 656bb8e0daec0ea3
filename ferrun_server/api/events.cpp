// The hub's place between streams, and the handler.
#include "ferrun_server/api/events.hpp"

#include <boost/asio/this_coro.hpp>

#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_server/api/event_hub.hpp"
#include "ferrun_server/api/event_stream.hpp"
#include "ferrun_server/api/handlers.hpp"

namespace ferrun_server::api {

namespace asio = boost::asio;

namespace {

// A moment after many streams closed, the connections of those streams have freed their
// memory too.
constexpr std::chrono::milliseconds kStreamsClosedDelay{250};

}  // namespace

std::shared_ptr<http::BodySource> EventHubSlot::open_stream(
    const asio::any_io_executor& ex, const std::function<EventHubInputs()>& inputs) {
  std::shared_ptr<EventHub> hub;
  {
    // Held while a hub is started, so two first streams arriving together share one hub instead of
    // starting two.
    std::lock_guard lock(mutex_);
    hub = hub_.lock();
    if (!hub) {
      auto in = inputs();
      // Taken out before in is moved into the hub.
      const auto home = in.home.value_or(ex);
      if (!closed_ && in.memory) closed_ = in.memory->burst(kStreamsClosedDelay);
      hub = EventHub::start(home, std::move(in), closed_);
      hub_ = hub;
    }
  }
  std::uint64_t cursor = 0;
  {
    std::lock_guard lock(hub->core().mutex);
    // Read before the revision, and the order matters. If revision 5 were read first, then 6
    // published as frame 10 and the cursor taken as 11, the stream would miss 6. This way round a
    // change in between is at worst in both places, and the stream skips library frames up to its
    // opening revision.
    cursor = hub->core().tail;
  }
  auto opening = hub->library_frame(hub->current_revision());
  return hub_stream_new(std::move(hub), ex, std::move(opening), cursor);
}

bool EventHubSlot::active() const {
  std::lock_guard lock(mutex_);
  return !hub_.expired();
}

awaitable<HandlerResult> get_events(HandlerContext ctx) {
  const auto state = ctx.state;
  const auto ex = co_await asio::this_coro::executor;
  // Capturing state by reference is enough, as open_stream calls this before it returns. The
  // revision callback inside outlives the request with the hub, so it holds its own copy of the
  // library pointer.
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
        state->memory,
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
