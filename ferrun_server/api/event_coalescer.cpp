// The coalescer's windows.
#include "ferrun_server/api/event_coalescer.hpp"

namespace ferrun_server::api {

using ferrun_core::JobEvent;
using ferrun_core::StreamEvent;

// Decides for job events and library revisions whether to send now or hold until the subject's
// window has passed. An offered job event goes out at once if its job has no entry, its state
// changed or its window is over; otherwise it replaces the held one. Held values leave through
// coalescer_take_due, so the caller has to call that when the time from coalescer_next_deadline
// arrives. The EventCoalescer passed in carries all the state between calls.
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
  // Replacing the entry also drops an older held event, which would otherwise go out after this
  // newer one.
  c.jobs.insert_or_assign(std::move(key), EventCoalescer::JobEntry{std::nullopt, now, event.state});
  return StreamEvent(event);
}

// The result can also hold job events that happen to be due.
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
      // Back at the revision last sent, so there is nothing to tell: after 7 went out, 8 then 7
      // within the window sends nothing more.
      c.pending_revision.reset();
    }
  }
  for (auto it = c.jobs.begin(); it != c.jobs.end();) {
    auto& entry = it->second;
    const bool window_over = entry.last_sent + c.window <= now;
    if (entry.pending && window_over) {
      // The held event has the entry's state, so only the send time moves. With a 500 ms window,
      // events at 0, 100 and 300 send the first at once and the last at 500.
      due.emplace_back(*entry.pending);
      entry.pending.reset();
      entry.last_sent = now;
      ++it;
    } else if (!entry.pending && window_over) {
      // Dropping idle entries keeps the map from growing with finished jobs; the job's next event
      // is sent at once.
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

}  // namespace ferrun_server::api
