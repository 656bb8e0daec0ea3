// The offline library build over an in-memory folder tree with an ffprobe of the test's
// own, and its job pool: the limit, the order of the results, the failure texts.
// race check: it starts threads.
#include "ferrun_core/runtime/offline.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/state_fixture.hpp"

namespace ferrun_core::runtime::offline_test {
namespace {

using namespace library;

using ferrun_core::testing::ThreadedRuntime;

// Posting to the coroutine's own executor suspends it and queues the rest behind work already
// waiting there, so a loop of these calls lets other jobs run instead of holding a thread.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// How many run at once, and the most that ever did.
struct Concurrency {
  std::atomic<int> running{0};
  // Only ever goes up, unlike `running`, so a job waiting for a wave still sees it complete after
  // some members have left.
  std::atomic<int> started{0};
  std::atomic<int> most{0};
  void enter() {
    ++started;
    const int now = ++running;
    int seen = most.load();
    // A failed exchange reloads `seen`, so the loop ends once this thread has stored its value or
    // another has stored one at least as high. If two threads enter with 2 and 3 and the 3 lands
    // first, the thread holding 2 reads 3 and stops, and the peak never goes down.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --running; }
};

// Job `index` of `count`: waits (by yielding, at most a bounded number of times) until the
// first wave has started, then finishes after the later jobs, and reports its index.
asio::awaitable<LibraryObservation> pool_job(std::shared_ptr<Concurrency> c, int index, int count,
                                             int wave) {
  c->enter();
  // The bound keeps a pool that starts too few jobs from hanging the test: the job goes on after
  // 10,000 yields and the check of `most` fails instead.
  for (int spins = 0; c->started.load() < wave && spins < 10'000; ++spins) co_await yield_once();
  // Earlier jobs take longer: of five, job 0 yields 25 times and job 4 only 5. Results stored in
  // order of completion would therefore tend to come out in the wrong places.
  for (int i = 0; i < (count - index) * 5; ++i) co_await yield_once();
  c->leave();
  LibraryObservation::JobFinished finished{.part_id = fixture::pid('a'),
                                           .stage = PipelineStage::Probe,
                                           .result = JobResult::Cancelled{},
                                           .size = static_cast<std::uint64_t>(index),
                                           .mtime_ms = 0};
  co_return finished;
}

TEST(OfflineJobPool, RunsAtMostTheLimitAndAnswersByPosition) {
  struct Case {
    std::uint64_t limit;
    int count;
    int most;
  };
  // A limit of 0 acts as 1, a limit of 8 over five jobs can reach only 5, and an empty list gives
  // an empty result with nothing started.
  const std::vector<Case> cases = {{0, 5, 1}, {1, 5, 1}, {2, 5, 2},
                                   {3, 7, 3}, {8, 5, 5}, {3, 0, 0}};
  ThreadedRuntime rt(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", " << c.count << " jobs");
    auto seen = std::make_shared<Concurrency>();
    std::vector<OfflineJob> jobs;
    for (int i = 0; i < c.count; ++i) {
      // The wave is the expected peak, so the first jobs stay running until that many have
      // started. `i` and `c` are copied because the job runs after this loop step has ended.
      jobs.emplace_back([seen, i, c] { return pool_job(seen, i, c.count, c.most); });
    }
    auto results = rt.block_on(offline_job_pool(std::move(jobs), c.limit));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), static_cast<std::size_t>(c.count));
    for (int i = 0; i < c.count; ++i) {
      ASSERT_TRUE((*results)[i].has_value());
      const auto* finished = std::get_if<LibraryObservation::JobFinished>(&(*results)[i]->value);
      ASSERT_NE(finished, nullptr);
      EXPECT_EQ(finished->size, static_cast<std::uint64_t>(i));
    }
    // Equality checks both sides: the limit is not exceeded, and the pool does not run fewer jobs
    // at once than it may.
    EXPECT_EQ(seen->most.load(), c.most);
  }
}

TEST(OfflineJobPool, AJobThatThrowsLeavesItsSlotEmptyAndStillCounts) {
  ThreadedRuntime rt(2);
  auto seen = std::make_shared<Concurrency>();
  std::vector<OfflineJob> jobs;
  jobs.emplace_back([seen] { return pool_job(seen, 0, 3, 1); });
  jobs.emplace_back([]() -> asio::awaitable<LibraryObservation> {
    // The `co_return` below is never reached, but it makes the lambda a coroutine. The exception
    // is thus raised when the pool awaits the job, not when it calls the lambda.
    throw std::runtime_error("job body failed");
    co_return LibraryObservation::RetryFailed{};
  });
  jobs.emplace_back([seen] { return pool_job(seen, 2, 3, 1); });
  std::vector<std::pair<std::size_t, std::size_t>> heard;
  auto results = rt.block_on(offline_job_pool(
      std::move(jobs), 1,
      [&heard](std::size_t done, std::size_t total) { heard.emplace_back(done, total); }));
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 3U);
  EXPECT_TRUE((*results)[0].has_value());
  EXPECT_FALSE((*results)[1].has_value());
  EXPECT_TRUE((*results)[2].has_value());
  // The job that threw is the second of three and still moves the count to {2, 3}, so progress
  // reaches the total despite a failure.
  const std::vector<std::pair<std::size_t, std::size_t>> expected{{1, 3}, {2, 3}, {3, 3}};
  EXPECT_EQ(heard, expected);
}

