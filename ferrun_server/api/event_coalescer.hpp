// The coalescer of the event stream: at most one event per subject and window, the
// latest value winning, while a job's change of state goes out at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ferrun_core/events.hpp"

namespace ferrun_server::api {

inline constexpr std::chrono::milliseconds kEventWindow{500};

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

std::optional<ferrun_core::StreamEvent> coalescer_offer_job(EventCoalescer& c,
                                                            const ferrun_core::JobEvent& event,
                                                            EventInstant now);
std::vector<ferrun_core::StreamEvent> coalescer_set_library(EventCoalescer& c,
                                                            std::uint64_t revision,
                                                            EventInstant now);
// The library event first, then job events.
std::vector<ferrun_core::StreamEvent> coalescer_take_due(EventCoalescer& c, EventInstant now);
std::optional<EventInstant> coalescer_next_deadline(const EventCoalescer& c);

}  // namespace ferrun_server::api
