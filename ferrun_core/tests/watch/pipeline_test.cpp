// race check: it starts threads.
#include "ferrun_core/watch/pipeline.hpp"

#include <sys/inotify.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/forwarding_file_system.hpp"
#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_core/tests/watch/observation_lines.hpp"
#include "ferrun_core/watch/interval_ticks.hpp"
#include "ferrun_core/watch/settle_check.hpp"

namespace ferrun_core::watch::pipeline_test {
namespace {

using namespace std::chrono_literals;
using ferrun_core::testing::LogCapture;
using ferrun_core::testing::observation_lines;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;
using Lines = std::vector<std::string>;
using Paths = std::vector<std::filesystem::path>;
namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Runs the watch pipeline on real threads against a recording library and compares what it
// delivers, written as text lines, with what is expected. PipelineHarness starts the task and
// awaits its end; observations reach FakeLibrary, which wakes the waiting test thread. A "seen"
// line ends in o0 when the first listing found the file, o1 for a poll or rescan and o2 for a
// watcher event, so a test can tell the route. Tests wait for a delivered line before the next
// file change, since an earlier step could otherwise pick it up. Later tests call the delivery and
// settle checks directly or use real inotify.
constexpr auto kDeadline = 10s;

// A library that records every batch it is given.
class FakeLibrary final : public PipelineLibrary {
 public:
  std::vector<library::FileKey> known_file_keys() override {
    std::lock_guard lock(mutex_);
    return known_;
  }
  // Records the batch before it looks at refuse_, so a refused batch still shows up in batches().
  // The lines are built and stored under one lock, which keeps batches_ in the order of the calls.
  std::expected<void, CoreError> observe_batch(
      std::vector<library::LibraryObservation> observations) override {
    std::lock_guard lock(mutex_);
    batches_.push_back(observation_lines(observations));
    changed_.notify_all();
    if (refuse_) return std::unexpected(CoreError::state("busy"));
    return {};
  }
  std::vector<SettlingRow> settling_rows() override {
    std::lock_guard lock(mutex_);
    return rows_;
  }

  void set_known(std::vector<library::FileKey> keys) {
    std::lock_guard lock(mutex_);
    known_ = std::move(keys);
  }
  void set_rows(std::vector<SettlingRow> rows) {
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);
  }
  void refuse() {
    std::lock_guard lock(mutex_);
    refuse_ = true;
  }
  // Hands out a copy, so a test can walk through it while the pipeline goes on delivering.
  std::vector<Lines> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  // All lines delivered so far, in order.
  Lines lines() const {
    Lines out;
    // batches() takes the lock itself, and one thread must not lock a std::mutex twice, so no lock
    // is held here.
    for (const auto& b : batches()) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  // Waits until some delivered line equals `line`.
  bool wait_for_line(const std::string& line) {
    // The search runs over the batches from the first one on, so a line delivered before this call
    // counts too. The result is false when kDeadline passes without a match.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] {
      for (const auto& b : batches_) {
        if (std::find(b.begin(), b.end(), line) != b.end()) return true;
      }
      return false;
    });
  }
  bool wait_for_batches(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Asks for n or more, because further batches may arrive before the waiting thread wakes.
    return changed_.wait_for(lock, kDeadline, [&] { return batches_.size() >= n; });
  }

 private:
  // Guards the fields below: the pipeline delivers from the runtime's threads while the test
  // thread reads and sets them.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Lines> batches_;
  std::vector<library::FileKey> known_;
  std::vector<SettlingRow> rows_;
  bool refuse_ = false;
};

// One pipeline on a threaded runtime, stopped and awaited when the test ends.
class PipelineHarness {
 public:
  explicit PipelineHarness(std::shared_ptr<const fs::FileSystem> fs) : fs_(std::move(fs)) {}
  // The body runs before any member is destroyed, so the task ends while the objects it uses still
  // exist, also when a failed ASSERT leaves the test early.
  ~PipelineHarness() { stop(); }