TEST(OfflinePlanJob, FailuresBecomeTheFixedText) {
  fs::MemoryFileSystem fs;
  fs.add_file("/v/a.mp4", std::string(4096, 'x'));
  JobRequest request{PlanParams{}, fixture::iid('a'), fixture::pid('a'), "/v/a.mp4", "a.mp4"};
  // Planning succeeds first, which shows that the failure below comes from the injected error and
  // not from the file or the request.
  EXPECT_NE(offline_plan_job(fs, request).get_if<JobResult::Plan>(), nullptr);

  fs.fail("/v/a.mp4", fs::MemoryFileSystem::Op::OpenRandomAccess,
          IoError::make(IoKind::PermissionDenied, "denied"));
  const auto failed = offline_plan_job(fs, request);
  ASSERT_NE(failed.get_if<JobResult::Failed>(), nullptr);
  EXPECT_EQ(failed.get_if<JobResult::Failed>()->message, kOfflinePlanFailed);

  request.path = "/v/missing.mp4";
  EXPECT_NE(offline_plan_job(fs, request).get_if<JobResult::Failed>(), nullptr);
}

// A probe that stays running until `wave` probes have started (or a deadline passes), so
// that the limit is reached however the threads are scheduled.
struct FakeProbe {
  // Shared, because the function made by `probe()` and each running coroutine hold their own
  // reference to the same counters.
  std::shared_ptr<Concurrency> seen = std::make_shared<Concurrency>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  int wave = 1;

  // Static, with every argument taken by value: the coroutine frame owns what it uses and does not
  // depend on the `FakeProbe` or on the lambda that started it.
  static asio::awaitable<std::expected<probe::ProbeResult, CoreError>> run(
      std::shared_ptr<Concurrency> seen, std::shared_ptr<std::atomic<int>> calls, int wave,
      std::filesystem::path path) {
    seen->enter();
    ++*calls;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen->started.load() < wave && std::chrono::steady_clock::now() < deadline) {
      co_await yield_once();
    }
    // Staying a little longer after the wave is complete gives a probe started beyond the limit
    // time to overlap and show up in `most`.
    for (int i = 0; i < 20; ++i) co_await yield_once();
    // Leaves before the branch on the name, so a failing probe is also taken off the running
    // count.
    seen->leave();
    if (path.filename().string().starts_with("Broken")) {
      co_return std::unexpected(CoreError::probe("moov atom not found"));
    }
    probe::ProbeResult result;
    result.format_name = "matroska,webm";
    result.duration_sec = 600.0;
    result.video = probe::VideoInfo{};
    result.video->codec = "h264";
    result.video->width = 1920;
    result.video->height = 1080;
    co_return result;
  }
  // Copies `wave` as it is at this call. `context()` calls it during `build()`, so a test must set
  // `probe_.wave` before building.
  OfflineProbe probe() const {
    return [seen = seen, calls = calls, wave = wave](std::filesystem::path path) {
      return run(seen, calls, wave, std::move(path));
    };
  }
};

