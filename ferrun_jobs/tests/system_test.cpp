// The job system's start (cache limit, unreadable cache folder, default folder) and its
// "jobs" settings applier (folder moves, tool searches, job limits).
// race check: it starts threads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "ferrun_core/testing/state_fixture.hpp"
#include "ferrun_jobs/system.hpp"
#include "ferrun_jobs/tests/support/body_fixture.hpp"
#include "ferrun_jobs/tests/support/child_watch.hpp"

namespace ferrun_jobs::system_test {
namespace {

namespace library = ferrun_core::library;
using ferrun_core::settings::Settings;
using ferrun_core::settings::SettingsSnapshot;
using testing::ScriptedFfmpeg;
using testing::ScriptedRun;

// Keeps the text of warning events and drops the others. The mutex is needed because the job
// system's threads may emit while the test thread reads.
class Notices final : public ferrun_core::EventSink {
 public:
  void emit(ferrun_core::LibraryEvent event) override {
    std::lock_guard lock(mutex_);
    if (const auto* w = std::get_if<ferrun_core::LibraryEvent::Warning>(&event.value)) {
      texts_.push_back(w->text);
    }
  }
  // Returns a copy made under the lock, so the caller can compare it while later warnings still
  // arrive.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

struct SystemFixture {
  // Every scripted ffmpeg run hangs, so a job that starts stays in the running list, where the
  // limit test can count it.
  SystemFixture() {
    settings.cache.limit_gib = 4;
    ffmpeg = std::make_shared<ScriptedFfmpeg>(
        [](const FfmpegRun&, std::size_t) { return ScriptedRun{.hang = true}; });
  }
  // Shuts the queue down first, then waits for it and for the dispatcher on the runtime, while the
  // members they use still exist. A test that never called start() has no system to stop.
  ~SystemFixture() {
    if (system) {
      system->queue()->shutdown();
      rt.block_on(system->queue()->wait_stopped());
      rt.block_on(system->dispatcher_ended());
    }
  }

  // Starts the system with the settings as they are at the call, so a test changes them
  // beforehand. Call it once per fixture: the destructor only stops the system stored last.
  std::shared_ptr<JobSystem> start() {
    // Both app data folders point below the temporary folder, so a default cache folder made by a
    // test lands there and not in the user's own. The reader copies this map, because it can be
    // called after start() has returned.
    std::map<std::string, std::string> env{{"LOCALAPPDATA", (dir / "local").string()},
                                           {"APPDATA", (dir / "roaming").string()}};
    JobSystemDeps deps{
        .library = handle,
        .fs = fs,
        .clock = clock,
        .events = notices,
        .ffprobe = ffprobe,
        .ffmpeg = ffmpeg,
        .plan_cache = std::make_shared<ferrun_core::mp4::Mp4PlanCache>(),
        .cache = cache,
        .streaming = [] { return false; },
        .pool = pool.get_executor(),
        .environment = EnvironmentReader{
            .variable = [env](std::string_view name) -> std::optional<std::string> {
              auto it = env.find(std::string(name));
              if (it == env.end()) return std::nullopt;
              return it->second;
            },
            .program_path = [] { return std::nullopt; }},
        .tool_environment = ToolEnvironment{},  // nothing to find but configured paths
        .version_limit = std::chrono::milliseconds(5000),
        .queue_timings = QueueTimings{.tick = std::chrono::milliseconds(20)}};
    system = job_system_start(std::move(deps), settings, rt.executor());
    return system;
  }

  // Applies next against the settings applied before. The result has two layers: the outer one
  // tells whether the coroutine finished, the inner one is the applier's own answer. Once it
  // finishes, next becomes the old settings of the following call, even when the inner answer is
  // an error.
  std::expected<void, ferrun_core::CoreError> apply(const Settings& next) {
    auto old = std::make_shared<const Settings>(settings);
    auto fresh = std::make_shared<const Settings>(next);
    auto result = rt.block_on(system->apply(old, fresh));
    if (!result) return std::unexpected(ferrun_core::CoreError::state("apply did not finish"));
    settings = next;
    return *result;
  }

