/*
 * Feeds timed path events to a debouncer and checks when each path comes due. Times are plain
 * millisecond numbers passed in by the test, so no clock or sleeping is involved. A note creates
 * or extends a path's entry, and taking the due paths removes them, so a later note starts a new
 * entry.
 */
#include "ferrun_core/watch/debouncer.hpp"

#include <gtest/gtest.h>

namespace ferrun_core::watch::debouncer_test {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::filesystem::path>;

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

struct Event {
  std::filesystem::path path;
  std::int64_t at;
};
// An empty list is a check too: nothing may come due at that moment.
struct Take {
  std::int64_t at;
  Paths due;
};
struct Case {
  const char* name;
  std::int64_t quiet_ms;
  std::int64_t max_wait_ms;
  std::vector<Event> events;  // noted in order; each take runs once its time is reached
  std::vector<Take> takes;
};

// Both ends are included: 0 to 4500 in steps of 500 gives ten events. The step must be positive,
// or the loop does not end.
std::vector<Event> every(const std::filesystem::path& path, std::int64_t from, std::int64_t to,
                         std::int64_t step) {
  std::vector<Event> out;
  for (std::int64_t t = from; t <= to; t += step) out.push_back({path, t});
  return out;
}

TEST(ChangeDebouncer, DueMomentsAndOrder) {
  // A path is due at the earlier of its last event plus the quiet time and its first event plus
  // the maximum wait. Events at 0 and 300 give 1050. Events up to 4500 would give 5250, but the
  // maximum wait ends them at 5000. Near kMax the sum is capped instead of wrapping to a negative
  // time.
  const std::vector<Case> cases = {
      {"one event waits the quiet time",
       750,
       5000,
       {{"/v/a.mp4", 0}},
       {{749, {}}, {750, {"/v/a.mp4"}}, {751, {}}}},
      {"a later event moves the quiet time",
       750,
       5000,
       {{"/v/a.mp4", 0}, {"/v/a.mp4", 300}},
       {{750, {}}, {1049, {}}, {1050, {"/v/a.mp4"}}}},
      {"continuous events end at the maximum wait",
       750,
       5000,
       every("/v/a.mp4", 0, 4500, 500),
       {{4999, {}}, {5000, {"/v/a.mp4"}}}},
      {"a short maximum wait is raised to the quiet time",
       10'000,
       5000,
       {{"/v/a.mp4", 0}},
       {{5000, {}}, {9999, {}}, {10'000, {"/v/a.mp4"}}}},
      {"paths due together come out in component order",
       750,
       5000,
       {{"/v/b/x.mp4", 0}, {"/v/a.mp4", 10}, {"/v/a/z.mp4", 20}, {"/v/a-b.mp4", 30}},
       // The component "a" sorts before "a-b.mp4"; as whole texts "/v/a/" would sort last.
       {{780, {"/v/a/z.mp4", "/v/a-b.mp4", "/v/a.mp4", "/v/b/x.mp4"}}}},
      {"spellings of one path share an entry",
       750,
       5000,
       {{"/v/a.mp4", 0}, {"/v//a.mp4", 600}},
       {{1349, {}}, {1350, {"/v/a.mp4"}}}},
      {"a path noted after being taken starts afresh",
       750,
       5000,
       {{"/v/a.mp4", 0}, {"/v/a.mp4", 800}},
       {{750, {"/v/a.mp4"}}, {1549, {}}, {1550, {"/v/a.mp4"}}}},
      {"times near the largest value saturate",
       750,
       5000,
       {{"/v/a.mp4", kMax - 10}},
       {{kMax - 1, {}}, {kMax, {"/v/a.mp4"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = change_debouncer_new(std::chrono::milliseconds(c.quiet_ms),
                                  std::chrono::milliseconds(c.max_wait_ms));
    std::size_t next_event = 0;
    for (const auto& take : c.takes) {
      // Events at the moment of a take are noted before it, and later ones are held back. In the
      // case that starts afresh, the event at 800 must not reach the entry taken at 750.
      while (next_event < c.events.size() && c.events[next_event].at <= take.at) {
        change_debouncer_note(d, c.events[next_event].path, c.events[next_event].at);
        ++next_event;
      }
      SCOPED_TRACE(take.at);
      EXPECT_EQ(change_debouncer_take_due(d, take.at), take.due);
    }
  }
}

// Events every 300 ms for almost ten seconds: one take at 5 s, the next 5 s after the first
// event noted after it, and nothing in between.
TEST(ChangeDebouncer, SteadyEventsGiveOneTakePerMaximumWait) {
  auto d = change_debouncer_new(750ms, 5s);
  std::vector<std::int64_t> takes;
  // The first entry starts at 0 and is taken at 5000. The next starts at 5100 and ends at 10100,
  // before the last event at 9900 has been quiet for 750 ms. Running on to 12000 would expose an
  // extra take.
  for (std::int64_t t = 0; t <= 12'000; ++t) {
    if (t % 300 == 0 && t <= 9900) change_debouncer_note(d, "/v/a.mp4", t);
    if (!change_debouncer_take_due(d, t).empty()) takes.push_back(t);
  }
  // 5100 is the first event after the take at 5000.
  EXPECT_EQ(takes, (std::vector<std::int64_t>{5000, 10'100}));
}

TEST(ChangeDebouncer, NextWait) {
  auto d = change_debouncer_new(750ms, 5s);
  EXPECT_EQ(change_debouncer_next_wait(d, 0), std::nullopt);
  change_debouncer_note(d, "/v/a.mp4", 100);
  change_debouncer_note(d, "/v/b.mp4", 400);
  // The earliest entry decides: a is due at 850 and b at 1150.
  EXPECT_EQ(change_debouncer_due_time(d), 850);
  EXPECT_EQ(change_debouncer_next_wait(d, 200), 650ms);
  // A due time already past gives zero, not a negative wait. From the smallest time, 850 minus now
  // would overflow, so the wait is capped at kMax.
  EXPECT_EQ(change_debouncer_next_wait(d, 2000), 0ms);
  EXPECT_EQ(change_debouncer_next_wait(d, std::numeric_limits<std::int64_t>::min()),
            std::chrono::milliseconds(kMax));
  // Removes only a, so b sets the next due time.
  change_debouncer_take_due(d, 850);
  EXPECT_EQ(change_debouncer_due_time(d), 1150);
  EXPECT_EQ(d.pending_count(), 1u);
}

TEST(ChangeDebouncer, DurationsBecomeSaturatedMilliseconds) {
  // Part milliseconds are cut off, negative durations become 0 and oversized ones kMax.
  EXPECT_EQ(duration_ms_saturating(1500us), 1);
  EXPECT_EQ(duration_ms_saturating(std::chrono::seconds(kMax)), kMax);
  EXPECT_EQ(duration_ms_saturating(-3s), 0);
  auto d = change_debouncer_new(std::chrono::hours::max(), 5s);
  EXPECT_EQ(d.quiet_ms(), kMax);
  // The 5 s maximum wait is raised to the quiet time, which is already kMax.
  EXPECT_EQ(d.max_wait_ms(), kMax);
}

}  // namespace
}  // namespace ferrun_core::watch::debouncer_test
