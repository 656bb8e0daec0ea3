// Session events: what each event asks of the host, resume seen in the clock pair, and the
// session thread with scripted sources and with the real signals.
#include "ferrun_gui/shell/session.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_gui/shell/platform/session_signals.hpp"

namespace ferrun_gui::session_test {
namespace {

using namespace std::chrono_literals;
using ferrun_core::testing::LogCapture;

// Linux keeps at most 15 characters of a thread name, and "session-events" has 14, so the tests
// can compare it whole. The zeroed buffer gives an empty string if the call fails.
std::string current_thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Records what was asked of it, in order, and on which thread.
class FakeHost final : public SessionHost {
 public:
  void shutdown_and_wait() override { record("shutdown"); }
  void rescan_and_refresh_checks() override { record("rescan"); }

  // The call and its thread are added under one lock, so entries with the same index in both lists
  // belong together.
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
    threads_.push_back(current_thread_name());
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> threads_;
};

// Wakes the session thread only with what the test queues: Timeout stands for a poll tick.
class ScriptedSignals final : public SessionSignalSource {
 public:
  // Set it before the session starts; open() then fails with this error.
  std::optional<ferrun_core::IoError> open_error;
  std::expected<void, ferrun_core::IoError> open() override {
    if (open_error) return std::unexpected(*open_error);
    return {};
  }
  // The poll interval is ignored, so no tick comes from real time and the tests decide when the
  // clocks are looked at.
  SessionWake wait(std::chrono::milliseconds) override {
    std::unique_lock lock(mutex_);
    // Back in a wait: whatever was taken before has been handled.
    handled_ = taken_;
    // One condition variable serves both directions: a tick() waiting for its wake to be handled
    // and a wait() looking for the next one. That is why notify_all is used here and in push().
    ready_.notify_all();
    ready_.wait(lock, [&] { return !queue_.empty(); });
    const auto wake = queue_.front();
    queue_.pop_front();
    ++taken_;
    return wake;
  }
  // Stop joins the end of the queue, so wakes pushed earlier are taken first.
  void stop() override { push(SessionWake::Stop); }
  void release() override { released = true; }
  void push(SessionWake wake) {
    std::lock_guard lock(mutex_);
    queue_.push_back(wake);
    ready_.notify_all();
  }
  // One poll tick, returning once the thread has handled it and waits again.
  void tick() {
    std::unique_lock lock(mutex_);
    queue_.push_back(SessionWake::Timeout);
    // The target is the count of wakes taken once the queue has been emptied. With two taken and
    // this one queued it is 3, and handled_ reaches 3 when the thread enters wait() again after
    // the third. If the thread has already left its loop this blocks for ever, so don't call it
    // after a session end.
    const int target = taken_ + static_cast<int>(queue_.size());
    ready_.notify_all();
    ready_.wait(lock, [&] { return handled_ >= target; });
  }
  std::atomic<bool> released{false};

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SessionWake> queue_;
  int taken_ = 0;
  int handled_ = 0;
};

class SetClocks final : public ClockPair {
 public:
  ClockReading read() override {
    std::lock_guard lock(mutex_);
    return reading_;
  }
  // Time passes awake; `asleep` of it spent suspended.
  void advance(std::chrono::nanoseconds awake, std::chrono::nanoseconds asleep = 0ns) {
    std::lock_guard lock(mutex_);
    reading_.monotonic += awake;
    // Suspended time goes to the boot clock alone, so the distance between the two clocks grows by
    // exactly `asleep`.
    reading_.boot_time += awake + asleep;
  }

 private:
  std::mutex mutex_;
  // The boot clock starts 10 s ahead, as after an earlier sleep. That old distance must not be
  // taken for a wake-up.
  ClockReading reading_{100s, 90s};
};

std::vector<std::string> lines_with(const LogCapture& log, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.find(target) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(SessionEvents, WhatEachEventAsksOfTheHost) {
  const struct {
    SessionEvent event;
    std::vector<std::string> calls;
    std::string_view line;
  } cases[] = {
      {SessionEvent::EndSession,
       {"shutdown"},
       "info ferrun_gui::host: the session is ending: shutting down"},
      {SessionEvent::Suspend, {}, "info ferrun_gui::host: the PC is going to sleep"},
      {SessionEvent::Resume,
       {"rescan"},
       "info ferrun_gui::host: the PC woke up: listing the folders again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    FakeHost host;
    host_session_event(host, c.event);
    EXPECT_EQ(host.calls(), c.calls);
    // The whole log is compared, so an event that wrote a second line would fail. Suspend writes
    // its line but asks nothing of the host.
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(c.line)});
  }
}

TEST(SessionEvents, ResumeDetectorSeesEachSuspendedStretch) {
  // The detector looks at how much the distance between the clocks grew since the previous
  // reading. It starts at 10 s. The second step brings it to 10.999 s, too little growth, and the
  // third to 67 s, a resume. The two naps add 0.9 s and 0.1 s and are not summed. The steps share
  // one detector, so their order matters.
  ResumeDetector detector({100s, 90s});
  const struct {
    ClockReading reading;
    bool resumed;
  } steps[] = {
      {{102s, 92s}, false},                  // awake
      {{102s + 999ms, 92s}, false},          // below the threshold
      {{160s, 93s}, true},                   // 57 s suspended
      {{161s, 94s}, false},                  // awake again
      {{161s + 900ms, 94s}, false},          // a short nap below the threshold...
      {{162s + 100ms, 94s + 100ms}, false},  // ...and another: each counts on its own
      {{300s, 95s}, true},                   // the second sleep
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(detector.update(steps[i].reading), steps[i].resumed);
  }
}

// The callback given to the session holds a pointer to this object, so it has to outlive the
// events. The tests declare it before them, and it is therefore destroyed after them.
struct Running {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<ScriptedSignals> signals = std::make_shared<ScriptedSignals>();
  std::shared_ptr<SetClocks> clocks = std::make_shared<SetClocks>();
  std::atomic<int> over{0};
  std::vector<std::string> calls_when_over;