  // Keeps the task's result as a future for stop(). Without a make_watcher argument the factory
  // passed on is empty. Call it once per harness: a second call would replace done_, and stop()
  // would then await just the later task.
  void start(PipelineConfig config, FolderWatcherFactory make_watcher = {}) {
    PipelineContext context{library_,
                            fs_,
                            clock_,
                            memory_,
                            statuses_,
                            stop_,
                            pool_.get_executor(),
                            std::move(make_watcher),
                            nullptr,
                            [this] { ++after_listings_; }};
    done_ = asio::co_spawn(runtime_.io(), watch_pipeline_run(std::move(config), context),
                           asio::use_future);
  }
  // True when the task ended with success before the deadline.
  bool stop() {
    // Not valid means never started or already awaited. get() below uses the future up, so the
    // destructor's call after a test's own stop() returns here at once.
    if (!done_.valid()) return true;
    stop_.trigger();
    // The wait has a bound because get() on a hung pipeline would block the test run without a
    // message.
    if (done_.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the pipeline did not stop";
      return false;
    }
    return done_.get().has_value();
  }

  // The stop alone, as a Ctrl+C gives it, from any thread.
  sync::ShutdownSignal stop_signal() const { return stop_; }
  std::vector<FolderWatchStatus> statuses() const { return statuses_->borrow(); }
  FakeLibrary& library() { return *library_; }
  // Waits until the hook after listings has run at least `n` times.
  bool wait_for_after_listings(int n) const {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // The hook only raises an atomic and notifies nobody, so this looks again every millisecond.
    while (after_listings_ < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    return after_listings_ >= n;
  }

 private:
  std::shared_ptr<const fs::FileSystem> fs_;
  std::shared_ptr<FakeLibrary> library_ = std::make_shared<FakeLibrary>();
  std::shared_ptr<const Clock> clock_ = std::make_shared<SystemClock>();
  std::shared_ptr<FolderMemory> memory_ = std::make_shared<FolderMemory>();
  std::shared_ptr<FolderStatusChannel> statuses_ =
      std::make_shared<FolderStatusChannel>(std::vector<FolderWatchStatus>{});
  sync::ShutdownSignal stop_;
  // Members are built in the order of declaration, so the pool has to stand above the runtime that
  // is built from it.
  asio::thread_pool pool_{2};
  ferrun_core::testing::ThreadedRuntime runtime_{pool_, 2};
  std::future<std::expected<void, CoreError>> done_;
  std::atomic<int> after_listings_{0};
};

// Sets both timers to one hour, far beyond the 10 s deadline, so that no poll or full rescan falls
// into a test unasked. What a test sees then comes from the first listing, from a watcher or from
// a timer it has shortened itself.
PipelineConfig quiet_config(Paths folders, settings::WatchMode mode) {
  PipelineConfig config;
  config.folders = std::move(folders);
  config.poll_interval = 1h;
  config.full_rescan_interval = 1h;
  config.watch_mode = mode;
  return config;
}

// A watcher that owns nothing; the test sends its events.
struct ScriptedWatchers {
  // The returned function captures this object, which therefore has to outlive the pipeline's
  // calls to it. Each call opens a new channel, keeps the sending end here and gives the receiving
  // end to the pipeline.
  FolderWatcherFactory factory() {
    return [this](const stdfs::path&) -> std::expected<CreatedWatcher, CoreError> {
      auto [tx, rx] = sync::unbounded_channel<WatchEvent>();
      std::lock_guard lock(mutex);
      senders.push_back(tx);
      ready.notify_all();
      return CreatedWatcher{FolderWatcher{}, std::move(rx)};
    };
  }
  // The pipeline makes its watchers on another thread, so the first sender may not be there yet.
  // If none has come by the deadline, at(0) throws and the test fails.
  WatchEventSender wait_sender() {
    std::unique_lock lock(mutex);
    ready.wait_for(lock, kDeadline, [&] { return !senders.empty(); });
    return senders.at(0);
  }
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<WatchEventSender> senders;
};

TEST(IntervalTicks, FirstTickOnePeriodOnAndMissedTicksInARow) {
  const auto t0 = IntervalTicks::Clock::now();
  IntervalTicks ticks(t0, 30s);
  EXPECT_FALSE(ticks.take(t0));
  EXPECT_FALSE(ticks.take(t0 + 29s));
  // Busy until 95 s: the ticks of 30, 60 and 90 s come one after another, then none.
  EXPECT_TRUE(ticks.take(t0 + 95s));
  EXPECT_TRUE(ticks.take(t0 + 95s));
  EXPECT_TRUE(ticks.take(t0 + 95s));
  EXPECT_FALSE(ticks.take(t0 + 95s));
  // The ticks stay on the grid of t0 plus whole periods: after 90 s comes 120 s, not 95 + 30 = 125
  // s.
  EXPECT_EQ(ticks.next(), t0 + 120s);
  // A period of zero is raised to 1 ms, as a zero step would never move the next tick forward.
  EXPECT_EQ(IntervalTicks(t0, 0s).period(), 1ms);
}

TEST(PipelineStart, ForgetsFilesOutsideTheFoldersAndListsOnce) {
  auto fs = std::make_shared<fs::MemoryFileSystem>();
  fs->add_file("/videos/a.mp4", "a");
  fs->add_dir("/more");
  PipelineHarness h(fs);
  // One key for each outcome: a.mp4 is still on disk, sub/b.mp4 lies under a configured folder but
  // is missing on disk, and /videos2 merely begins with the same letters as /videos.
  h.library().set_known({{"/videos", "a.mp4"}, {"/videos/sub", "b.mp4"}, {"/videos2", "c.mp4"}});
  LogCapture logs;
  h.start(quiet_config({"/videos", "/more"}, settings::WatchMode::PollingOnly));
  ASSERT_TRUE(h.library().wait_for_batches(2));
  // The first batch forgets just /videos2, so folders are compared by whole path parts and not by
  // text prefix. For sub/b.mp4 no "gone" line is sent; it is simply absent from the "listed
  // /videos" line. The empty folder /more still gets its "listed" line.
  EXPECT_EQ(h.library().batches(),
            (std::vector<Lines>{
                {"gone /videos2|c.mp4"},
                {"seen /videos/a.mp4 o0", "listed /videos [/videos|a.mp4]", "listed /more []"}}));
  const auto statuses = h.statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].state, FolderWatchStatus::State(FolderWatchStatus::Listed{}));
  EXPECT_EQ(statuses[0].files, 1u);
  EXPECT_TRUE(h.stop());
  // Polling only: no watcher, no warning.
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.find("no change notifications"), std::string::npos);
}

