// race check: it starts threads.
#include "ferrun_jobs/queue.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_jobs/tests/support/child_watch.hpp"
#include "ferrun_jobs/tests/support/queue_harness.hpp"

namespace ferrun_jobs::queue_test {
namespace {

using namespace testing;
using Names = std::vector<std::string>;

// A cancel names one exact version by size and modification time. The order here is size, then
// time, while request() takes time, then size: cancel_of('a', s, 10, 100) matches request('a', s,
// 1, 100, 10).
JobCancel cancel_of(char p, Stage stage, std::uint64_t size, std::int64_t mtime) {
  return JobCancel{.part_id = part(p), .stage = stage, .size = size, .mtime_ms = mtime};
}

// Each case runs its steps on a fresh queue and then compares what started (in order),
// what is queued (in queue order, with priorities), what runs, and which requests were
// reported as cancelled.
struct QueueCase {
  std::string name;
  JobLimits limits;
  std::function<void(QueueHarness&)> steps;
  // Written as part, stage and modification time: "a.probe@100".
  Names started;
  // Written as part, stage and priority: "b.probe:1". A lower number goes first.
  Names queued;
  Names running;
  // Same form as started, in the order in which the sink was told.
  Names cancelled;
};

// No dispatcher runs here. The steps call pass() themselves, so each case decides exactly when the
// queue may start jobs and report dropped requests.
TEST(JobQueue, MergesCancelsPrioritiesLimitsAndPausing) {
  // The first number is the limit of each stage, the second the total over all stages, and the
  // optional third says whether remux jobs wait during streaming.
  JobLimits thumb_one = limits_of(2, 6);
  thumb_one.stages[static_cast<std::size_t>(Stage::Thumb)] = 1;

  const std::vector<QueueCase> cases = {
      {"a repeated request lowers the priority and keeps its place in line",
       limits_of(1, 1),
       [](QueueHarness& h) {
         // Paused while submitting, so that all three requests meet in the queue before any of
         // them can start.
         h.queue->set_paused(true);
         h.queue->submit(request('a', Stage::Probe, 2));
         h.queue->submit(request('b', Stage::Probe, 1));
         // Brings a from 2 down to 1, level with b. Since a keeps its earlier place in line, it
         // wins the single slot, and the repeat adds no second entry.
         h.queue->submit(request('a', Stage::Probe, 1));
         h.queue->set_paused(false);
         h.pass();
       },
       {"a.probe@100"},
       {"b.probe:1"},
       {"a.probe"},
       {}},
      {"a newer version replaces the queued one, keeping the lower priority and the place",
       limits_of(1, 6),
       [](QueueHarness& h) {
         h.queue->set_paused(true);
         h.queue->submit(request('a', Stage::Thumb, 2, 100));
         h.queue->submit(request('b', Stage::Thumb, 2, 100));
         // Priority 3 does not replace the better 2, so a stays level with b and ahead of it; only
         // the version changes, from 100 to 200.
         h.queue->submit(request('a', Stage::Thumb, 3, 200));
         h.pass();  // reports the replaced request
         h.queue->set_paused(false);
         h.pass();
       },
       {"a.thumb@200"},
       {"b.thumb:2"},
       {"a.thumb"},
       {"a.thumb@100"}},
      {"an equally old version of another size replaces the queued one too",
       limits_of(1, 6),
       [](QueueHarness& h) {
         h.queue->set_paused(true);
         h.queue->submit(request('a', Stage::Remux, 2, 100, 10));
         // Only the size differs, 11 against 10. The names show the time alone, which is why the
         // started and the cancelled request both read "a.remux@100".
         h.queue->submit(request('a', Stage::Remux, 2, 100, 11));
         h.queue->set_paused(false);
         h.pass();
       },
       {"a.remux@100"},
       {},
       {"a.remux"},
       {"a.remux@100"}},
      {"an older version than the queued one is dropped",
       limits_of(1, 6),
       [](QueueHarness& h) {
         h.queue->set_paused(true);
         h.queue->submit(request('a', Stage::Thumb, 2, 200));
         // Nothing of the dropped request is kept, not even its better priority: a stays at 2. It
         // is also not reported as cancelled.
         h.queue->submit(request('a', Stage::Thumb, 1, 100));
         h.pass();
       },
       {},
       {"a.thumb:2"},
       {},
       {}},
      {"the running version again, or an older one, is dropped",
       limits_of(1, 6),
       [](QueueHarness& h) {
         h.queue->submit(request('a', Stage::Remux, 2, 200));
         h.pass();
         h.queue->submit(request('a', Stage::Remux, 2, 200));
         // Neither request enters the queue or is reported as cancelled; compare the next case,
         // where a newer version does wait.
         h.queue->submit(request('a', Stage::Remux, 2, 100));
         h.pass();
       },
       {"a.remux@200"},
       {},
       {"a.remux"},
       {}},
      {"another version waits until the running one has ended",
       limits_of(2, 6),
       [](QueueHarness& h) {
         h.queue->submit(request('a', Stage::Remux, 2, 100));
         h.pass();
         // The stage limit of 2 leaves a free slot, so only the rule of one running job per part
         // and stage can hold this request back.
         h.queue->submit(request('a', Stage::Remux, 2, 200));
         h.pass();
         // Looks at the middle of the case, because at its end the newer version runs under the
         // same name.
         EXPECT_EQ(h.running(), Names{"a.remux"});
         // Ends the job of version 100; the pass after it can then start version 200.
         h.release('a', Stage::Remux);
         h.pass();
       },
       {"a.remux@100", "a.remux@200"},
       {},
       {"a.remux"},
       {}},
      {"a full stage is passed over: the probe starts while the second thumbnail waits",
       thumb_one,
       [](QueueHarness& h) {
         h.queue->set_paused(true);
         h.queue->submit(request('a', Stage::Thumb, 1));
         h.queue->submit(request('b', Stage::Thumb, 1));
         // Priority 2 is worse than the 1 of the waiting b, yet c starts: a full thumbnail stage
         // must not block the jobs behind it.
         h.queue->submit(request('c', Stage::Probe, 2));
         h.queue->set_paused(false);
         h.pass();
       },
       {"a.thumb@100", "c.probe@100"},
       {"b.thumb:1"},
       {"c.probe", "a.thumb"},
       {}},
      {"at the total limit nothing starts, whatever the stage limits say",
       limits_of(10, 6),
       [](QueueHarness& h) {
         // Six probes, a to f, fill the total of 6 while the stage limit of 10 still has room, so
         // only the total can keep g waiting.
         for (char p = 'a'; p <= 'f'; ++p) h.queue->submit(request(p, Stage::Probe));
         h.pass();
         h.queue->submit(request('g', Stage::Thumb));
         h.pass();
       },
       {"a.probe@100", "b.probe@100", "c.probe@100", "d.probe@100", "e.probe@100", "f.probe@100"},
       {"g.thumb:1"},
       {"a.probe", "b.probe", "c.probe", "d.probe", "e.probe", "f.probe"},
       {}},
      {"while streaming, remux jobs wait and the other stages start",
       limits_of(2, 6, true),
       [](QueueHarness& h) {
         // The harness answers the queue's streaming question from this flag, so it must be set
         // before the pass that asks.
         h.streaming = true;
         h.queue->submit(request('a', Stage::Remux, 1));
         h.queue->submit(request('b', Stage::Thumb, 2));
         h.pass();
         // b has the worse priority but has overtaken a by now, which the start order at the end
         // of the case confirms.
         EXPECT_EQ(h.queued(), Names{"a.remux:1"});
         h.streaming = false;
         h.pass();
       },
       {"b.thumb@100", "a.remux@100"},
       {},
       {"b.thumb", "a.remux"},
       {}},
      {"streaming holds nothing back when pausing for it is off",
       limits_of(2, 6, false),
       [](QueueHarness& h) {
         h.streaming = true;
         h.queue->submit(request('a', Stage::Remux, 1));
         h.pass();
         // With the setting off, the queue does not even ask whether something is streaming.
         EXPECT_EQ(h.streaming_checks, 0);
       },
       {"a.remux@100"},
       {},
       {"a.remux"},
       {}},
      {"a pause holds back new jobs only; running ones finish",
       limits_of(2, 6),
       [](QueueHarness& h) {
         h.queue->submit(request('a', Stage::Probe));
         h.pass();
         h.queue->set_paused(true);
         h.queue->submit(request('b', Stage::Probe));
         h.pass();
         h.release('a', Stage::Probe);
         h.pass();
         EXPECT_TRUE(h.queue->status().paused);
         // with() returns the matching log entries without their prefix, so "finished a.probe@100
         // done" is compared as "a.probe@100 done". The job ended normally although the queue was
         // paused.
         EXPECT_EQ(h.sink->with("finished "), Names{"a.probe@100 done"});
       },
       {"a.probe@100"},
       {"b.probe:1"},
       {},
       {}},
      {"a cancel of another version leaves queued and running jobs alone",
       limits_of(1, 6),
       [](QueueHarness& h) {
         h.queue->submit(request('a', Stage::Thumb, 1, 100, 10));
         h.pass();
         h.queue->submit(request('a', Stage::Thumb, 1, 200, 10));
         // Each of the four misses: the first has a time that nobody submitted, the second and
         // third have the right times of the running and the queued version but the wrong size,
         // and the last fits the running version but names another stage.
         for (const auto& c :
              {cancel_of('a', Stage::Thumb, 10, 300), cancel_of('a', Stage::Thumb, 11, 100),
               cancel_of('a', Stage::Thumb, 11, 200), cancel_of('a', Stage::Probe, 10, 100)}) {
           h.queue->cancel(c);
         }
         h.pass();
       },
       {"a.thumb@100"},
       {"a.thumb:1"},
       {"a.thumb"},
       {}},
      {"a cancel of the queued version drops it; of the running one stops it",
       limits_of(1, 6),
       [](QueueHarness& h) {
         h.queue->submit(request('a', Stage::Thumb, 1, 100));
         h.pass();
         h.queue->submit(request('a', Stage::Thumb, 1, 200));
         h.queue->cancel(cancel_of('a', Stage::Thumb, 10, 200));
         // The dropped request is reported by a pass, so running one here puts version 200 ahead
         // of version 100 in the cancelled list.
         h.pass();
         h.queue->cancel(cancel_of('a', Stage::Thumb, 10, 100));
         // A running job reports its own end, so this step only lets it finish and needs no
         // further pass.
         h.settle();
       },
       {"a.thumb@100"},
       {},
       {},
       {"a.thumb@200", "a.thumb@100"}},
      {"priorities can be raised and lowered while queued",
       limits_of(1, 6),
       [](QueueHarness& h) {
         h.queue->set_paused(true);
         h.queue->submit(request('a', Stage::Probe, 2));
         h.queue->submit(request('b', Stage::Probe, 1));
         h.queue->submit(request('c', Stage::Probe, 1));
         h.queue->reprioritize(part('a'), Stage::Probe, 0);
         // Unlike a repeated submit, which can only improve a priority, this call may also make it
         // worse: b goes from 1 to 7 and falls behind c.
         h.queue->reprioritize(part('b'), Stage::Probe, 7);
         h.queue->reprioritize(part('z'), Stage::Probe, 0);  // not queued: nothing happens
       },
       {},
       {"a.probe:0", "c.probe:1", "b.probe:7"},
       {},
       {}},
      {"a raised limit lets more start, a lowered one stops nothing",
       limits_of(1, 6),
       [](QueueHarness& h) {
         for (char p = 'a'; p <= 'c'; ++p) h.queue->submit(request(p, Stage::Thumb));
         h.pass();
         // The second slot goes to b, the next in line.
         h.queue->set_limits(limits_of(2, 6));
         h.pass();
         // Now two jobs run under a limit of 1. Both go on, and c has to wait until the count
         // falls below the limit.
         h.queue->set_limits(limits_of(1, 6));
         h.pass();
       },
       {"a.thumb@100", "b.thumb@100"},
       {"c.thumb:1"},
       {"a.thumb", "b.thumb"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case, so no job, pause or log entry carries over to the next.
    QueueHarness h(c.limits);
    c.steps(h);
    EXPECT_EQ(h.sink->with("started "), c.started);
    EXPECT_EQ(h.queued(), c.queued);
    EXPECT_EQ(h.running(), c.running);
    Names cancelled;
    for (const auto& f : h.sink->with("finished ")) {
      // " cancelled" is 10 characters long; cutting it leaves the bare name, such as
      // "a.thumb@100". Other endings are not compared here.
      if (f.ends_with(" cancelled")) cancelled.push_back(f.substr(0, f.size() - 10));
    }
    EXPECT_EQ(cancelled, c.cancelled);
  }
}

// Each setting lands on its own stage (distinct numbers, so that two swapped show); the
// stages without a setting keep their fixed limits.
TEST(JobQueue, LimitsFromSettingsPutEachSettingOnItsStage) {
  // 7, 5 and 3 also differ from the defaults of these stages (2, 2 and 1), so a setting that is
  // ignored shows as well.
  ferrun_core::settings::JobSettings custom;
  custom.max_probe = 7;
  custom.max_thumb = 5;
  custom.max_remux = 3;
  custom.pause_while_streaming = false;
  struct Case {
    const char* name;
    ferrun_core::settings::JobSettings jobs;
    std::array<std::uint64_t, kStageCount> stages;  // plan, probe, detect, thumb, remux, audio
    bool pause_while_streaming;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {4, 2, 1, 2, 1, 1}, true},
      {"custom", custom, {4, 7, 1, 5, 3, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JobLimits limits = job_limits_from_settings(c.jobs);
    EXPECT_EQ(limits.stages, c.stages);
    // The total does not follow the settings: it stays 6 even in the custom case, where the probe
    // limit alone is 7.
    EXPECT_EQ(limits.total, 6U);
    EXPECT_EQ(limits.pause_while_streaming, c.pause_while_streaming);
  }
}

TEST(JobQueue, StreamingIsAskedOncePerPass) {
  QueueHarness h(limits_of(2, 6, true));
  for (char p = 'a'; p <= 'c'; ++p) h.queue->submit(request(p, Stage::Probe));
  h.pass();
  h.pass();
  // One question for each of the two passes. Asking per job would already count three in the first
  // pass, and none of these jobs is a remux.
  EXPECT_EQ(h.streaming_checks, 2);
}

TEST(JobQueue, FailuresKeepOneRecordPerJobAndTheTwentyNewest) {
  QueueHarness h(limits_of(1, 1));
  h.queue->submit(request('a', Stage::Detect));
  h.pass();
  // Releasing a job with a text ends it as failed with that error; without one it ends well.
  h.release('a', Stage::Detect, "first failure");
  h.clock->advance_ms(5);
  // Another version of the same part and stage, so its failure must replace the first record and
  // not stand beside it.
  h.queue->submit(request('a', Stage::Detect, 1, 200));
  h.pass();
  h.release('a', Stage::Detect, "second failure");
  auto failures = h.queue->status().failures;
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].error, "second failure");
  EXPECT_EQ(failures[0].state, ferrun_core::library::JobRecordState::Failed);
  // The clock moved 5 ms before the second start and not since, so this tells the second run's
  // start from the first.
  EXPECT_EQ(failures[0].started_ms, h.clock->now_unix_ms());
  EXPECT_EQ(failures[0].file_name, "a.mkv");
  EXPECT_EQ(failures[0].item_id, item('a'));

  // Paused, so that the record can only have been cleared by the submit itself and not by a later
  // start or success.
  h.queue->set_paused(true);
  h.queue->submit(request('a', Stage::Detect, 1, 300));  // a new request clears its record
  EXPECT_TRUE(h.queue->status().failures.empty());
  h.queue->set_paused(false);
  h.pass();
  // Ends without an error and so leaves no record; the count below starts from an empty list.
  h.release('a', Stage::Detect);

  for (char p = 'b'; p <= 'v'; ++p) {  // 21 distinct failures
    h.queue->submit(request(p, Stage::Detect));
    h.pass();
    h.release(p, Stage::Detect, std::string("broken ") + p);
  }
  failures = h.queue->status().failures;
  ASSERT_EQ(failures.size(), 20U);
  // The newest failure comes first: v failed last.
  EXPECT_EQ(failures.front().error, "broken v");
  EXPECT_EQ(failures.back().error, "broken c");  // "broken b" was pushed out
}

TEST(JobQueue, StatusListsFiftyQueuedJobsAndCountsAll) {
  QueueHarness h(limits_of(1, 6));
  h.queue->set_paused(true);
  for (int i = 0; i < 60; ++i) {
    // Priorities run 0, 1, 2 in turn, so the submit order is not the order expected in the list.
    auto r = request('a', Stage::Probe, static_cast<std::uint8_t>(i % 3));
    // Every request needs a part id of its own, or the queue would merge them. The last two
    // letters count in base 26: i = 27 gives "bb".
    std::string id(16, 'a');
    id[14] = static_cast<char>('a' + i / 26);
    id[15] = static_cast<char>('a' + i % 26);
    r.part_id = *ferrun_core::part_id_parse("p_" + id);
    h.queue->submit(r);
  }
  const auto status = h.queue->status();
  // The total counts all 60, although the list itself is cut at 50.
  EXPECT_EQ(status.queued_total, 60U);
  ASSERT_EQ(status.queued.size(), 50U);
  EXPECT_TRUE(status.paused);
  for (std::size_t i = 1; i < status.queued.size(); ++i) {
    // Equal neighbours are allowed, since 20 jobs share each priority.
    EXPECT_LE(status.queued[i - 1].priority, status.queued[i].priority);
  }
  for (const auto& r : status.queued) {
    EXPECT_EQ(r.state, ferrun_core::library::JobRecordState::Queued);
    EXPECT_FALSE(r.started_ms.has_value());
  }
}

TEST(JobQueue, RunningJobsAreListedByStartThenStageThenPart) {
  QueueHarness h(limits_of(2, 6));
  h.queue->submit(request('b', Stage::Thumb));
  h.queue->submit(request('a', Stage::Thumb));
  h.queue->submit(request('c', Stage::Probe));
  // All three start at the same clock time, so the stage decides first (probe before thumbnail)
  // and then the part (a before b, although b was submitted first).
  h.pass();
  h.clock->advance_ms(10);
  // Starts 10 ms later and is listed last, although Plan is the first stage: the start time
  // outweighs the stage.
  h.queue->submit(request('a', Stage::Plan));
  h.pass();
  EXPECT_EQ(h.running(), (Names{"c.probe", "a.thumb", "b.thumb", "a.plan"}));
}

TEST(JobQueue, ShutdownDropsQueuedJobsSilentlyAndWaitsForRunningOnes) {
  ferrun_core::testing::ThreadedRuntime rt;
  // One slot per stage, so b is still queued behind the running a when the shutdown comes.
  QueueHarness h(limits_of(1, 6));
  h.queue->submit(request('a', Stage::Remux));
  h.queue->submit(request('b', Stage::Remux));
  h.pass();
  // Keeps c from starting, as its own stage has a free slot.
  h.queue->set_paused(true);
  h.queue->submit(request('c', Stage::Probe));
  h.queue->cancel(cancel_of('c', Stage::Probe, 10, 100));  // on the dropped list, never reported

  h.queue->shutdown();
  // A submit after shutdown is ignored, so the count below covers both the emptied queue and this
  // late request.
  h.queue->submit(request('d', Stage::Probe));
  EXPECT_EQ(h.queue->status().queued_total, 0U);
  h.pass();  // a stopped queue starts nothing and reports nothing
  // The running job saw its cancel signal and ended.
  EXPECT_EQ(h.sink->with("finished "), Names{"a.remux@100 cancelled"});
  // wait_stopped can only return once no job is in flight, so this is checked before blocking on
  // it.
  EXPECT_EQ(h.queue->in_flight(), 0U);
  EXPECT_TRUE(rt.block_on(h.queue->wait_stopped()));
}

TEST(JobQueue, WaitStoppedReturnsOnceTheLastJobHasEnded) {
  ferrun_core::testing::ThreadedRuntime rt;
  QueueHarness h(limits_of(1, 6));
  h.queue->submit(request('a', Stage::Remux));
  h.pass();
  // Atomic because the coroutine sets it on a runtime thread while the test thread reads it.
  std::atomic<bool> stopped{false};
  // The queue and the flag are passed as parameters, not captured: the lambda object is gone after
  // this statement, while parameters live on in the coroutine's frame. The shared pointer also
  // keeps the queue alive during the wait.
  asio::co_spawn(
      rt.io(),
      [](std::shared_ptr<JobQueueShared> q, std::atomic<bool>& done) -> asio::awaitable<void> {
        co_await q->wait_stopped();
        done = true;
      }(h.queue, stopped),
      asio::detached);
  // A job that ignores the queue's stop keeps running; the wait goes on meanwhile.
  EXPECT_FALSE(stopped.load());
  // Ends the last running job, which is what lets the waiting coroutine go on; the flag then
  // changes on another thread and has to be polled.
  h.release('a', Stage::Remux);
  EXPECT_TRUE(wait_for([&] { return stopped.load(); }));
}

// The dispatcher loop runs passes by itself: when woken by a change, and on its tick, so
// that the end of a stream lets remux jobs start without any other event.
TEST(JobQueue, DispatcherWakesOnChangesAndOnItsTick) {
  ferrun_core::testing::ThreadedRuntime rt;
  // A short tick keeps the test quick: the remux job below can only start on a pass that no change
  // has asked for.
  QueueHarness h(limits_of(2, 6, true), QueueTimings{.tick = std::chrono::milliseconds(20)});
  std::atomic<bool> ended{false};
  // The handler runs when the dispatcher loop returns, which lets the test see that shutdown ends
  // the loop and not only the jobs.
  asio::co_spawn(rt.io(), h.queue->run_dispatcher(), [&](std::exception_ptr) { ended = true; });
  auto started = [&](const std::string& name) {
    return wait_for([&] {
      const auto s = h.sink->with("started ");
      return std::find(s.begin(), s.end(), name) != s.end();
    });
  };
  h.streaming = true;
  h.queue->submit(request('a', Stage::Probe));
  EXPECT_TRUE(started("a.probe@100"));
  h.queue->submit(request('b', Stage::Remux));
  // Lets several passes ask about streaming before the queue is looked at; otherwise a remux job
  // that no pass has considered yet would look just like one that was held back.
  EXPECT_TRUE(wait_for([&] { return h.streaming_checks.load() >= 3; }));
  EXPECT_EQ(h.queued(), Names{"b.remux:1"});
  // Only the harness's flag changes, and nothing tells the queue about it.
  h.streaming = false;
  EXPECT_TRUE(started("b.remux@100"));

  // Ends the loop and signals both running jobs to stop. The three waits below must all succeed
  // before the log is complete enough to compare.
  h.queue->shutdown();
  EXPECT_TRUE(wait_for([&] { return ended.load(); }));
  EXPECT_TRUE(rt.block_on(h.queue->wait_stopped()));
  auto finished = h.sink->with("finished ");
  std::sort(finished.begin(), finished.end());  // both end at once, on two threads
  EXPECT_EQ(finished, (Names{"a.probe@100 cancelled", "b.remux@100 cancelled"}));
}

// Keeps every request the queue hands on, whole.
class KeepingSink final : public JobSink {
 public:
  void started(const JobRequest& r) override { started_.push_back(r); }
  void progress(const JobRequest&, float) override {}
  // Takes the request by value and moves it into a list, so what is kept is the request as the
  // queue handed it over.
  asio::awaitable<void> finished(JobRequest r, JobResult result) override {
    (result.get_if<JobResult::Cancelled>() ? cancelled_ : finished_).push_back(std::move(r));
    co_return;
  }
  // No lock is needed: the one test using this sink runs everything on a single io_context in its
  // own thread.
  std::vector<JobRequest> started_, finished_, cancelled_;
};

// Waiting requests are kept in a form of the queue's own; what a job, its end and a
// dropped request carry must still be the request as submitted, parameters and all.
TEST(JobQueue, RequestsComeOutAsTheyWentIn) {
  using namespace ferrun_core::library;
  ferrun_core::probe::VideoInfo video{.codec = "hevc", .profile = "Main 10", .width = 3840};
  std::vector<JobRequest> in;
  // The payloads stand in stage order, so the index of the variant's alternative also gives the
  // stage in the cast below.
  for (const auto& [p, payload] : std::vector<std::pair<char, JobPayload>>{
           {'a', PlanParams{}},
           {'b', ProbeParams{}},
           {'c', DetectParams{.video = video, .duration_sec = 61.5}},
           {'d', ThumbParams{.video = video, .duration_sec = 12.0, .width = 640}},
           {'e', RemuxParams{.spec = {.audio = {AudioAction::Copy, AudioAction::Eac3},
                                     .reason = "dts audio",
                                     .video_tag = "hvc1"},
                 .duration_sec = 7.0}},
           {'f', AudioParams{.duration_sec = 3.0, .codec = AudioAction::Eac3}}}) {
    // The size differs per request (10 plus the letter's code, so 107 for 'a'), which would show
    // values swapped between requests.
    JobRequest r = request(p, static_cast<Stage>(payload.index()), 2, 100, 10 + p);
    r.payload = payload;
    // A blank and a letter outside ASCII, to show that the path's bytes are kept as they are.
    r.path = std::string("/videos/Ä folder/") + p + " part.mkv";
    // Set on one request only, so that both a lost geometry and one that appears on the wrong
    // request would show.
    if (p == 'd')
      r.geometry =
          StereoGeometry{ferrun_core::Projection::Equirect180, ferrun_core::StereoLayout::SbsFull};
    in.push_back(std::move(r));
  }
  asio::io_context io;
  auto sink = std::make_shared<KeepingSink>();
  StageExecutors executors;
  for (const Stage stage : kPipelineStages) {
    // Ends at once with the success that belongs to its stage, so each executor has to know which
    // stage it serves.
    struct Done final : JobExecutor {
      explicit Done(Stage s) : s_(s) {}
      asio::awaitable<JobResult> execute(const JobRequest&, JobProgress&, ShutdownSignal) override {
        co_return success_of(s_);
      }
      Stage s_;
    };
    executors[stage] = std::make_shared<Done>(stage);
  }
  auto queue = job_queue_new(limits_of(6, 6), executors, sink,
                             std::make_shared<ferrun_core::testing::ManualClock>(), {});
  // The replacement and the cancel below must meet waiting requests, so nothing may start before
  // both are done.
  queue->set_paused(true);
  for (const auto& r : in) queue->submit(r);
  // A newer thumbnail takes the queued one's place, and the remux is withdrawn: both
  // dropped requests are reported as they were queued.
  JobRequest newer = in[3];
  // Time 200 against 100 makes it the newer version; everything else equals in[3], so the two
  // differ in this field alone.
  newer.mtime_ms = 200;
  queue->submit(newer);
  queue->cancel(JobCancel{in[4].part_id, Stage::Remux, in[4].size, in[4].mtime_ms});
  queue->set_paused(false);
  // A single pass, without the dispatcher loop, so run() returns once the six-slot pass and the
  // jobs it started have finished.
  asio::co_spawn(io, queue->dispatch(), asio::detached);
  io.run();

  // The newer thumbnail runs in the place of in[3], and in[4] is missing. All have priority 2, so
  // the start order is the submit order.
  const std::vector<JobRequest> ran{in[0], in[1], in[2], newer, in[5]};
  EXPECT_EQ(sink->started_, ran);
  EXPECT_EQ(sink->finished_, ran);
  // In the order in which they were dropped: the replacement came before the cancel.
  EXPECT_EQ(sink->cancelled_, (std::vector<JobRequest>{in[3], in[4]}));
}

// A job that ignores its stop signal: it waits on a timer far beyond any test.
class StubbornExecutor final : public JobExecutor {
 public:
  // The stop signal is left unnamed and unread, so only an abort of the await itself can end this
  // job early.
  asio::awaitable<JobResult> execute(const JobRequest&, JobProgress&, ShutdownSignal) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    // With use_awaitable an aborted wait throws out of this line, so the success below is not
    // returned in that case.
    co_await timer.async_wait(asio::use_awaitable);
    co_return JobResult::Remux{};
  }
};

// What the shutdown falls back on once its grace has run out: the abort ends the awaits of
// a job that did not heed its stop, and the job is still reported once, as cancelled, so
// that waiting for the queue to stop can end.
TEST(JobQueue, AbortEndsRunningJobsThatIgnoreTheirStop) {
  asio::io_context io;
  auto sink = std::make_shared<RecordingSink>();
  auto queue =
      job_queue_new(limits_of(2, 6), {{Stage::Remux, std::make_shared<StubbornExecutor>()}}, sink,
                    std::make_shared<ferrun_core::testing::ManualClock>(), {});
  // Runs whatever is ready and repeats until a round finds nothing. poll() does not block, so the
  // hour-long timers stay pending, and restart() is needed because an io_context that ran out of
  // work refuses to run again.
  auto settle = [&] {
    io.restart();
    while (io.poll() > 0) io.restart();
  };
  queue->submit(request('a', Stage::Remux));
  queue->submit(request('b', Stage::Remux));
  asio::co_spawn(io, queue->dispatch(), asio::detached);
  settle();
  // Both jobs must be waiting on their timers before the shutdown, or the checks after it would
  // prove nothing.
  ASSERT_EQ(queue->in_flight(), 2U);

  queue->shutdown();
  settle();
  // The jobs had their chance to heed the stop and are still in flight, with no end reported.
  EXPECT_EQ(queue->in_flight(), 2U);
  EXPECT_TRUE(sink->with("finished ").empty());

  queue->abort_running();
  settle();
  EXPECT_EQ(queue->in_flight(), 0U);
  auto finished = sink->with("finished ");
  // The order in which the two aborted jobs end is not part of what is tested.
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (Names{"a.remux@100 cancelled", "b.remux@100 cancelled"}));
  queue->abort_running();  // nothing left to abort
  settle();
  // Still one report per job: a second abort must not report the same jobs again.
  EXPECT_EQ(sink->with("finished ").size(), 2U);
}

}  // namespace
}  // namespace ferrun_jobs::queue_test