  // Members are destroyed in reverse order, so the folder goes last, after everything that works
  // with files in it.
  ferrun_core::testing::TempDir dir;
  std::shared_ptr<ferrun_core::fs::RealFileSystem> fs =
      std::make_shared<ferrun_core::fs::RealFileSystem>();
  std::shared_ptr<ferrun_core::testing::ManualClock> clock =
      std::make_shared<ferrun_core::testing::ManualClock>();
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
  std::shared_ptr<library::LibraryHandle> handle =
      library::library_handle_new(library::fixture::test_state(), clock, notices);
  // Made with limit 0; start() has to replace this with the limit from the settings.
  std::shared_ptr<Cache> cache = cache_new(dir / "cache", 0, fs, clock);
  std::shared_ptr<ScriptedFfmpeg> ffmpeg;
  std::shared_ptr<FfprobeRunner> ffprobe = std::make_shared<testing::ScriptedFfprobe>("{}");
  Settings settings;
  ferrun_core::sync::BlockingPool pool{2};
  // Declared after the pool it uses, so it is destroyed before it.
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};
  std::shared_ptr<JobSystem> system;
};

// The limit is set in GiB and kept in bytes: 4 * 1024 * 1024 * 1024 = 4294967296. With no folder
// configured, the folder the cache already has counts as the default.
TEST(JobSystem, StartsWithTheCacheLimitAndItsFolderAsDefault) {
  SystemFixture f;
  // Written before start(), because the entry count checked below comes from reading the folder at
  // start.
  ferrun_core::testing::write_file(f.dir / "cache" / "thumbs" / "p_abcdefghijklmnop-5-20-w640.jpg",
                                   "12345");
  auto system = f.start();
  EXPECT_EQ(system->cache()->limit_bytes(), 4294967296U);
  EXPECT_EQ(system->default_cache_dir(), f.dir / "cache");
  EXPECT_EQ(system->cache()->usage().entries, 1U);  // the folder was read
  EXPECT_TRUE(f.notices->texts().empty());
  EXPECT_STREQ(system->name(), "jobs");
}

TEST(JobSystem, AnUnreadableCacheFolderIsReportedAndTheCacheStartsEmpty) {
  SystemFixture f;
  // A plain file stands where the cache folder should be, so listing it fails with error 20. The
  // start still succeeds and the failure only shows as a warning.
  ferrun_core::testing::write_file(f.dir / "cache", "not a folder");
  auto system = f.start();
  EXPECT_EQ(f.notices->texts(),
            std::vector<std::string>{
                "The cache folder could not be read (i/o error: Not a directory (os error 20)); "
                "converted videos and thumbnails will be made again."});
  EXPECT_EQ(system->cache()->usage().entries, 0U);
}

TEST(JobSystem, AConfiguredCacheFolderFallsBackToTheAppFolderWhenRemoved) {
  SystemFixture f;
  // The cache's present folder is now a configured one, so it can't serve as the default, which is
  // built from LOCALAPPDATA instead.
  f.settings.cache.dir = f.dir / "cache";
  auto system = f.start();
  const auto app_cache = f.dir / "local" / ferrun_core::settings::kAppFolderName / "cache";
  EXPECT_EQ(system->default_cache_dir(), app_cache);

  Settings next = f.settings;
  // Without a configured folder the applier moves the cache to the default, creating it if needed.
  next.cache.dir.reset();
  ASSERT_TRUE(f.apply(next).has_value());
  EXPECT_EQ(system->cache()->dir_current(), app_cache);
  EXPECT_TRUE(std::filesystem::is_directory(app_cache));
}

TEST(JobSystem, AFolderThatCannotBeMadeFailsTheApply) {
  SystemFixture f;
  auto system = f.start();
  // No folder can be made below a plain file, so the move fails. The error carries the applier's
  // name as a prefix, and the cache stays in its old folder.
  ferrun_core::testing::write_file(f.dir / "blocker", "a file");
  Settings next = f.settings;
  next.cache.dir = f.dir / "blocker" / "cache";
  const auto applied = f.apply(next);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(), "jobs: i/o error: Not a directory (os error 20)");
  EXPECT_EQ(system->cache()->dir_current(), f.dir / "cache");
}

TEST(JobSystem, ANewLimitEvictsWhatNoLongerFits) {
  SystemFixture f;
  ferrun_core::testing::write_file(
      f.dir / "cache" / "remux" / "p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4",
      std::string(100, 'x'));
  auto system = f.start();
  ASSERT_EQ(system->cache()->usage().entries, 1U);
  Settings next = f.settings;
  // A limit of 0 leaves no room even for the 100-byte entry, so applying it must evict at once,
  // from the disk as well as from the count.
  next.cache.limit_gib = 0;
  ASSERT_TRUE(f.apply(next).has_value());
  EXPECT_EQ(system->cache()->limit_bytes(), 0U);
  EXPECT_EQ(system->cache()->usage().entries, 0U);
  EXPECT_TRUE(testing::files_below(f.dir / "cache").empty());
}

TEST(JobSystem, ToolsAreSearchedAgainOnlyWhenTheirPathsChange) {
  SystemFixture f;
  auto system = f.start();
  // Runners are compared by pointer: the same pointer after an apply means that the runner was not
  // replaced.
  const auto first = system->ffmpeg()->current();

  // Unchanged settings: no search, the runner stays.
  ASSERT_TRUE(f.apply(f.settings).has_value());
  EXPECT_EQ(system->ffmpeg()->current(), first);

  // A configured file that does not run keeps the tool used before.
  Settings broken = f.settings;
  broken.tools.ffmpeg_path = f.dir / "not-a-program";
  ferrun_core::testing::write_file(*broken.tools.ffmpeg_path, "text");
  ASSERT_TRUE(f.apply(broken).has_value());
  EXPECT_EQ(system->ffmpeg()->current(), first);

  // One that runs takes over; ffprobe, not found anywhere, keeps its runner.
  const auto probe_before = system->ffprobe()->current();
  // f.settings holds the broken path by now, so this is again a path change and starts another
  // search.
  Settings working = f.settings;
  working.tools.ffmpeg_path = testing::kToolDouble;
  ASSERT_TRUE(f.apply(working).has_value());
  // The first runner is a ScriptedFfmpeg, so the cast only succeeds once a real tool has taken its
  // place.
  auto now = std::dynamic_pointer_cast<ToolProgram>(system->ffmpeg()->current());
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->program(), testing::kToolDouble);
  EXPECT_EQ(system->ffprobe()->current(), probe_before);
}