TEST(PipelineStart, AnUnreachableFolderOrNoFolderAtAll) {
  struct Case {
    const char* name;
    Paths folders;
    Lines first_batch;
  };
  // In the first case /usb does not exist, so even /old|x.mp4, which lies in neither folder, is
  // kept, and /usb gets no "listed" line that would make its files look deleted. With no folders
  // configured, both known keys lie outside and are sent as gone.
  const std::vector<Case> cases = {
      {"one folder away: nothing is forgotten",
       {"/videos", "/usb"},
       {"seen /videos/a.mp4 o0", "listed /videos [/videos|a.mp4]"}},
      {"no folders: everything goes", {}, {"gone /old|x.mp4", "gone /videos|a.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = std::make_shared<fs::MemoryFileSystem>();
    fs->add_file("/videos/a.mp4", "a");
    PipelineHarness h(fs);
    h.library().set_known({{"/old", "x.mp4"}, {"/videos", "a.mp4"}});
    h.start(quiet_config(c.folders, settings::WatchMode::PollingOnly));
    ASSERT_TRUE(h.library().wait_for_batches(1));
    EXPECT_TRUE(h.stop());
    EXPECT_EQ(h.library().batches().at(0), c.first_batch);
  }
}

// Counts the folder checks and listings, and gives the stop at the chosen call.
class StopAtCallFs final : public ferrun_core::test::ForwardingFileSystem {
 public:
  // The base is initialised before the members, so *inner is read before inner is moved from.
  // inner_ then keeps the wrapped file system alive as long as this object.
  StopAtCallFs(std::shared_ptr<const fs::MemoryFileSystem> inner, std::string op, int at)
      : ForwardingFileSystem(*inner), inner_(std::move(inner)), op_(std::move(op)), at_(at) {}
  // Counts first and forwards afterwards, so the call that gives the stop still runs to its end
  // and is part of the expected number.
  fs::IoResult<stdfs::path> canonicalize(const stdfs::path& p) const override {
    count("canonicalize");
    return ForwardingFileSystem::canonicalize(p);
  }
  fs::IoResult<std::vector<fs::DirEntry>> read_dir(const stdfs::path& p) const override {
    count("read_dir");
    return ForwardingFileSystem::read_dir(p);
  }
  // operator[] adds a zero for an operation that was never called, so asking for it gives 0; that
  // is also why calls_ is mutable.
  int calls(const std::string& op) const {
    std::lock_guard lock(mutex_);
    return calls_[op];
  }
  // Has to be set to the harness's signal before the start; a signal left as built here is not the
  // one the pipeline listens to.
  sync::ShutdownSignal stop;

 private:
  void count(const std::string& op) const {
    std::lock_guard lock(mutex_);
    // The increment stands first so that calls of the other operation are counted too. Comparing
    // with == makes the stop come once, at call number at_.
    if (++calls_[op] == at_ && op == op_) stop.trigger();
  }
  std::shared_ptr<const fs::MemoryFileSystem> inner_;
  std::string op_;
  int at_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, int> calls_;
};

// A stop while the pipeline still starts ends it where it is: the state files are written
// only once it has ended, so a start over many folders must not run to its end first.
TEST(PipelineStart, AStopDuringTheStartEndsItThere) {
  constexpr int kFolders = 50;
  struct Case {
    const char* name;
    std::string op;  // where the stop comes: "canonicalize", "read_dir" or "watcher"
    int at;          // with that call
    int canonicalize_calls;
    int read_dir_calls;
    int watchers;
  };
  // The counts show the order of the start. Two checks per folder, 2 * 50 = 100, come before the
  // first watcher; then the 50 watchers are made; then each folder is checked once more just
  // before it is read. A stop at the third read therefore leaves 100 + 3 = 103 checks and 3 reads.
  const std::vector<Case> cases = {
      {"while the folders are checked", "canonicalize", 3, 3, 0, 0},
      {"while the watchers are made", "watcher", 3, 2 * kFolders, 0, 3},
      // Each folder is checked before it is read; the known folders are not reached.
      {"during the first listing", "read_dir", 3, 2 * kFolders + 3, 3, kFolders},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<fs::MemoryFileSystem>();
    Paths folders;
    for (int i = 0; i < kFolders; ++i) {
      folders.push_back(fmt::format("/v{}", i));
      memory->add_file(folders.back() / "a.mp4", "a");
    }
    auto fs = std::make_shared<StopAtCallFs>(memory, c.op, c.at);
    PipelineHarness h(fs);
    // Set before h.start(), because from then on other threads call into this file system.
    fs->stop = h.stop_signal();
    std::atomic<int> made{0};
    auto stop = h.stop_signal();
    h.start(quiet_config(folders, settings::WatchMode::Auto),
            [&, stop, c](const stdfs::path&) -> std::expected<CreatedWatcher, CoreError> {
              // made is raised in the other cases as well, since their expected watcher counts are
              // checked too; only the "watcher" case gives the stop here.
              if (++made == c.at && c.op == "watcher") stop.trigger();
              // tx is dropped on return, so these watchers never report anything.
              auto [tx, rx] = sync::unbounded_channel<WatchEvent>();
              return CreatedWatcher{FolderWatcher{}, std::move(rx)};
            });
    // The pipeline ends on the stop it gave itself.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // h.stop() triggers the same signal. Calling it before the counted call has done so could cut
    // the start short elsewhere and spoil the counts.
    while (!stop.is_triggered() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(stop.is_triggered());
    EXPECT_TRUE(h.stop());
    // Read after the task has ended, so the numbers can no longer change.
    EXPECT_EQ(fs->calls("canonicalize"), c.canonicalize_calls);
    EXPECT_EQ(fs->calls("read_dir"), c.read_dir_calls);
    EXPECT_EQ(made.load(), c.watchers);
    // What a cut-short listing found is not told: it would take the rest for gone.
    EXPECT_TRUE(h.library().batches().empty());
  }
}

TEST(PipelineStart, RefusedFoldersAreNamedInTheLog) {
  auto fs = std::make_shared<fs::MemoryFileSystem>();
  fs->add_file("/videos/a.mp4", "a");
  PipelineHarness h(fs);
  LogCapture logs;
  // The first path is relative and the second holds a NUL. Its length is given as 7 + 1 + 4 = 12
  // because a plain literal would end at the NUL and become "/videos", the third and usable
  // folder.
  h.start(quiet_config({"videos", stdfs::path(std::string("/videos\0/etc", 12)), "/videos"},
                       settings::WatchMode::PollingOnly));
  ASSERT_TRUE(h.library().wait_for_line("listed /videos [/videos|a.mp4]"));
  EXPECT_TRUE(h.stop());
  const auto statuses = h.statuses();
  // Refused folders keep their place in the status list, so the entries match the configured
  // folders by index.
  ASSERT_EQ(statuses.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(
        statuses[i].state,
        FolderWatchStatus::State(FolderWatchStatus::Unreadable{std::string(kFolderPathNotUsable)}));
  }
  // The prefix runs up to "root=", so cutting it off leaves the path at the front of the rest.
  const std::string refused = "warning ferrun_core::watch::pipeline: library folder refused root=";
  Lines named;
  for (const auto& line : logs.lines()) {
    if (line.starts_with(refused)) named.push_back(line.substr(refused.size()));
  }
  ASSERT_EQ(named.size(), 2u);
  EXPECT_TRUE(named[0].starts_with("videos ")) << named[0];
  // The NUL is expected in the log as a backslash and a zero, so the text behind it stays visible.
  EXPECT_NE(named[1].find("/videos\\0/etc"), std::string::npos) << named[1];
  EXPECT_NE(named[1].find(std::string(kFolderPathNotUsable)), std::string::npos) << named[1];
}

TEST(PipelineLoop, EventsSettleAndRescansListEverything) {
  auto fs = std::make_shared<fs::MemoryFileSystem>();
  fs->add_file("/videos/a.mp4", "a");
  PipelineHarness h(fs);
  ScriptedWatchers watchers;
  auto config = quiet_config({"/videos"}, settings::WatchMode::Auto);
  // Well above a loaded machine's scheduling gaps, so that the five events below all fall
  // in one quiet time.
  config.debounce_quiet = 200ms;
  h.start(config, watchers.factory());
  ASSERT_TRUE(h.library().wait_for_line("seen /videos/a.mp4 o0"));
  auto tx = watchers.wait_sender();

  // Added only after the first listing has been delivered; earlier, that listing could have found
  // b.mp4 and sent it with o0.
  fs->add_file("/videos/b.mp4", "b");
  for (int i = 0; i < 5; ++i) tx.send({"/videos", "/videos/b.mp4", FsChangeKind::Changed});
  ASSERT_TRUE(h.library().wait_for_line("seen /videos/b.mp4 o2"));

  // A lost-event report brings a full listing that resends every file.
  tx.send({"/videos", "/videos", FsChangeKind::Rescan});
  // Waits for o1 because a.mp4 was already sent with o0, and that older line would satisfy the
  // wait at once.
  ASSERT_TRUE(h.library().wait_for_line("seen /videos/a.mp4 o1"));
  EXPECT_TRUE(h.stop());
  const auto lines = h.library().lines();
  // The five events gave one line between them. The rescan sends b.mp4 again, but with o1, so it
  // does not raise this count.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "seen /videos/b.mp4 o2"), 1);
  // Once the pipeline is gone, the next event is dropped and its forwarder ends.
  tx.send({"/videos", "/videos/a.mp4", FsChangeKind::Changed});
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  // The forwarder runs on the runtime's threads, so its end of the channel closes some time after
  // the send.
  while (!tx.is_closed() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(tx.is_closed());
}

TEST(PipelineLoop, PollsFindNewFilesAndFailedWatchersWarnOncePerFolder) {
  auto fs = std::make_shared<fs::MemoryFileSystem>();
  fs->add_dir("/a");
  fs->add_dir("/b");
  PipelineHarness h(fs);
  LogCapture logs;
  auto config = quiet_config({"/a", "/b"}, settings::WatchMode::Auto);
  config.poll_interval = 0ms;  // raised to 1 ms
  std::atomic<int> made{0};
  h.start(config, [&](const stdfs::path& folder) -> std::expected<CreatedWatcher, CoreError> {
    ++made;
    // Only /b fails; /a gets a working channel, which shows that the failure of one folder leaves
    // the others alone.
    if (folder == "/b") return std::unexpected(CoreError(CoreError::Watch{{"no watches left"}}));
    auto [tx, rx] = sync::unbounded_channel<WatchEvent>();
    return CreatedWatcher{FolderWatcher{}, std::move(rx)};
  });
  ASSERT_TRUE(h.library().wait_for_line("listed /b []"));
  // The empty listing of /b has been delivered by now, so the file can only be found by a later
  // poll and must arrive with o1.
  fs->add_file("/b/new.mp4", "n");
  ASSERT_TRUE(h.library().wait_for_line("seen /b/new.mp4 o1"));
  // The first listing and at least the poll that found the file.
  EXPECT_TRUE(h.wait_for_after_listings(2));
  EXPECT_TRUE(h.stop());
  // One attempt per folder: polling every millisecond does not try the failed watcher again.
  EXPECT_EQ(made.load(), 2);
  const auto lines = logs.lines();
  // The count is 1 although many polls have passed, so the warning belongs to the attempt to watch
  // and not to the polls.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "warning ferrun_core::watch::pipeline: no change notifications for this "
                       "folder; polling only root=/b error=\"folder watcher error: no watches "
                       "left\""),
            1);
}

TEST(PipelineDeliver, RefusedBatchesAndFailedTasksAreLoggedNotFatal) {
  LogCapture logs;
  auto library = std::make_shared<FakeLibrary>();
  library->refuse();
  asio::thread_pool pool(1);
  ferrun_core::testing::ThreadedRuntime rt(pool, 1);
  // Kept in a variable because the coroutine reaches its captures through the lambda object, which
  // must live until block_on has returned.
  auto body = [&]() -> asio::awaitable<bool> {
    std::vector<library::LibraryObservation> empty;
    // An empty listing is not handed to the library: neither a batch nor a warning for it appears
    // in the checks below.
    co_await pipeline_listing_deliver(std::move(empty), library, pool.get_executor());
    std::vector<library::LibraryObservation> one;
    one.emplace_back(library::LibraryObservation::FileGone{{"/v", "a.mp4"}});
    // This batch reaches the library and is refused. The fake has already stored it by then, so it
    // is expected in batches(), and the refusal ends as a warning in the log.
    co_await pipeline_listing_deliver(std::move(one), library, pool.get_executor());
    // The exception must not leave the coroutine. It is logged, and the caller gets an empty
    // result in place of the int.
    auto failing = []() -> int { throw std::runtime_error("disk on fire"); };
    auto none = co_await pipeline_run_blocking(pool.get_executor(), failing);
    co_return !none.has_value();
  };
  EXPECT_EQ(rt.block_on(body()), true);
  EXPECT_EQ(library->batches(), (std::vector<Lines>{{"gone /v|a.mp4"}}));
  EXPECT_EQ(logs.lines(),
            (Lines{"warning ferrun_core::watch::pipeline: the library did not take a listing "
                   "error=\"state file: busy\"",
                   "error ferrun_core::watch::pipeline: a file-system task of the library failed "
                   "error=\"disk on fire\""}));
}

// ---- The settle check ----

TEST(SettleCheck, ChecksEachRowAsItsStateAllows) {
  fs::MemoryFileSystem fs;
  fs.add_file("/v/ready.mp4", "12345", {.modified_ms = 7, .created_ms = {}});
  fs.add_file("/v/young.mp4", "1", {.modified_ms = 8, .created_ms = {}});
  fs.add_file("/v/locked.mp4", "1", {.modified_ms = 9, .created_ms = {}});
  // The file's data can be read but the file itself cannot be opened for the check, so the row is
  // expected as present and not readable.
  fs.fail("/v/locked.mp4", fs::MemoryFileSystem::Op::CheckRegularFile, IoError::from_errno(EACCES));
  fs.add_dir("/v/now_a_folder.mp4");
  fs.add_file("/usb/away.mp4", "1");
  fs.fail("/usb/away.mp4", fs::MemoryFileSystem::Op::FileMeta, IoError::from_errno(ENOENT));
  // The folder fails along with its file, as when a drive is unplugged. A missing file says
  // nothing about deletion while its folder is missing too.
  fs.fail("/usb", fs::MemoryFileSystem::Op::FileMeta, IoError::from_errno(ENOENT));
  fs.add_file("/v/flaky.mp4", "1");
  // EIO is not ENOENT: the file may well still be there, so the row must not be told as deleted.
  fs.fail("/v/flaky.mp4", fs::MemoryFileSystem::Op::FileMeta, IoError::from_errno(EIO));
  // The last value of a row says whether the readability check may run. It is false for young.mp4,
  // which is therefore expected with readable=0 although nothing fails for it.
  const std::vector<SettlingRow> rows = {
      {"/v", "ready.mp4", "/v/ready.mp4", true},
      {"/v", "young.mp4", "/v/young.mp4", false},
      {"/v", "locked.mp4", "/v/locked.mp4", true},
      {"/v", "now_a_folder.mp4", "/v/now_a_folder.mp4", true},
      {"/v", "deleted.mp4", "/v/deleted.mp4", true},
      {"/usb", "away.mp4", "/usb/away.mp4", true},
      {"/v", "flaky.mp4", "/v/flaky.mp4", true},
  };
  // Seven rows give five lines: away.mp4 and flaky.mp4 are left out because nothing certain is
  // known of them. A folder standing in the file's place counts as an absent file.
  EXPECT_EQ(observation_lines(settling_files_check(fs, rows)),
            (Lines{"checked /v|ready.mp4 present=1 size=5 readable=1",
                   "checked /v|young.mp4 present=1 size=1 readable=0",
                   "checked /v|locked.mp4 present=1 size=1 readable=0",
                   "checked /v|now_a_folder.mp4 present=0 size=0 readable=0",
                   "checked /v|deleted.mp4 present=0 size=0 readable=0"}));
}

TEST(SettleCheck, TicksUntilShutdown) {
  auto fs = std::make_shared<fs::MemoryFileSystem>();
  fs->add_file("/v/a.mp4", "abc");
  auto library = std::make_shared<FakeLibrary>();
  library->set_rows({{"/v", "a.mp4", "/v/a.mp4", true}});
  asio::thread_pool pool(1);
  ferrun_core::testing::ThreadedRuntime rt(pool, 1);
  sync::ShutdownSignal shutdown;
  auto done = asio::co_spawn(
      rt.io(), settle_check_run(1ms, library, fs, pool.get_executor(), shutdown), asio::use_future);
  // A second batch shows that the check repeats and does not end after its first tick.
  ASSERT_TRUE(library->wait_for_batches(2));
  shutdown.trigger();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(library->batches().at(0), (Lines{"checked /v|a.mp4 present=1 size=3 readable=1"}));
}

// ---- Real inotify on a temporary folder ----

class RealPipeline : public ::testing::Test {
 protected:
  // Both folders lie below one temporary folder, so a rename between them is a plain move across
  // the edge of the watched tree.
  void SetUp() override {
    stdfs::create_directories(lib());
    stdfs::create_directories(tmp_ / "outside");
  }
  stdfs::path lib() const { return tmp_ / "lib"; }
  // Builds the line in the form that observation_lines gives, with the origin as its number.
  std::string seen(const stdfs::path& p, int origin) const {
    return "seen " + p.string() + " o" + std::to_string(origin);
  }
  // A file is known by its folder and its name, so the path is split at the last part, with "|"
  // between.
  std::string gone(const stdfs::path& p) const {
    return "gone " + p.parent_path().string() + "|" + p.filename().string();
  }
  // A short quiet time keeps the steps quick; the copy test needs one well above the
  // gaps between its writes.
  void start(std::chrono::milliseconds debounce_quiet = 50ms) {
    auto config = quiet_config({lib()}, settings::WatchMode::Auto);
    config.debounce_quiet = debounce_quiet;
    // No factory is passed, so the pipeline makes its own watchers on the real file system.
    h_.start(config);
    // The start listing comes after the watchers are made.
    ASSERT_TRUE(h_.library().wait_for_batches(1));
  }

  // Declared before h_, so it is destroyed after it: the pipeline has stopped before the temporary
  // folder goes.
  TempDir tmp_;
  PipelineHarness h_{std::make_shared<fs::RealFileSystem>()};
};

TEST_F(RealPipeline, SlowCopySettlesOnce) {
  // The four writes are about 25 ms apart and take some 100 ms together, well inside one quiet
  // time of 400 ms.
  start(400ms);
  const auto file = lib() / "movie.mp4";
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (int chunk = 0; chunk < 4; ++chunk) {
      std::fputs("0123456789", out);
      // Pushes the chunk out of the stdio buffer; otherwise the 40 bytes would reach the file in a
      // single write at fclose.
      std::fflush(out);
      std::this_thread::sleep_for(25ms);
    }
    std::fclose(out);
  }
  ASSERT_TRUE(h_.library().wait_for_line(seen(file, 2)));
  EXPECT_TRUE(h_.stop());
  const auto lines = h_.library().lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), seen(file, 2)), 1);
}