class OfflineBuild : public ::testing::Test {
 protected:
  OfflineContext context(std::vector<std::filesystem::path> folders, std::uint64_t jobs) {
    return OfflineContext{
        .fs = fs_,
        .folders = std::move(folders),
        .probe = probe_.probe(),
        .clock = clock_,
        .jobs = jobs,
        .policy = fixture::test_policy(),
        .folder_names = [](const std::filesystem::path&) { return std::vector<std::string>{}; }};
  }
  // An empty answer from `block_on` becomes a null snapshot, so callers check for null before
  // reading it.
  SharedSnapshot build(std::vector<std::filesystem::path> folders, std::uint64_t jobs) {
    auto snapshot = rt_.block_on(offline_library_build(context(std::move(folders), jobs)));
    return snapshot ? *snapshot : nullptr;
  }

  std::shared_ptr<fs::MemoryFileSystem> fs_ = std::make_shared<fs::MemoryFileSystem>();
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  FakeProbe probe_;
  // Declared last and so destroyed first, while the file system, clock and probe counters still
  // exist.
  ThreadedRuntime rt_{4};
};

TEST_F(OfflineBuild, EveryFileIsProbedOnceWithinTheLimitAndFailuresAreRecorded) {
  const std::string bytes(8192, 'x');
  fs_->add_file("/v/Alpha.mkv", bytes, {1'000, std::nullopt});
  fs_->add_file("/v/Broken.mkv", bytes, {2'000, std::nullopt});
  fs_->add_file("/v/sub/Gamma.mkv", bytes, {3'000, std::nullopt});
  fs_->add_file("/v/sub/Delta.mkv", bytes, {4'000, std::nullopt});

  probe_.wave = 2;
  // The missing folder comes first, to show that it does not keep the next one from being listed.
  const auto snapshot = build({"/missing", "/v"}, 2);
  ASSERT_NE(snapshot, nullptr);
  // Four files give four calls, so the broken one is not probed a second time.
  EXPECT_EQ(probe_.calls->load(), 4);
  EXPECT_EQ(probe_.seen->most.load(), 2);
  EXPECT_GE(snapshot->revision, static_cast<std::uint64_t>(clock_->now_unix_ms()));

  ASSERT_EQ(snapshot->items.size(), 4U);
  for (const auto& item : snapshot->items) {
    SCOPED_TRACE(item.title);
    ASSERT_EQ(item.parts.size(), 1U);
    // Nothing waits to settle: the settle time does not apply offline.
    EXPECT_NE(item.state, ItemState::Settling);
    if (item.title == "Broken") {
      EXPECT_EQ(item.state, ItemState::Error);
      EXPECT_EQ(item.parts[0].playable.reason, std::optional<std::string>(kOfflineProbeFailed));
    } else {
      ASSERT_TRUE(item.video.has_value());
      EXPECT_EQ(item.video->width, 1920U);
      EXPECT_EQ(item.duration_sec, 600.0);
    }
  }
}

TEST_F(OfflineBuild, NoJobsMeansOneAtATime) {
  fs_->add_file("/v/a.mkv", std::string(8192, 'x'));
  fs_->add_file("/v/b.mkv", std::string(8192, 'x'));
  fs_->add_file("/v/c.mkv", std::string(8192, 'x'));
  // `wave` keeps its default of 1 here; with 2, a lone probe would wait out its five-second
  // deadline for a companion.
  ASSERT_NE(build({"/v"}, 0), nullptr);
  EXPECT_EQ(probe_.calls->load(), 3);
  EXPECT_EQ(probe_.seen->most.load(), 1);
}

TEST_F(OfflineBuild, EmptyAndUnreadableFoldersGiveAnEmptyLibrary) {
  fs_->add_dir("/empty");
  fs_->add_dir("/locked");
  fs_->fail("/locked", fs::MemoryFileSystem::Op::ReadDir,
            IoError::make(IoKind::PermissionDenied, "denied"));
  // Three folders that yield nothing in different ways: one without entries, one whose listing is
  // refused, and a relative path that was never added.
  const auto snapshot = build({"/empty", "/locked", "relative"}, 2);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_TRUE(snapshot->items.empty());
  EXPECT_EQ(probe_.calls->load(), 0);
  // Even with nothing to build, the record carries the time of the run.
  EXPECT_EQ(snapshot->revision, static_cast<std::uint64_t>(clock_->now_unix_ms()));
  EXPECT_EQ(snapshot->generated_ms, clock_->now_unix_ms());
}

}  // namespace
}  // namespace ferrun_core::runtime::offline_test