TEST(JobSystem, ANewThumbnailLimitLetsMoreJobsStart) {
  SystemFixture f;
  f.settings.jobs.max_thumb = 1;
  auto system = f.start();
  for (const char c : {'a', 'b'}) {
    library::ThumbParams params;
    params.width = 640;
    auto request = testing::body_request(params, fmt::format("/v/{}.mp4", c));
    // Each request gets its own part id, such as p_ followed by sixteen times a, so that the two
    // count as separate jobs.
    request.part_id = *ferrun_core::part_id_parse("p_" + std::string(16, c));
    system->queue()->submit(std::move(request));
  }
  // Jobs start on the runtime's threads, so the count is polled rather than read once.
  const auto running = [&](std::size_t n) {
    return testing::wait_for([&] { return system->queue()->status().running.size() == n; });
  };
  ASSERT_TRUE(running(1));
  EXPECT_EQ(system->queue()->status().queued_total, 1U);

  Settings next = f.settings;
  // The first job still hangs, so the second can only start because the limit rose from 1 to 2,
  // without a new submission or a finished job.
  next.jobs.max_thumb = 2;
  ASSERT_TRUE(f.apply(next).has_value());
  EXPECT_TRUE(running(2));
}

}  // namespace
}  // namespace ferrun_jobs::system_test