  std::optional<SessionEvents> start() {
    return session_events_start(host, {signals, clocks, 10ms}, [this] {
      // Copying the calls here shows what the host had done when the program was told to end,
      // which proves that the shutdown came first.
      calls_when_over = host->calls();
      ++over;
    });
  }
};

TEST(SessionEvents, SessionEndShutsDownOnceThenEndsTheProgram) {
  LogCapture log;
  Running run;
  auto events = run.start();
  ASSERT_TRUE(events.has_value());
  run.signals->push(SessionWake::SessionEnd);
  run.signals->push(SessionWake::SessionEnd);  // after the end, nobody listens
  events.reset();                              // joins the thread

  EXPECT_EQ(run.host->calls(), std::vector<std::string>{"shutdown"});
  // One entry, and with the session thread's name: the shutdown did not run on the test's own
  // thread.
  EXPECT_EQ(run.host->threads(), std::vector<std::string>{"session-events"});
  EXPECT_EQ(run.over.load(), 1);
  EXPECT_EQ(run.calls_when_over, std::vector<std::string>{"shutdown"});
  EXPECT_TRUE(run.signals->released.load());
  EXPECT_EQ(lines_with(log, "ferrun_gui::host").size(), 1u);
}

TEST(SessionEvents, EachWakeUpRescansOnce) {
  LogCapture log;
  Running run;
  auto events = run.start();
  ASSERT_TRUE(events.has_value());
  run.clocks->advance(2s);
  run.signals->tick();  // awake: nothing
  run.clocks->advance(1s, 30min);
  run.signals->tick();  // woke up
  // The clocks have not moved since the last tick, so a resume already reported isn't reported
  // again.
  run.signals->tick();  // same state: nothing more
  run.clocks->advance(1s, 5s);
  run.signals->tick();  // woke up again
  // The thread is joined before the records are read, so no call can still be on its way.
  events.reset();

  EXPECT_EQ(run.host->calls(), (std::vector<std::string>{"rescan", "rescan"}));
  EXPECT_EQ(run.host->threads(), (std::vector<std::string>{"session-events", "session-events"}));
  // Stopping the listener is not a session end: the end callback does not run and the signal
  // source is not released, unlike after SessionEnd.
  EXPECT_EQ(run.over.load(), 0);
  EXPECT_FALSE(run.signals->released.load());
  EXPECT_EQ(lines_with(log, "the PC woke up: listing the folders again").size(), 2u);
}

TEST(SessionEvents, StopWithoutEventsTouchesNothing) {
  Running run;
  auto events = run.start();
  ASSERT_TRUE(events.has_value());
  events.reset();
  EXPECT_TRUE(run.host->calls().empty());
  EXPECT_EQ(run.over.load(), 0);
}

TEST(SessionEvents, AFailedStartIsAWarning) {
  LogCapture log;
  Running run;
  // The error reaches the caller as an empty optional. Its text is found only in the log, as a
  // single warning.
  run.signals->open_error = ferrun_core::IoError::make(ferrun_core::IoKind::Other, "unavailable");
  EXPECT_FALSE(run.start().has_value());
  EXPECT_EQ(lines_with(log, "ferrun_gui::session"),
            std::vector<std::string>{"warning ferrun_gui::session: could not listen for log-off "
                                     "and sleep error=unavailable"});
}

TEST(SessionEvents, RealEndSignalsReachTheHost) {
  // The second round opens a new listener, so it also shows that the first one gave up its place.
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    struct sigaction before {};
    // With no new action given, sigaction only reads the current one.
    ASSERT_EQ(::sigaction(signal, nullptr, &before), 0);

    auto host = std::make_shared<FakeHost>();
    auto signals = std::make_shared<platform::SignalPipe>();
    // Declared before the events, so it still exists when the session thread sets it. A promise
    // can be set once, so a second end callback would throw.
    std::promise<void> over;
    auto ended = over.get_future();
    auto events =
        session_events_start(host, {signals, std::make_shared<platform::BootClocks>(), 50ms},
                             [&over] { over.set_value(); });
    ASSERT_TRUE(events.has_value());
    // While one listens, no second listener can take the signals.
    EXPECT_FALSE(platform::SignalPipe().open().has_value());

    // By default both signals end the process. The listener must therefore be in place by now,
    // which the ASSERT above makes sure of.
    ASSERT_EQ(::raise(signal), 0);
    // The limit makes a lost signal fail the test instead of hanging it.
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    events.reset();
    EXPECT_EQ(host->calls(), std::vector<std::string>{"shutdown"});

    // The earlier disposition is back once the session has ended.
    struct sigaction after {};
    ASSERT_EQ(::sigaction(signal, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

TEST(SessionEvents, TheClockPairCountsNoSleepWhileAwake) {
  platform::BootClocks clocks;
  const auto first = clocks.read();
  ResumeDetector detector(first);
  // The two readings follow each other directly, so the distance between the real clocks hardly
  // grows and no resume may be seen.
  const auto second = clocks.read();
  EXPECT_GE(second.monotonic, first.monotonic);
  EXPECT_GE(second.boot_time, first.boot_time);
  EXPECT_FALSE(detector.update(second));
}

}  // namespace
}  // namespace ferrun_gui::session_test
