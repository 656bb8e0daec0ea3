// GET /v1/events: one open response per client carrying server-sent events, fed by one
// task per stream through a small bounded channel. The coalescer keeps bursts down: at
// most one event per subject and window, the latest value winning, while a job's change
// of state goes out at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/events.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_server/http/message.hpp"

namespace ferrun_server::api {

inline constexpr std::chrono::milliseconds kEventWindow{500};
inline constexpr std::chrono::seconds kEventPingPeriod{15};
inline constexpr std::size_t kEventBodyFrames = 32;
inline constexpr std::string_view kPingFrame = ": ping\n\n";

using EventInstant = std::chrono::steady_clock::time_point;

struct EventCoalescer {
  struct JobEntry {
    std::optional<ferrun_core::JobEvent> pending;
    EventInstant last_sent;
    ferrun_core::JobState state;
  };
  using JobKey = std::tuple<std::string, std::string, ferrun_core::JobKind>;

  explicit EventCoalescer(std::chrono::steady_clock::duration w = kEventWindow) : window(w) {}

  std::chrono::steady_clock::duration window;
  std::optional<std::uint64_t> pending_revision;
  std::optional<EventInstant> library_sent_at;
  std::uint64_t library_sent_revision = 0;
  std::map<JobKey, JobEntry> jobs;
};

std::optional<ferrun_core::StreamEvent> coalescer_offer_job(EventCoalescer& c, const ferrun_core::JobEvent& event,
                                                            EventInstant now);
std::vector<ferrun_core::StreamEvent> coalescer_set_library(EventCoalescer& c, std::uint64_t revision,
                                                            EventInstant now);
// The library event first, then job events.
std::vector<ferrun_core::StreamEvent> coalescer_take_due(EventCoalescer& c, EventInstant now);
std::optional<EventInstant> coalescer_next_deadline(const EventCoalescer& c);

// The response body of one stream and the task's side of it.
class EventBodyChannel;

struct EventStreamInputs {
  ferrun_core::EventReceiver receiver;
  std::function<std::uint64_t()> current_revision;
  ferrun_core::sync::ShutdownSignal shutdown;
  std::chrono::steady_clock::duration window = kEventWindow;
  std::chrono::steady_clock::duration ping_period = kEventPingPeriod;
};

// Starts the stream's task on `ex` and returns the response body it feeds.
std::shared_ptr<http::BodySource> event_stream_start(boost::asio::any_io_executor ex, EventStreamInputs inputs);

}  // namespace ferrun_server::api
