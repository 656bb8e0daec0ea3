// The library handle: one change applied, rebuilt, published and announced, its cancels
// handed to the queue before its requests; watchers woken with the latest snapshot; the
// locked readers; and the ordered road from the runtime through the blocking pool.
// race check: it starts threads.
#include "ferrun_core/library/handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/state_fixture.hpp"

// g++ 12 mistakes the coroutine frame's own operator new/delete pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ferrun_core::library::handle_test {
namespace {

using namespace fixture;
using Obs = LibraryObservation;
namespace asio = boost::asio;

class RecordingQueue final : public JobQueue {
 public:
  void submit(JobRequest request) override {
    record("submit " + request.file_name + " " +
           std::string(pipeline_stage_name(job_request_stage(request))));
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  void reprioritize(const PartId&, PipelineStage, std::uint8_t) override {}
  void cancel(const JobCancel& c) override {
    record(fmt::format("cancel {} {}", c.part_id, pipeline_stage_name(c.stage)));
  }
  void set_paused(bool) override {}
  JobQueueStatus status() override { return {}; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<JobRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<JobRequest> requests_;
};

class RecordingSink final : public EventSink {
 public:
  void emit(LibraryEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<LibraryEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<LibraryEvent> events_;
  std::vector<std::thread::id> threads_;
};

std::vector<std::string> no_subtitles(const std::filesystem::path&) {
  return {};
}

probe::ProbeResult video_probe() {
  probe::ProbeResult p;
  p.duration_sec = 600;
  p.video = probe::VideoInfo{};
  p.video->codec = "hevc";
  p.video->width = 1920;
  p.video->height = 1080;
  return p;
}

struct HandleFixture {
  std::shared_ptr<ferrun_core::testing::ManualClock> clock =
      std::make_shared<ferrun_core::testing::ManualClock>();
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingQueue> queue = std::make_shared<RecordingQueue>();
  std::shared_ptr<LibraryHandle> handle;

  explicit HandleFixture(LibraryState state = test_state()) {
    handle = library_handle_new(std::move(state), clock, events, no_subtitles);
    library_set_job_queue(*handle, queue);
  }
};

// A ready, probed file (with a thumbnail) whose folder the next build groups.
void add_ready(LibraryState& state, const std::string& dir, const std::string& name) {
  FileEntry e = file_entry(dir, name, 1'000, 1'000);
  e.probe = video_probe();
  e.thumb = ThumbOutput{{"/cache/thumbs/" + name + ".jpg", 10}, std::nullopt};
  state.dirty_folders.insert(e.folder_key);
  put_file(state, std::move(e));
  state.dirty = true;
}

TEST(LibraryHandle, CancelsReachTheQueueBeforeSubmits) {
  LibraryState state = test_state();
  state.policy.settle_ms = 0;       // a new file is ready at its first check
  add_ready(state, "/v", "a.avi");  // wants a remux once built
  HandleFixture f(std::move(state));
  ASSERT_TRUE(library_observe(*f.handle, std::nullopt).has_value());
  EXPECT_EQ(f.queue->calls(), (std::vector<std::string>{"submit a.avi remux"}));
  const PartId a = library_snapshot_current(*f.handle)->items.at(0).parts.at(0).id;

  // One change both withdraws a.avi's remux and asks for b.mkv's probe.
  const auto outcome = library_observe_batch(
      *f.handle, {Obs::FileGone{{"/v", "a.avi"}},
                  Obs::FileSeen{FileRecord{
                      .dir = "/w", .name = "b.mkv", .path = "/w/b.mkv", .size = 5, .mtime_ms = 5}},
                  Obs::FileChecked{true, 5, 5, {"/w", "b.mkv"}, true}});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(f.queue->calls(),
            (std::vector<std::string>{"submit a.avi remux", fmt::format("cancel {} remux", a),
                                      "submit b.mkv probe"}));
}

TEST(LibraryHandle, PublishesAndAnnouncesEachNewSnapshotOnce) {
  LibraryState state = test_state();
  add_ready(state, "/v", "a.mkv");
  HandleFixture f(std::move(state));
  auto snapshots = library_snapshot_subscribe(*f.handle);
  auto status = library_status_subscribe(*f.handle);

  const auto first = library_observe(*f.handle, std::nullopt);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->changed);
  EXPECT_TRUE(snapshots.has_changed());
  EXPECT_EQ(snapshots.borrow_and_update(), library_snapshot_current(*f.handle));
  EXPECT_EQ(f.events->events(),
            (std::vector<LibraryEvent>{LibraryEvent::Library{first->snapshot->revision}}));
  status.borrow_and_update();

  // Nothing marked: no build, no publish, no event; a waiting cancel still goes out.
  const auto idle = library_observe(*f.handle, std::nullopt);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->changed);
  EXPECT_FALSE(snapshots.has_changed());
  EXPECT_FALSE(status.has_changed());
  EXPECT_EQ(f.events->events().size(), 1u);

  // Progress only: the user data moves, the snapshot does not.
  const auto item = library_snapshot_current(*f.handle)->items.at(0);
  ASSERT_TRUE(library_observe(
                  *f.handle,
                  Obs::ProgressSet{
                      ProgressRecord{.position_sec = 3, .part_ids = {item.parts[0].id}}, item.id})
                  .has_value());
  EXPECT_TRUE(status.has_changed());
  EXPECT_EQ(status.borrow_and_update().user_version, 1u);
  EXPECT_FALSE(snapshots.has_changed());
  EXPECT_EQ(f.events->events().size(), 1u);
  EXPECT_EQ(library_progress_map(*f.handle).items.at(item.id).position_sec, 3);
}

TEST(LibraryHandle, WatcherSeesTheLatestSnapshot) {
  LibraryState state = test_state();
  add_ready(state, "/v", "a.mkv");
  HandleFixture f(std::move(state));
  library_observe(*f.handle, std::nullopt);
  const ItemId id = library_snapshot_current(*f.handle)->items.at(0).id;
  ferrun_core::testing::ThreadedRuntime rt(2);

  // Woken by a publish that happens while it waits.
  auto rx = library_snapshot_subscribe(*f.handle);
  auto woken = asio::co_spawn(
      rt.io(),
      [rx]() mutable -> asio::awaitable<SharedSnapshot> {
        auto next = co_await rx.changed();
        co_return next.value_or(nullptr);
      },
      asio::use_future);
  ASSERT_TRUE(library_observe(*f.handle, Obs::OverridesSet{id, Overrides{.title = "One"}}));
  ASSERT_EQ(woken.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
  const SharedSnapshot seen = woken.get();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->items.at(0).title, "One");

  // Two quick publishes: one wake-up, and it carries the second.
  auto late = library_snapshot_subscribe(*f.handle);
  library_observe(*f.handle, Obs::OverridesSet{id, Overrides{.title = "Two"}});
  library_observe(*f.handle, Obs::OverridesSet{id, Overrides{.title = "Three"}});
  const auto got = rt.block_on([&late]() -> asio::awaitable<SharedSnapshot> {
    auto next = co_await late.changed();
    co_return next.value_or(nullptr);
  }());
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->items.at(0).title, "Three");
  EXPECT_EQ(*got, library_snapshot_current(*f.handle));
  EXPECT_FALSE(late.has_changed());
}

// A change that publishes asks the upkeep, a whole burst of them for one give-back, and
// every event still goes to the sink; a refresh that changes nothing asks nothing.
TEST(MemoryUpkeep, ABurstOfLibraryChangesGivesBackOnceAndEveryEventGoesOn) {
  struct Case {
    int library_changes;
    int idle_refreshes;
    int give_backs;
  };
  for (const Case c : {Case{1, 0, 1}, Case{40, 3, 1}, Case{0, 4, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.library_changes << " library changes");
    LibraryState state = test_state();
    add_ready(state, "/v", "a.mkv");
    HandleFixture f(std::move(state));
    library_observe(*f.handle, std::nullopt);
    const ItemId id = library_snapshot_current(*f.handle)->items.at(0).id;
    const std::size_t events_before = f.events->events().size();
    asio::io_context runtime;
    asio::thread_pool pool(2);
    std::atomic<int> gave_back{0};
    const auto upkeep = std::make_shared<sync::MemoryUpkeep>(
        runtime.get_executor(), pool.get_executor(), [&gave_back] { ++gave_back; });
    library_set_memory_upkeep(*f.handle, upkeep->burst(std::chrono::milliseconds(0)));
    // The whole burst comes before the runtime runs the upkeep's timer.
    for (int i = 0; i < c.library_changes; ++i) {
      library_observe(*f.handle, Obs::OverridesSet{id, Overrides{.title = std::to_string(i)}});
    }
    for (int i = 0; i < c.idle_refreshes; ++i) library_observe(*f.handle, std::nullopt);
    runtime.run();
    // A change after the give-back was sent off asks for another.
    library_observe(*f.handle, Obs::OverridesSet{id, Overrides{.title = "last"}});
    runtime.restart();
    runtime.run();
    pool.join();
    EXPECT_EQ(gave_back.load(), c.give_backs + 1);
    EXPECT_EQ(f.events->events().size(),
              events_before + static_cast<std::size_t>(c.library_changes + 1));
  }
}

TEST(LibraryHandle, EveryJobOfAListingReachesTheQueueOnceAndWhole) {
  // Files in several folders, each seen and found ready in one batch: a probe each.
  LibraryState state = test_state();
  state.policy.settle_ms = 0;
  std::vector<Obs> batch;
  std::vector<FileRecord> files;
  for (int folder = 0; folder < 4; ++folder) {
    for (int at = 0; at < 6; ++at) {
      const std::string dir = fmt::format("/v{}", folder);
      const std::string name = fmt::format("clip{}.mkv", at);
      files.push_back(FileRecord{.dir = dir,
                                 .name = name,
                                 .path = dir + "/" + name,
                                 .size = 100U + static_cast<std::uint64_t>(at),
                                 .mtime_ms = 7 + folder});
    }
  }
  for (const FileRecord& file : files) batch.emplace_back(Obs::FileSeen{file});
  for (const FileRecord& file : files) {
    batch.emplace_back(Obs::FileChecked{true, file.size, file.mtime_ms, file.key(), true});
  }
  // What the same change asks for when the library is refreshed on its own.
  const std::int64_t now_ms = ferrun_core::testing::ManualClock().now_unix_ms();
  LibraryState alone = state;
  const std::vector<JobRequest> asked = wanted_jobs_requests(
      library_apply_batch_and_refresh(alone, batch, now_ms, 0, no_subtitles).jobs);
  ASSERT_EQ(asked.size(), files.size());

  HandleFixture f(std::move(state));
  const auto outcome = library_observe_batch(*f.handle, batch);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->jobs.empty()) << "handed over, not kept";
  const std::vector<JobRequest> got = f.queue->requests();
  EXPECT_EQ(got, asked);
  std::set<std::filesystem::path> paths;
  for (const JobRequest& request : got) {
    EXPECT_EQ(job_request_stage(request), PipelineStage::Probe);
    paths.insert(request.path);
  }
  std::set<std::filesystem::path> want;
  for (const FileRecord& file : files) want.insert(file.path);
  EXPECT_EQ(paths, want) << "one request per file";
}

// Notes, at each request, whether the snapshot it watches is gone.
class WatchingQueue final : public JobQueue {
 public:
  std::weak_ptr<const LibrarySnapshot> watched;
  std::vector<bool> gone_at_submit;
  void submit(JobRequest) override { gone_at_submit.push_back(watched.expired()); }
  void reprioritize(const PartId&, PipelineStage, std::uint8_t) override {}
  void cancel(const JobCancel&) override {}
  void set_paused(bool) override {}
  JobQueueStatus status() override { return {}; }
};

TEST(LibraryHandle, TheReplacedSnapshotIsFreedBeforeTheJobsAreHandedOver) {
  // A change that replaces every record and asks for a job per file: the queue grows by a
  // request per file while the replaced records would still be held.
  LibraryState state = test_state();
  state.policy.settle_ms = 0;
  std::vector<FileRecord> files;
  for (int at = 0; at < 3; ++at) {
    const std::string name = fmt::format("clip{}.mkv", at);
    files.push_back(FileRecord{.dir = "/v", .name = name, .path = "/v/" + name, .size = 100});
  }
  const auto clock = std::make_shared<ferrun_core::testing::ManualClock>();
  const auto queue = std::make_shared<WatchingQueue>();
  const auto handle =
      library_handle_new(std::move(state), clock, std::make_shared<RecordingSink>(), no_subtitles);
  std::vector<Obs> seen;
  for (const FileRecord& file : files) seen.emplace_back(Obs::FileSeen{file});
  ASSERT_TRUE(library_observe_batch(*handle, seen).has_value());
  library_set_job_queue(*handle, queue);
  SharedSnapshot settling = library_snapshot_current(*handle);
  ASSERT_EQ(settling->items.size(), files.size());
  queue->watched = settling;
  const std::weak_ptr<const LibrarySnapshot> watched = settling;
  std::vector<Obs> checked;
  for (const FileRecord& file : files) {
    checked.emplace_back(Obs::FileChecked{true, file.size, file.mtime_ms, file.key(), true});
  }
  // Only the handle holds the settling snapshot now.
  settling.reset();
  ASSERT_FALSE(watched.expired());
  ASSERT_TRUE(library_observe_batch(*handle, checked).has_value());
  ASSERT_EQ(queue->gone_at_submit.size(), files.size());
  for (const bool gone : queue->gone_at_submit) EXPECT_TRUE(gone);
}

TEST(LibraryHandle, QueueThatIsGoneDropsTheJobChanges) {
  LibraryState state = test_state();
  add_ready(state, "/v", "a.avi");
  HandleFixture f(std::move(state));
  std::weak_ptr<RecordingQueue> weak = f.queue;
  f.queue.reset();
  ASSERT_TRUE(weak.expired());
  const auto outcome = library_observe(*f.handle, std::nullopt);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->jobs.size(), 1u) << "still decided, only not delivered";
  EXPECT_EQ(f.events->events().size(), 1u) << "the snapshot is still published";
}

