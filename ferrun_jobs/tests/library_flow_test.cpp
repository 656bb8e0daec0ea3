// A fresh library folder of a few clips made by ffmpeg, watched by the watch pipeline
// and worked on by the job system with the real ffmpeg and ffprobe: every title ends up
// listed, probed, ready and with its thumbnail in the cache, the one file that
// cannot be served as it is re-wrapped.
// race check: it starts threads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/runtime/runtime.hpp"
#include "ferrun_core/watch/pipeline.hpp"
#include "ferrun_core/watch/settle_check.hpp"
#include "ferrun_jobs/system.hpp"
#include "ferrun_jobs/tests/support/body_fixture.hpp"

namespace ferrun_jobs::library_flow_test {
namespace {

namespace library = ferrun_core::library;
namespace watch = ferrun_core::watch;

// The pipeline and the job system both need a sink, but this test learns of progress by polling
// snapshots, so events can be dropped.
class NoEvents final : public ferrun_core::EventSink {
 public:
  void emit(ferrun_core::LibraryEvent) override {}
};

// Waits on a condition for as long as ffmpeg may need on a loaded machine.
template <class Done>
bool wait_long(Done done) {
  // Measured on the steady clock, so a change of the system time neither shortens nor stretches
  // the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    // The condition is checked before the deadline in each round, so one that has come true during
    // the last sleep still counts.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(LibraryFlow, AFreshFolderEndsUpListedWithThumbnails) {
  ferrun_core::testing::TempDir dir;
  // The cache lies beside the watched folder, not inside it; otherwise the re-wrapped MP4 could be
  // listed as a title of its own.
  const auto videos = dir / "videos";
  std::filesystem::create_directories(videos);
  const std::vector<std::string> encode = {"-c:v",      "libx264",  "-preset",
                                           "ultrafast", "-pix_fmt", "yuv420p"};
  // ffmpeg applies options to the next file named after them, so the encoder options have to
  // follow the last input to count for the output.
  auto with_encode = [&](std::vector<std::string> args) {
    args.insert(args.end(), encode.begin(), encode.end());
    return args;
  };
  const auto plain = testing::clip(
      "flow_plain", "mp4",
      with_encode({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=10:duration=2", "-f", "lavfi",
                   "-i", "sine=frequency=440:duration=2", "-c:a", "aac"}));
  // A transport stream: served only once it is re-wrapped.
  const auto wrapped = testing::clip(
      "flow_wrapped", "ts",
      with_encode({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10:duration=2", "-f", "lavfi",
                   "-i", "sine=frequency=220:duration=2", "-c:a", "aac", "-g", "5"}));
  // Both eyes are cut from one 518 pixel wide picture, at offsets 0 and 6 (6 + 512 = 518). That
  // gives them a small sideways shift like a real stereo pair, and side by side they are 1024x512.
  const auto stereo = testing::clip(
      "flow_sbs", "mp4",
      with_encode({"-f", "lavfi", "-i", "testsrc2=size=518x512:rate=10:duration=2",
                   "-filter_complex",
                   "[0:v]split[a][b];[a]crop=512:512:0:0[l];[b]crop=512:512:6:0[r];[l][r]hstack,"
                   "scale=1024:512"}));
  ASSERT_FALSE(plain.empty() || wrapped.empty() || stereo.empty());
  // The copies are named as a user would name them; the titles expected at the end are these names
  // without their extensions.
  std::filesystem::copy_file(plain, videos / "Harbour at Dawn.mp4");
  std::filesystem::copy_file(wrapped, videos / "Mountain Road.ts");
  std::filesystem::copy_file(stereo, videos / "Garden Walk.mp4");

  ferrun_core::settings::Settings settings;
  settings.folders = {ferrun_core::settings::LibraryFolder{.path = videos, .enabled = true}};
  settings.cache.dir = dir / "cache";
  // New files need not rest before they are taken up, which keeps the test short. The clips are
  // complete when they arrive, since they are copied before the pipeline starts.
  settings.library.settle_seconds = 0;
  // The clips last two seconds, so a limit above that would hide them.
  settings.library.hide_short_clips_under_sec = 0;

  auto fs = std::make_shared<ferrun_core::fs::RealFileSystem>();
  auto clock = std::make_shared<ferrun_core::SystemClock>();
  auto events = std::make_shared<NoEvents>();
  // Pool and runtime are declared before the library, the cache and the job system, and so are
  // destroyed after them.
  ferrun_core::sync::BlockingPool pool(3);
  ferrun_core::testing::ThreadedRuntime rt(pool, 3);

  auto handle = library::library_handle_new(
      library::library_state_new(library::library_policy_from_settings(settings, dir / "cache"), 1),
      clock, events);
  auto cache = cache_new(dir / "cache", 0, fs, clock);
  // The job system works on the same library handle, file system and clock as the watch pipeline.
  // That shared library is where listed files become work and results come back. Streaming always
  // answers false, so no playback is simulated.
  auto system = job_system_start(
      JobSystemDeps{.library = handle,
                    .fs = fs,
                    .clock = clock,
                    .events = events,
                    .ffprobe = testing::real_ffprobe(),
                    .ffmpeg = testing::real_ffmpeg(),
                    .plan_cache = std::make_shared<ferrun_core::mp4::Mp4PlanCache>(),
                    .cache = cache,
                    .streaming = [] { return false; },
                    .pool = pool.get_executor()},
      settings, rt.executor());

  ferrun_core::sync::ShutdownSignal stop;
  // Short intervals keep the test quick, and polling makes it independent of the file
  // notifications of the platform. No watcher factory is therefore supplied below.
  watch::PipelineConfig config{.folders = {videos},
                               .debounce_quiet = std::chrono::milliseconds(50),
                               .debounce_max_wait = std::chrono::milliseconds(200),
                               .settle_check_interval = std::chrono::milliseconds(50),
                               .watch_mode = ferrun_core::settings::WatchMode::PollingOnly};
  watch::PipelineContext context{.library = ferrun_core::runtime::pipeline_library_over(handle),
                                 .file_system = fs,
                                 .clock = clock,
                                 .memory = std::make_shared<watch::FolderMemory>(),
                                 .statuses = std::make_shared<watch::FolderStatusChannel>(
                                     std::vector<watch::FolderWatchStatus>{}),
                                 .stop = stop,
                                 .pool = pool.get_executor(),
                                 .make_watcher = {},
                                 .rescan = nullptr,
                                 .after_listing = {}};
  // The future lets the test check at the end that the coroutine has really returned.
  auto pipeline =
      asio::co_spawn(rt.io(), watch::watch_pipeline_run(config, context), asio::use_future);
  auto settle =
      asio::co_spawn(rt.io(),
                     watch::settle_check_run(std::chrono::milliseconds(50), context.library, fs,
                                             pool.get_executor(), stop),
                     asio::use_future);

  // Ready items alone are not enough, as a job may still be queued or running. The size check
  // comes first, because the loop over an empty snapshot would find nothing to object to.
  const auto finished = [&] {
    const auto snapshot = library::library_snapshot_current(*handle);
    if (snapshot->items.size() != 3) return false;
    for (const auto& item : snapshot->items) {
      if (!item.thumb_path || item.state != ferrun_core::ItemState::Ready) return false;
    }
    const auto status = system->queue()->status();
    return status.running.empty() && status.queued_total == 0;
  };
  // The result is kept and not asserted at once, so that after a time-out the failures of the
  // single jobs are printed before the general one.
  const bool done = wait_long(finished);
  const auto snapshot = library::library_snapshot_current(*handle);
  // Any recorded failure fails the test, even if the title became ready in the end.
  for (const auto& failure : system->queue()->status().failures) {
    ADD_FAILURE() << failure.file_name << " " << library::pipeline_stage_name(failure.stage) << ": "
                  << failure.error.value_or("");
  }
  EXPECT_TRUE(done) << "items: " << snapshot->items.size();
  for (const auto& item : snapshot->items) {
    SCOPED_TRACE(item.title);
    EXPECT_EQ(item.state, ferrun_core::ItemState::Ready) << item.state_detail.value_or("");
  }

  std::vector<std::string> titles;
  for (const auto& item : snapshot->items) {
    titles.push_back(item.title);
    ASSERT_EQ(item.parts.size(), 1U);
    EXPECT_TRUE(item.duration_sec.has_value()) << item.title;
  }
  // The order in the snapshot is not what is tested here, so the titles are sorted before they are
  // compared.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Garden Walk", "Harbour at Dawn", "Mountain Road"}));
  // One picture per title in the cache, and the transport stream re-wrapped.
  const auto files = testing::files_below(dir / "cache");
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const auto& f) { return f.starts_with("thumbs/"); }),
            3);
  // Exactly one: the two MP4 files must be served as they are, and only the transport stream gets
  // a converted copy.
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const auto& f) { return f.starts_with("remux/"); }),
            1);

  // The pipeline and the settle check are told to stop first, so that they bring no new work, and
  // then the queue is shut down and waited for.
  stop.trigger();
  system->queue()->shutdown();
  EXPECT_TRUE(rt.block_on(system->queue()->wait_stopped()));
  // A bounded wait turns a coroutine that does not end into a failed check instead of a test that
  // hangs on its future.
  EXPECT_EQ(pipeline.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(settle.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace ferrun_jobs::library_flow_test