TEST_F(RealPipeline, RenamesNewFoldersAndDeletedFolders) {
  // Made before the start, so a.mp4 belongs to the first listing, and in.mp4 stays unknown until
  // it is moved in.
  write_file(lib() / "a.mp4", "a");
  write_file(tmp_ / "outside" / "in.mp4", "i");
  start();

  stdfs::rename(lib() / "a.mp4", lib() / "b.mp4");
  // The order of these two waits does not matter, as each searches the batches delivered so far.
  ASSERT_TRUE(h_.library().wait_for_line(seen(lib() / "b.mp4", 2)));
  ASSERT_TRUE(h_.library().wait_for_line(gone(lib() / "a.mp4")));

  // Only the leaving side lies in the watched tree, so the move looks like a deletion.
  stdfs::rename(lib() / "b.mp4", tmp_ / "outside" / "b.mp4");
  ASSERT_TRUE(h_.library().wait_for_line(gone(lib() / "b.mp4")));
  stdfs::rename(tmp_ / "outside" / "in.mp4", lib() / "in.mp4");
  ASSERT_TRUE(h_.library().wait_for_line(seen(lib() / "in.mp4", 2)));

  // The season folder is new, and a file may be in it before its watch exists. Both files must
  // still arrive as events (o2), since the timers are an hour away.
  write_file(lib() / "season" / "e1.mkv", "1");
  write_file(lib() / "season" / "e2.mkv", "2");
  ASSERT_TRUE(h_.library().wait_for_line(seen(lib() / "season" / "e1.mkv", 2)));
  ASSERT_TRUE(h_.library().wait_for_line(seen(lib() / "season" / "e2.mkv", 2)));

  // The deletion has to be told file by file, because the library knows files by their keys.
  stdfs::remove_all(lib() / "season");
  ASSERT_TRUE(h_.library().wait_for_line(gone(lib() / "season" / "e1.mkv")));
  ASSERT_TRUE(h_.library().wait_for_line(gone(lib() / "season" / "e2.mkv")));
}