TEST(LibraryHandle, Readers) {
  LibraryState state = test_state();  // settle time 10 s
  FileEntry due = file_entry("/v", "b.mkv", 1, 1, FileState::Settling);
  due.quiet_since_ms = 0;
  FileEntry early = file_entry("/v", "a.mkv", 1, 1, FileState::Settling);
  early.quiet_since_ms = 1;
  put_file(state, std::move(due));
  put_file(state, std::move(early));
  add_ready(state, "/a", "m.avi");
  HandleFixture f(std::move(state));
  f.clock->mono_ms = 10'000;
  EXPECT_EQ(library_settling_rows(*f.handle),
            (std::vector<SettlingRow>{{"/v", "a.mkv", "/v/a.mkv", false},
                                      {"/v", "b.mkv", "/v/b.mkv", true}}));
  EXPECT_EQ(library_known_file_keys(*f.handle),
            (std::vector<FileKey>{{"/a", "m.avi"}, {"/v", "a.mkv"}, {"/v", "b.mkv"}}));
  EXPECT_EQ(library_clock_now(*f.handle).monotonic_ms, 10'000);
  EXPECT_EQ(library_policy_current(*f.handle), test_policy());

  library_observe(*f.handle, std::nullopt);
  const LibraryItem item = library_snapshot_current(*f.handle)->items.at(0);
  ASSERT_EQ(item.parts.at(0).file_name, "m.avi");
  const auto files = library_title_files(*f.handle, item.id);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(
      *files,
      (std::vector<TitleFile>{{{"/a", "m.avi"}, "/a/m.avi", {{"/cache/thumbs/m.avi.jpg", 10}}}}));
  EXPECT_FALSE(library_title_files(*f.handle, iid('z')));
}

// The settle check's look for due files skips the files while none can be due; whatever
// happens meanwhile (a new file, a changed one, a shorter settle time, the clock), it finds
// exactly the due ones the full list shows.
TEST(LibraryHandle, DueSettlingRowsAreTheDueOnesOfTheFullList) {
  LibraryState state = test_state();  // settle time 10 s
  FileEntry a = file_entry("/v", "a.mkv", 1, 1, FileState::Settling);
  a.quiet_since_ms = 0;
  FileEntry b = file_entry("/v", "b.mkv", 1, 1, FileState::Settling);
  b.quiet_since_ms = 5'000;
  put_file(state, std::move(a));
  put_file(state, std::move(b));
  HandleFixture f(std::move(state));
  const auto record = [](const std::string& name, std::uint64_t size) {
    return FileRecord{.dir = "/v", .name = name, .path = "/v/" + name, .size = size, .mtime_ms = 1};
  };
  struct Step {
    std::int64_t mono_ms;
    std::optional<LibraryObservation> change;  // made at that moment, before the look
    std::vector<std::string> due;
  };
  LibraryPolicy shorter = test_policy();
  shorter.settle_ms = 1'000;
  const Step steps[] = {
      {1'000, std::nullopt, {}},
      {2'000, Obs::FileSeen{record("c.mkv", 1)}, {}},
      {3'000, Obs::FileSeen{record("b.mkv", 2)}, {}},  // b starts its quiet time again
      {9'999, std::nullopt, {}},
      {10'000, std::nullopt, {"a.mkv"}},
      {10'001, std::nullopt, {"a.mkv"}},  // not checked: still settling, still due
      {11'999, std::nullopt, {"a.mkv"}},
      {12'000, std::nullopt, {"a.mkv", "c.mkv"}},
      {500, std::nullopt, {}},  // a clock set back
      {2'500, Obs::PolicyChanged{shorter}, {"a.mkv"}},
      {4'000, std::nullopt, {"a.mkv", "b.mkv", "c.mkv"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.mono_ms);
    f.clock->mono_ms = step.mono_ms;
    if (step.change) {
      ASSERT_TRUE(library_observe(*f.handle, *step.change));
    }
    std::vector<std::string> due_only;
    for (const SettlingRow& row : library_settling_rows(*f.handle, true)) {
      due_only.push_back(row.name);
    }
    std::vector<std::string> due_of_all;
    for (const SettlingRow& row : library_settling_rows(*f.handle, false)) {
      if (row.due) due_of_all.push_back(row.name);
    }
    EXPECT_EQ(due_only, step.due);
    EXPECT_EQ(due_of_all, step.due);
  }
}

// Observations handed over one after another from the runtime run on the blocking pool and
// are applied in that order, whichever pool thread picks them up.
TEST(LibraryObserver, KeepsTheOrderOfOneSourceOffTheRuntime) {
  LibraryState state = test_state();
  add_ready(state, "/v", "a.mkv");
  HandleFixture f(std::move(state));
  library_observe(*f.handle, std::nullopt);
  const ItemId id = library_snapshot_current(*f.handle)->items.at(0).id;

  // Declared before the pool, so that it outlives the pool's threads: the last completion
  // is posted to it from a pool thread, which may still be waking it when the result is in.
  asio::io_context io;
  sync::BlockingPool pool(4);
  LibraryObserver observer(f.handle, pool.get_executor());
  std::promise<void> all_done;
  constexpr int kCount = 40;
  for (int i = 1; i <= kCount; ++i) {
    observer.post(Obs::OverridesSet{id, Overrides{.title = std::to_string(i)}},
                  [&, i](const ObserveResult& r) {
                    EXPECT_TRUE(r.has_value());
                    if (i == kCount) all_done.set_value();
                  });
  }
  ASSERT_EQ(all_done.get_future().wait_for(ferrun_core::testing::kDeadline),
            std::future_status::ready);
  EXPECT_EQ(library_snapshot_current(*f.handle)->items.at(0).title, std::to_string(kCount));
  // Every snapshot was announced in order: the titles rose one by one.
  const auto events = f.events->events();
  ASSERT_EQ(events.size(), 1u + kCount);
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_LT(std::get<LibraryEvent::Library>(events[i - 1].value).revision,
              std::get<LibraryEvent::Library>(events[i].value).revision);
  }

  // Awaited from a runtime task: the work runs on a pool thread, never on the runtime.
  std::thread::id runtime_thread;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        runtime_thread = std::this_thread::get_id();
        // Named first: g++ 12 destroys an aggregate temporary inside co_await twice.
        std::optional<LibraryObservation> last = Obs::OverridesSet{id, Overrides{.title = "last"}};
        auto r = co_await observer.observe(std::move(last));
        co_return r.has_value() && std::this_thread::get_id() == runtime_thread;
      },
      asio::use_future);
  ASSERT_TRUE(ferrun_core::testing::run_until(
      io, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(done.get()) << "resumed on the runtime with the result";
  EXPECT_NE(f.events->threads().back(), runtime_thread);
  EXPECT_EQ(library_snapshot_current(*f.handle)->items.at(0).title, "last");
}

// With a gathering time, what arrives while a batch is being applied waits for it and is
// then applied as one batch: one refresh and one announcement for all of it, in order, and
// every caller, posting or awaiting, hears back.
TEST(LibraryObserver, GathersWhatArrivesMeanwhileIntoOneRefresh) {
  LibraryState state = test_state();
  add_ready(state, "/v", "a.mkv");
  HandleFixture f(std::move(state));
  library_observe(*f.handle, std::nullopt);
  const ItemId id = library_snapshot_current(*f.handle)->items.at(0).id;
  const std::size_t events_before = f.events->events().size();

  asio::io_context io;
  sync::BlockingPool pool(4);
  LibraryObserver observer(f.handle, pool.get_executor(), std::chrono::milliseconds(1));
  // The first batch's caller holds the observer's strand until the others are handed over.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_taken;
  observer.post(Obs::OverridesSet{id, Overrides{.title = "first"}}, [&](const ObserveResult& r) {
    EXPECT_TRUE(r.has_value());
    first_taken.set_value();
    released.wait();
  });
  ASSERT_EQ(first_taken.get_future().wait_for(ferrun_core::testing::kDeadline),
            std::future_status::ready);
  constexpr int kCount = 30;
  std::atomic<int> answered{0};
  for (int i = 1; i <= kCount; ++i) {
    observer.post(Obs::OverridesSet{id, Overrides{.title = std::to_string(i)}},
                  [&](const ObserveResult& r) {
                    EXPECT_TRUE(r.has_value());
                    ++answered;
                  });
  }
  std::atomic<bool> handed{false};
  auto last = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        std::optional<LibraryObservation> obs = Obs::OverridesSet{id, Overrides{.title = "last"}};
        auto taking = observer.observe(std::move(obs));  // handed over here, before the wait
        handed = true;
        auto r = co_await std::move(taking);
        co_return r.has_value() && r->changed;
      },
      asio::use_future);
  ASSERT_TRUE(ferrun_core::testing::run_until(io, [&] { return handed.load(); }));
  release.set_value();
  ASSERT_TRUE(ferrun_core::testing::run_until(
      io, [&] { return last.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(last.get());
  EXPECT_EQ(answered.load(), kCount);
  EXPECT_EQ(library_snapshot_current(*f.handle)->items.at(0).title, "last");
  // One announcement for the first batch, one for all the rest.
  EXPECT_EQ(f.events->events().size(), events_before + 2);
}

}  // namespace
}  // namespace ferrun_core::library::handle_test

#pragma GCC diagnostic pop