TEST_F(RealPipeline, FolderWhoseWatchesCannotBeAddedIsPolled) {
  LogCapture logs;
  stdfs::create_directories(lib() / "sub");
  auto config = quiet_config({lib()}, settings::WatchMode::Auto);
  // Short enough for a poll to find the file within the deadline, since no event will come.
  config.poll_interval = 50ms;
  h_.start(config, [&](const stdfs::path& folder) {
    WatcherOptions options;
    // The watch limit is machine-wide; a stand-in refuses as the kernel would.
    options.add_watch = [](int fd, const stdfs::path& dir, std::uint32_t mask) {
      if (dir.filename() == "sub") {
        // inotify_add_watch reports a failure as -1 with the reason in errno, and ENOSPC is its
        // answer when the watch limit is reached.
        errno = ENOSPC;
        return -1;
      }
      return ::inotify_add_watch(fd, dir.c_str(), mask);
    };
    return folder_watcher_create(folder, options);
  });
  ASSERT_TRUE(h_.library().wait_for_batches(1));
  // Written after the first listing, so a poll has to find it; the o1 in the awaited line proves
  // that it did.
  write_file(lib() / "sub" / "late.mp4", "l");
  ASSERT_TRUE(h_.library().wait_for_line(seen(lib() / "sub" / "late.mp4", 1)));
  EXPECT_TRUE(h_.stop());
  // One refused subfolder puts the whole library folder on polling, so the warning has the library
  // folder as root and names the subfolder in its error.
  const std::string warning =
      "warning ferrun_core::watch::pipeline: no change notifications for this folder; polling "
      "only root=" +
      lib().string() + " error=\"folder watcher error: cannot watch " + (lib() / "sub").string() +
      ": the system's limit of inotify watches is reached (fs.inotify.max_user_watches)\"";
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);
}

}  // namespace
}  // namespace ferrun_core::watch::pipeline_test
