// The library runtime: the state-file writers (the first change at once, a burst gathered
// into one write per delay, a failing file reported once and retried), the shutdown step
// (what was pending written, "library.json" before "user.json", its outcome and its time
// limit), the "library" settings applier with its rollback, and the pipeline's view of
// the library handle under a real pipeline over a temporary folder.
// race check: it starts threads.
#include "ferrun_core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/library/persist.hpp"
#include "ferrun_core/testing/forwarding_file_system.hpp"
#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/state_fixture.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

// g++ 12 mistakes the coroutine frame's own operator new/delete pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ferrun_core::runtime::runtime_test {
namespace {

using namespace library;

using namespace library::fixture;
using namespace std::chrono_literals;
using Obs = LibraryObservation;
using Outcome = ShutdownWriteOutcome;
using testing::kDeadline;
using testing::LogCapture;
using testing::TempDir;
namespace asio = boost::asio;

// Waits on `cv` until `done` holds; false when the deadline passes.
template <class Done>
bool wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done done) {
  return cv.wait_for(lock, kDeadline, done);
}

// A DelayClock that moves only when the test moves it.
class ManualDelayClock final : public DelayClock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  asio::awaitable<void> wait_until(TimePoint at) override {
    sync::ShutdownSignal due;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (now_ >= at) co_return;
      id = next_id_++;
      waiters_.push_back(Waiter{id, at, due});
      changed_.notify_all();
    }
    // Leaves the list however the wait ends, also when a race drops it.
    struct Leave {
      ManualDelayClock* clock;
      std::uint64_t id;
      ~Leave() { clock->forget(id); }
    } leave{this, id};
    co_await due.wait();
  }

  // Releases every wait that has come due.
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    std::erase_if(waiters_, [&](const Waiter& w) {
      if (w.at > now_) return false;
      w.due.trigger();
      return true;
    });
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }
  bool wait_for_waiting(std::size_t n) {
    std::unique_lock lock(mutex_);
    return wait_on(changed_, lock, [&] { return waiters_.size() == n; });
  }

 private:
  struct Waiter {
    std::uint64_t id;
    TimePoint at;
    sync::ShutdownSignal due;
  };
  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [&](const Waiter& w) { return w.id == id; });
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_{};
  std::uint64_t next_id_ = 0;
  std::vector<Waiter> waiters_;
};

// The real file system, with every state-file write recorded by file name; writes of a
// file can be made to fail, or to wait at a gate until the test opens it.
class RecordingFileSystem final : public ferrun_core::test::ForwardingFileSystem {
 public:
  fs::IoResult<void> write_atomic(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes) const override {
    const std::string name = path.filename().string();
    std::shared_future<void> gate;
    bool fail = false;
    std::shared_ptr<ManualDelayClock> slow_clock;
    std::chrono::milliseconds slow_by{0};
    {
      std::lock_guard lock(mutex_);
      attempts_.push_back(name);
      fail = failing_.contains(name);
      if (gated_ == name) gate = gate_.get_future().share();
      if (slow_ == name) {
        slow_clock = slow_clock_;
        slow_by = slow_by_;
      }
      changed_.notify_all();
    }
    if (gate.valid()) gate.wait();
    if (slow_clock) slow_clock->advance(slow_by);
    auto written = fail ? std::unexpected(IoError::from_errno(EROFS))
                        : ForwardingFileSystem::write_atomic(path, bytes);
    std::lock_guard lock(mutex_);
    ++returned_;
    if (written) written_.push_back(name);
    changed_.notify_all();
    return written;
  }

  // Written as it is made: a held stream waits at its first piece until release_stream(),
  // and each replace of a file whose name is `slow_` takes `slow_by_` of the delay clock.
  fs::IoResult<void> write_atomic_from(const std::filesystem::path& path,
                                       const fs::ByteSource& source) const override {
    const std::string name = path.filename().string();
    std::shared_future<void> gate;
    {
      std::lock_guard lock(mutex_);
      if (stream_held_ == name) gate = stream_gate_.get_future().share();
    }
    bool first = true;
    const auto wrapped = [&](const fs::ByteSink& sink) {
      return source([&](std::span<const std::uint8_t> piece) -> fs::IoResult<void> {
        if (first && gate.valid()) {
          {
            std::lock_guard lock(mutex_);
            stream_entered_ = true;
            changed_.notify_all();
          }
          gate.wait();
        }
        first = false;
        return sink(piece);
      });
    };
    return FileSystem::write_atomic_from(path, wrapped);
  }
  void hold_stream(const std::string& name) {
    std::lock_guard lock(mutex_);
    stream_held_ = name;
  }
  bool wait_for_stream_held() {
    std::unique_lock lock(mutex_);
    return wait_on(changed_, lock, [&] { return stream_entered_; });
  }
  void release_stream() {
    std::lock_guard lock(mutex_);
    stream_held_.clear();
    if (!stream_released_) stream_gate_.set_value();
    stream_released_ = true;
  }
  void slow_replaces(const std::string& name, std::shared_ptr<ManualDelayClock> clock,
                     std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    slow_ = name;
    slow_clock_ = std::move(clock);
    slow_by_ = by;
  }

  void fail_writes(const std::string& name, bool fail) {
    std::lock_guard lock(mutex_);
    if (fail) {
      failing_.insert(name);
    } else {
      failing_.erase(name);
    }
  }
  // The next write of `name` waits until open_gate().
  void hold_next_write(const std::string& name) {
    std::lock_guard lock(mutex_);
    gated_ = name;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gated_.clear();
    if (!gate_open_) gate_.set_value();
    gate_open_ = true;
  }

  std::vector<std::string> attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::size_t attempts_of(const std::string& name) const {
    const auto all = attempts();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
  }
  bool wait_for_attempts(const std::string& name, std::size_t n) {
    std::unique_lock lock(mutex_);
    return wait_on(changed_, lock, [&] {
      return static_cast<std::size_t>(std::count(attempts_.begin(), attempts_.end(), name)) >= n;
    });
  }
  // Waits until `n` writes of `name` have gone through.
  bool wait_for_written(const std::string& name, std::size_t n) {
    std::unique_lock lock(mutex_);
    return wait_on(changed_, lock, [&] {
      return static_cast<std::size_t>(std::count(written_.begin(), written_.end(), name)) >= n;
    });
  }
  bool wait_for_returned(std::size_t n) {
    std::unique_lock lock(mutex_);
    return wait_on(changed_, lock, [&] { return returned_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> attempts_;
  mutable std::vector<std::string> written_;
  mutable std::size_t returned_ = 0;
  std::set<std::string> failing_;
  std::string gated_;
  mutable std::promise<void> gate_;
  bool gate_open_ = false;
  std::string stream_held_;
  mutable bool stream_entered_ = false;
  mutable std::promise<void> stream_gate_;
  bool stream_released_ = false;
  std::string slow_;
  std::shared_ptr<ManualDelayClock> slow_clock_;
  std::chrono::milliseconds slow_by_{0};
};

class RecordingSink final : public EventSink {
 public:
  void emit(LibraryEvent event) override {
    std::lock_guard lock(mutex_);
    if (const auto* notice = std::get_if<LibraryEvent::Warning>(&event.value)) {
      notices_.push_back(notice->text);
    }
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
};

// Waits until `done(value)` holds for the runtime status.
template <class Done>
bool wait_for_status(LibraryRuntime& runtime, Done done) {
  auto changes = runtime.status_subscribe();
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!done(changes.borrow_and_update())) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<std::filesystem::path> folder_paths(const LibraryRuntimeStatus& status) {
  std::vector<std::filesystem::path> out;
  for (const auto& folder : status.folders) out.push_back(folder.path);
  return out;
}

// One runtime with hand-driven clocks and a recording file system and event sink. With
// `seed`, the library knows one ready file in a library folder of its own, loaded just as
// the pipeline lists it (so that user data has an item, and the listing changes nothing).
class RuntimeRig {
 public:
  struct Options {
    LibraryStatus status{};  // the versions the library starts with
    settings::Settings settings{};
    bool seed = true;
  };

  RuntimeRig() : RuntimeRig(Options{}) {}
  explicit RuntimeRig(Options options) : settings_(std::move(options.settings)) {
    PersistedState persisted;
    if (options.seed) {
      const auto folder = tmp_ / "videos";
      testing::write_file(folder / "a.mkv", "abc");
      const auto meta = fs::RealFileSystem{}.file_meta(folder / "a.mkv");
      EXPECT_TRUE(meta);
      PersistedFile file;
      file.key = {folder.string(), "a.mkv"};
      file.path = folder / "a.mkv";
      file.size = meta->size;
      file.mtime_ms = meta->modified_ms;
      file.birth_ms = meta->created_ms;
      file.state = FileState::Ready;
      persisted.files.push_back(file);
      settings_.folders.push_back({folder, true});
    }
    auto failing = sidecars_fail_;
    auto entered = sidecars_entered_;
    auto gate = sidecars_gate_.get_future().share();
    FolderNames names = [failing, entered, gate](const std::filesystem::path&) {
      if (failing->load()) {
        entered->trigger();
        gate.wait();
        throw std::runtime_error("listing the subtitles failed");
      }
      return std::vector<std::string>{};
    };
    auto state = library_state_from_persisted(test_policy_for(settings_), persisted, {},
                                              clock_->now_unix_ms(), 0, names);
    EXPECT_TRUE(state);
    state->status = options.status;
    if (options.seed) item_ = state->snapshot->items.at(0).id;
    handle_ = library_handle_new(std::move(*state), clock_, events_, names);
    runtime_ = library_runtime_start({
        .paths = {tmp_ / "data" / "library.json", tmp_ / "data" / "user.json"},
        .handle = handle_,
        .file_system = fs_,
        .clock = clock_,
        .settings = settings_,
        .runtime = rt_.executor(),
        .pool = pool_.get_executor(),
        .delays = {5s, 1s},
        .delay_clock = delays_,
        .after_library_write = [count = after_library_writes_] { ++*count; },
    });
    if (options.seed) {
      // Once its folder is listed, the pipeline has dropped what lay outside the folders
      // and leaves the changes the tests make alone.
      EXPECT_TRUE(wait_for_status(*runtime_, [](const LibraryRuntimeStatus& s) {
        return s.folders.size() == 1 &&
               std::holds_alternative<watch::FolderWatchStatus::Listed>(s.folders[0].state);
      }));
    }
  }
  ~RuntimeRig() {
    // Nothing may stay blocked on the pool, or its join would never end.
    fs_->open_gate();
    fs_->release_stream();
    release_sidecars();
    shutdown(5s);
  }

  static LibraryPolicy test_policy_for(const settings::Settings& settings) {
    return library_policy_from_settings(settings, "/cache");
  }

  // The limit runs on the delay clock, which only the test moves.
  Outcome shutdown(std::chrono::milliseconds limit) {
    return rt_.block_on(library_write_state_at_shutdown(runtime_, limit)).value_or(Outcome::Failed);
  }
  std::future<Outcome> shutdown_async(std::chrono::milliseconds limit) {
    return asio::co_spawn(rt_.io(), library_write_state_at_shutdown(runtime_, limit),
                          asio::use_future);
  }
  std::future<std::expected<void, CoreError>> apply_async(settings::Settings old,
                                                          settings::Settings next) {
    auto old_snapshot = std::make_shared<const settings::Settings>(std::move(old));
    auto next_snapshot = std::make_shared<const settings::Settings>(std::move(next));
    return asio::co_spawn(rt_.io(), runtime_->apply(old_snapshot, next_snapshot), asio::use_future);
  }
  std::expected<void, CoreError> apply(settings::Settings old, settings::Settings next) {
    auto applied = apply_async(std::move(old), std::move(next));
    if (applied.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the apply did not finish";
      return std::unexpected(CoreError::state("the apply did not finish"));
    }
    return applied.get();
  }

  // A new file: what "library.json" holds changes.
  void change_library(int n) {
    // Outside every library folder: the pipeline never lists it.
    FileRecord record{.created_ms = std::nullopt,
                      .dir = "/elsewhere",
                      .name = fmt::format("new {}.mkv", n),
                      .path = fmt::format("/elsewhere/new {}.mkv", n),
                      .size = 4,
                      .mtime_ms = 6,
                      .hidden = false,
                      .origin = ListingOrigin::KnownFolder};
    ASSERT_TRUE(library_observe(*handle_, Obs::FileSeen{std::move(record)}));
  }
  // `count` new files in one observation, named after `first` on.
  void change_library_many(int first, int count) {
    std::vector<LibraryObservation> batch;
    for (int n = first; n < first + count; ++n) {
      batch.push_back(Obs::FileSeen{FileRecord{.created_ms = std::nullopt,
                                               .dir = "/elsewhere",
                                               .name = fmt::format("new {}.mkv", n),
                                               .path = fmt::format("/elsewhere/new {}.mkv", n),
                                               .size = 4,
                                               .mtime_ms = 6,
                                               .hidden = false,
                                               .origin = ListingOrigin::KnownFolder}});
    }
    ASSERT_TRUE(library_observe_batch(*handle_, std::move(batch)));
  }
  // A new title override: what "user.json" holds changes.
  void change_user(int n) {
    ASSERT_TRUE(
        library_observe(*handle_, Obs::OverridesSet{item_, {.title = fmt::format("T{}", n)}}));
  }

  std::filesystem::path path(StateFileKind kind) const {
    return tmp_ / "data" / std::string(state_file_name(kind));
  }
  PersistedState library_file() const {
    auto loaded = persisted_state_load(fs::RealFileSystem{}, path(StateFileKind::Library));
    EXPECT_TRUE(loaded);
    return loaded.value_or(PersistedState{});
  }
  UserState user_file() const {
    auto loaded = user_state_load(fs::RealFileSystem{}, path(StateFileKind::User));
    EXPECT_TRUE(loaded);
    return loaded.value_or(UserState{});
  }
  std::optional<std::string> title_in_user_file() const {
    const UserState user = user_file();
    const auto it = user.overrides.find(item_);
    if (it == user.overrides.end()) return std::nullopt;
    return it->second.title;
  }

  const TempDir& tmp() const { return tmp_; }
  RecordingFileSystem& fs() { return *fs_; }
  ManualDelayClock& delays() { return *delays_; }
  const std::shared_ptr<ManualDelayClock>& shared_delays() const { return delays_; }
  RecordingSink& events() { return *events_; }
  LibraryHandle& handle() { return *handle_; }
  const std::shared_ptr<LibraryHandle>& shared_handle() { return handle_; }
  LibraryRuntime& runtime() { return *runtime_; }
  const settings::Settings& settings() const { return settings_; }
  testing::ManualClock& clock() { return *clock_; }
  // Waits until the step after a write of "library.json" has run `n` times in all.
  bool wait_for_after_library_writes(int n) const {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (after_library_writes_->load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  int after_library_writes() const { return after_library_writes_->load(); }
  // From now on listing subtitles fails; the first listing waits until release_sidecars().
  void fail_sidecars(bool fail) { sidecars_fail_->store(fail); }
  void release_sidecars() {
    if (!sidecars_released_) sidecars_gate_.set_value();
    sidecars_released_ = true;
  }
  const sync::ShutdownSignal& sidecars_entered() const { return *sidecars_entered_; }

 private:
  asio::thread_pool pool_{2};
  testing::ThreadedRuntime rt_{pool_, 2};
  TempDir tmp_;
  settings::Settings settings_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingFileSystem> fs_ = std::make_shared<RecordingFileSystem>();
  std::shared_ptr<ManualDelayClock> delays_ = std::make_shared<ManualDelayClock>();
  std::shared_ptr<std::atomic<int>> after_library_writes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> sidecars_fail_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<sync::ShutdownSignal> sidecars_entered_ =
      std::make_shared<sync::ShutdownSignal>();
  std::promise<void> sidecars_gate_;
  bool sidecars_released_ = false;
  ItemId item_ = iid('a');
  std::shared_ptr<LibraryHandle> handle_;
  std::shared_ptr<LibraryRuntime> runtime_;
};

constexpr const char* kLibraryJson = "library.json";
constexpr const char* kUserJson = "user.json";

TEST(LibraryRuntime, WritesNothingUntilTheLibraryChanges) {
  // Versions that are not 0: the runtime must take them as written, not compare with 0.
  RuntimeRig rig({.status = LibraryStatus{3, 4}});
  EXPECT_EQ(rig.shutdown(1s), Outcome::Done);
  EXPECT_EQ(rig.fs().attempts(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(rig.path(StateFileKind::Library)));
}

TEST(StateFileWriters, WriteTheFirstChangeAtOnceAndGatherABurstIntoOneWritePerDelay) {
  struct Case {
    StateFileKind kind;
    std::chrono::milliseconds delay;
  };
  for (const Case& c : {Case{StateFileKind::Library, 5s}, Case{StateFileKind::User, 1s}}) {
    const std::string name(state_file_name(c.kind));
    SCOPED_TRACE(name);
    RuntimeRig rig;
    const auto change = [&](int n) {
      if (c.kind == StateFileKind::Library) {
        rig.change_library(n);
      } else {
        rig.change_user(n);
      }
    };

    // The clock of the delays stands still: a writer that waited first would never write.
    change(1);
    ASSERT_TRUE(rig.fs().wait_for_attempts(name, 1));

    change(2);
    ASSERT_TRUE(rig.delays().wait_for_waiting(1)) << "the writer waits out its delay";
    change(3);
    change(4);
    rig.delays().advance(c.delay - 1ms);
    EXPECT_EQ(rig.delays().waiting(), 1u) << "changes during the delay do not restart it";
    EXPECT_EQ(rig.fs().attempts_of(name), 1u);

    rig.delays().advance(1ms);
    ASSERT_TRUE(rig.fs().wait_for_written(name, 2));
    if (c.kind == StateFileKind::Library) {
      EXPECT_EQ(rig.library_file().files.size(), 5u) << "the one write holds the whole burst";
    } else {
      EXPECT_EQ(rig.title_in_user_file(), "T4");
    }

    EXPECT_EQ(rig.shutdown(1s), Outcome::Done);
    EXPECT_EQ(rig.fs().attempts(), (std::vector<std::string>{name, name}))
        << "nothing was left to write, and the other file never changed";
  }
}

// The backend gives memory back after each write of the library's file, failed ones too;
// the user's file is small and passes no such step.
TEST(StateFileWriters, EachLibraryFileWriteIsFollowedByTheStepAfterIt) {
  RuntimeRig rig;
  rig.change_user(1);
  ASSERT_TRUE(rig.fs().wait_for_written(kUserJson, 1));
  rig.change_library(1);
  ASSERT_TRUE(rig.wait_for_after_library_writes(1));
  ASSERT_TRUE(rig.fs().wait_for_written(kLibraryJson, 1)) << "the step follows the write";

  rig.fs().fail_writes(kLibraryJson, true);
  rig.change_library(2);
  ASSERT_TRUE(rig.delays().wait_for_waiting(1));
  rig.delays().advance(5s);
  ASSERT_TRUE(rig.fs().wait_for_attempts(kLibraryJson, 2));
  EXPECT_TRUE(rig.wait_for_after_library_writes(2));
  rig.fs().fail_writes(kLibraryJson, false);
  EXPECT_EQ(rig.shutdown(1s), Outcome::Done);
  EXPECT_EQ(rig.after_library_writes(), 3) << "and the shutdown's write";
}

TEST(StateFileWriters, AFailingFileIsReportedOnceAndTriedAgainEachDelay) {
  RuntimeRig rig;
  LogCapture logs;
  const std::string library_error =
      "library.json could not be written: i/o error: Read-only file system (os error 30)";
  const std::string user_error =
      "user.json could not be written: i/o error: Read-only file system (os error 30)";
  const std::string tail =
      ". Until it can be saved again, what the app learned since the last save is lost if it "
      "stops.";
  rig.fs().fail_writes(kLibraryJson, true);
  rig.fs().fail_writes(kUserJson, true);
  rig.change_user(1);
  ASSERT_TRUE(rig.fs().wait_for_attempts(kUserJson, 1));
  ASSERT_TRUE(wait_for_status(
      rig.runtime(), [&](const LibraryRuntimeStatus& s) { return s.save_error == user_error; }));
  rig.change_library(1);
  ASSERT_TRUE(wait_for_status(rig.runtime(), [&](const LibraryRuntimeStatus& s) {
    return s.save_error == library_error;
  })) << "the library file's failure is the one shown";

  // Both try again one delay after their failure, silently while the text stays the same.
  ASSERT_TRUE(rig.delays().wait_for_waiting(2));
  rig.delays().advance(5s);
  ASSERT_TRUE(rig.fs().wait_for_attempts(kLibraryJson, 2));
  ASSERT_TRUE(rig.fs().wait_for_attempts(kUserJson, 2));
  ASSERT_TRUE(rig.delays().wait_for_waiting(2));
  EXPECT_EQ(rig.events().notices(),
            (std::vector<std::string>{user_error + tail, library_error + tail}));
  std::vector<std::string> warned;
  for (const auto& line : logs.lines()) {
    if (line.starts_with("warning ferrun_core::library::runtime")) warned.push_back(line);
  }
  EXPECT_EQ(warned,
            (std::vector<std::string>{"warning ferrun_core::library::runtime: " + user_error,
                                      "warning ferrun_core::library::runtime: " + library_error}));

  rig.fs().fail_writes(kLibraryJson, false);
  rig.delays().advance(5s);
  ASSERT_TRUE(rig.fs().wait_for_written(kLibraryJson, 1));
  ASSERT_TRUE(wait_for_status(rig.runtime(), [&](const LibraryRuntimeStatus& s) {
    return s.save_error == user_error;
  })) << "once library.json is saved, the user.json failure shows";
  EXPECT_EQ(rig.library_file().files.size(), 2u);
  // The same step failed user.json a third time; its next delay must have begun before the
  // clock moves, or the move passes it by.
  ASSERT_TRUE(rig.fs().wait_for_attempts(kUserJson, 3));
  ASSERT_TRUE(rig.delays().wait_for_waiting(1));
  rig.fs().fail_writes(kUserJson, false);
  rig.delays().advance(5s);
  ASSERT_TRUE(rig.fs().wait_for_written(kUserJson, 1));
  ASSERT_TRUE(wait_for_status(
      rig.runtime(), [](const LibraryRuntimeStatus& s) { return !s.save_error.has_value(); }));
  EXPECT_EQ(rig.title_in_user_file(), "T1");
  EXPECT_EQ(rig.events().notices().size(), 2u);
}

// Each writer has written once and waits out its delay with a newer change pending.
void leave_both_writers_waiting(RuntimeRig& rig) {
  rig.change_library(1);
  rig.change_user(1);
  ASSERT_TRUE(rig.fs().wait_for_attempts(kLibraryJson, 1));
  ASSERT_TRUE(rig.fs().wait_for_attempts(kUserJson, 1));
  rig.change_library(2);
  rig.change_user(2);
  ASSERT_TRUE(rig.delays().wait_for_waiting(2));
}

TEST(LibraryShutdown, WritesWhatWasPendingLibraryFirstAndReportsTheOutcome) {
  struct Case {
    const char* name;
    bool library_fails;
    Outcome outcome;
  };
  for (const Case& c : {Case{"both written", false, Outcome::Done},
                        Case{"library.json fails", true, Outcome::Failed}}) {
    SCOPED_TRACE(c.name);
    RuntimeRig rig;
    leave_both_writers_waiting(rig);
    if (c.library_fails) rig.fs().fail_writes(kLibraryJson, true);

    EXPECT_EQ(rig.shutdown(1s), c.outcome);
    EXPECT_EQ(rig.delays().waiting(), 0u) << "the writers ended without writing";
    const auto attempts = rig.fs().attempts();
    ASSERT_EQ(attempts.size(), 4u);
    EXPECT_EQ(std::vector(attempts.begin() + 2, attempts.end()),
              (std::vector<std::string>{kLibraryJson, kUserJson}));
    EXPECT_EQ(rig.title_in_user_file(), "T2")
        << "user.json is written whatever became of library.json";
    EXPECT_EQ(rig.library_file().files.size(), c.library_fails ? 2u : 3u);
    EXPECT_EQ(rig.runtime().status().save_error.has_value(), c.library_fails);
  }
}

TEST(LibraryShutdown, ASecondShutdownAndALaterRestartFindTheLibraryClosed) {
  RuntimeRig rig;
  leave_both_writers_waiting(rig);
  EXPECT_EQ(rig.shutdown(1s), Outcome::Done);
  const auto attempts = rig.fs().attempts().size();
  rig.change_library(3);
  EXPECT_EQ(rig.shutdown(1s), Outcome::Done);
  EXPECT_EQ(rig.fs().attempts().size(), attempts) << "a second shutdown writes nothing";

  settings::Settings next = settings::clone_settings(rig.settings());
  next.library.poll_interval_seconds += 1;  // the watcher would restart
  auto applied = rig.apply(rig.settings(), next);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "library: the library has been shut down");
}

TEST(LibraryShutdown, AWriteThatOverstaysTheLimitIsAbandonedUnrecorded) {
  RuntimeRig rig;
  leave_both_writers_waiting(rig);
  rig.fs().fail_writes(kLibraryJson, true);
  rig.fs().hold_next_write(kLibraryJson);

  auto outcome = rig.shutdown_async(1s);
  ASSERT_TRUE(rig.fs().wait_for_attempts(kLibraryJson, 2)) << "the library.json write begins";
  ASSERT_TRUE(rig.delays().wait_for_waiting(1)) << "the shutdown waits on its limit";
  rig.delays().advance(1s);
  ASSERT_EQ(outcome.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(outcome.get(), Outcome::TimedOut);
  EXPECT_EQ(rig.fs().attempts_of(kUserJson), 1u) << "what had not begun does not happen";

  rig.fs().open_gate();
  ASSERT_TRUE(rig.fs().wait_for_returned(3));
  // The abandoned write failed, but nobody is left to hear of it.
  rig.shutdown(1s);
  EXPECT_EQ(rig.runtime().status().save_error, std::nullopt);
  EXPECT_TRUE(rig.events().notices().empty());
  EXPECT_EQ(rig.fs().attempts_of(kUserJson), 1u);
}

TEST(LibraryShutdown, AWriterBusyAtTheStopGivesWayToTheFinalWrite) {
  struct Case {
    const char* name;
    bool changed_during_write;
  };
  constexpr int kMany = 1'000;  // more than one piece of the stream
  for (const Case& c : {Case{"the library changed while it was written", true},
                        Case{"nothing changed while it was written", false}}) {
    SCOPED_TRACE(c.name);
    RuntimeRig rig;
    // A slow disk: two replaces of library.json would not fit in the limit.
    rig.fs().slow_replaces(kLibraryJson, rig.shared_delays(), 600ms);
    rig.fs().hold_stream(kLibraryJson);
    rig.change_library_many(1, kMany);
    ASSERT_TRUE(rig.fs().wait_for_stream_held()) << "the writer is writing library.json";
    if (c.changed_during_write) rig.change_library(kMany + 1);

    auto outcome = rig.shutdown_async(1s);
    rig.fs().release_stream();
    ASSERT_EQ(outcome.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(outcome.get(), Outcome::Done);
    EXPECT_EQ(rig.fs().attempts_of(kLibraryJson), 1u)
        << "the busy write did not replace the file the final write replaces";
    EXPECT_EQ(rig.library_file().files.size(), 1u + kMany + (c.changed_during_write ? 1u : 0u));
    EXPECT_EQ(rig.runtime().status().save_error, std::nullopt);
    EXPECT_TRUE(rig.events().notices().empty()) << "giving way is no failure";
  }
}

// ---- the settings applier and the pipeline over the handle -------------------------------

settings::Settings with_folders(std::vector<std::filesystem::path> folders) {
  settings::Settings s;
  for (auto& folder : folders) s.folders.push_back({std::move(folder), true});
  return s;
}

bool wait_for_known(LibraryHandle& handle, const FileKey& key) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const auto keys = library_known_file_keys(handle);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

TEST(PipelineLibraryOver, ARealPipelineFillsTheLibraryAndTheWriterSavesIt) {
  TempDir videos;
  testing::write_file(videos / "a.mp4", "abc");
  testing::write_file(videos / "sub" / "b.mkv", "defg");
  testing::write_file(videos / "notes.txt", "not a video");
  settings::Settings settings = with_folders({videos.path()});
  settings.folders.push_back({"/nowhere/disabled", false});
  RuntimeRig rig({.settings = std::move(settings), .seed = false});

  const std::string root = videos.path().string();
  const FileKey a{root, "a.mp4"};
  const FileKey b{root + "/sub", "b.mkv"};
  ASSERT_TRUE(wait_for_known(rig.handle(), a));
  ASSERT_TRUE(wait_for_known(rig.handle(), b));
  EXPECT_EQ(library_known_file_keys(rig.handle()), (std::vector<FileKey>{a, b}));

  // New files settle first; the settle check reads the library through the same view, which
  // gives it only the files that are due: none yet.
  const auto view = pipeline_library_over(rig.shared_handle());
  EXPECT_EQ(view->known_file_keys(), library_known_file_keys(rig.handle()));
  EXPECT_TRUE(view->settling_rows().empty());
  const auto rows = library_settling_rows(rig.handle());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (SettlingRow{root, "a.mp4", videos / "a.mp4", false}));
  EXPECT_EQ(rows[1].path, videos / "sub" / "b.mkv");

  ASSERT_TRUE(wait_for_status(rig.runtime(), [&](const LibraryRuntimeStatus& s) {
    return s.folders.size() == 1 && s.folders[0].files == 2 &&
           std::holds_alternative<watch::FolderWatchStatus::Listed>(s.folders[0].state);
  })) << "the pipeline's folder status reaches the runtime status";

  ASSERT_TRUE(rig.fs().wait_for_attempts(kLibraryJson, 1));
  EXPECT_EQ(rig.shutdown(1s), Outcome::Done);
  std::vector<FileKey> saved;
  for (const auto& file : rig.library_file().files) saved.push_back(file.key);
  EXPECT_EQ(saved, library_known_file_keys(rig.handle()));
}

// Polling only, on intervals far beyond the test: only the rescan can find the new file.
TEST(LibraryRuntimeRescan, ListsTheFoldersAgainAtOnce) {
  TempDir videos;
  testing::write_file(videos / "a.mp4", "abc");
  settings::Settings settings = with_folders({videos.path()});
  settings.library.watch_mode = settings::WatchMode::PollingOnly;
  settings.library.poll_interval_seconds = 3600;
  settings.library.full_rescan_minutes = 10080;
  RuntimeRig rig({.settings = std::move(settings), .seed = false});
  const std::string root = videos.path().string();
  ASSERT_TRUE(wait_for_known(rig.handle(), FileKey{root, "a.mp4"}));

  testing::write_file(videos / "b.mp4", "defg");
  library_runtime_rescan(rig.runtime());
  ASSERT_TRUE(wait_for_known(rig.handle(), FileKey{root, "b.mp4"}));

  // Once more, so the flag the first wake cleared is seen set again.
  testing::write_file(videos / "c.mp4", "hijkl");
  library_runtime_rescan(rig.runtime());
  EXPECT_TRUE(wait_for_known(rig.handle(), FileKey{root, "c.mp4"}));
  EXPECT_EQ(rig.shutdown(1s), Outcome::Done);
}

TEST(LibrarySettingsApply, RestartsTheWatcherHandsOverThePolicyAndRollsBack) {
  TempDir one;
  TempDir two;
  testing::write_file(one / "a.mp4", "abc");
  testing::write_file(two / "b.mp4", "abc");
  const settings::Settings first = with_folders({one.path()});
  RuntimeRig rig({.settings = first, .seed = false});
  ASSERT_TRUE(wait_for_known(rig.handle(), FileKey{one.path().string(), "a.mp4"}));
  const LibraryPolicy policy = library_policy_current(rig.handle());

  // Nothing the library cares about.
  settings::Settings unrelated = settings::clone_settings(first);
  unrelated.network.port += 1;
  const LibraryStatus before = library_status_subscribe(rig.handle()).borrow();
  ASSERT_TRUE(rig.apply(first, unrelated));
  EXPECT_EQ(library_status_subscribe(rig.handle()).borrow(), before);

  // Another folder, the same policy: the new pipeline lists it.
  const settings::Settings second = with_folders({one.path(), two.path()});
  ASSERT_TRUE(rig.apply(first, second));
  ASSERT_TRUE(wait_for_known(rig.handle(), FileKey{two.path().string(), "b.mp4"}));
  ASSERT_TRUE(wait_for_status(rig.runtime(), [&](const LibraryRuntimeStatus& s) {
    return folder_paths(s) == std::vector{one.path(), two.path()};
  }));
  EXPECT_EQ(library_policy_current(rig.handle()), policy);

  // A new policy alone reaches the library.
  settings::Settings slower = settings::clone_settings(second);
  slower.library.settle_seconds = 99;
  ASSERT_TRUE(rig.apply(second, slower));
  EXPECT_EQ(library_policy_current(rig.handle()).settle_ms, 99'000u);

  // Folders and policy both change and the policy fails: the watcher goes back to the old
  // folders. The failure holds the library until the test has seen the new watcher.
  settings::Settings failing = with_folders({one.path()});
  failing.library.settle_seconds = 99;
  failing.library.strip_site_prefix = !slower.library.strip_site_prefix;
  rig.fail_sidecars(true);
  auto pending = rig.apply_async(slower, failing);
  ASSERT_TRUE(wait_for_status(rig.runtime(), [&](const LibraryRuntimeStatus& s) {
    return folder_paths(s) == std::vector{one.path()};
  })) << "the watcher on the new folders starts first";
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!rig.sidecars_entered().is_triggered() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  rig.release_sidecars();
  ASSERT_EQ(pending.wait_for(kDeadline), std::future_status::ready);
  auto applied = pending.get();
  rig.fail_sidecars(false);
  ASSERT_FALSE(applied);
  const auto* error = applied.error().get_if<CoreError::SettingsApply>();
  ASSERT_NE(error, nullptr) << applied.error().debug();
  EXPECT_EQ(std::string(error->target), "library");
  EXPECT_EQ(error->reason, "listing the subtitles failed");
  ASSERT_TRUE(wait_for_status(rig.runtime(), [&](const LibraryRuntimeStatus& s) {
    return folder_paths(s) == std::vector{one.path(), two.path()};
  })) << "the watcher runs on the old folders again";
}

}  // namespace
}  // namespace ferrun_core::runtime::runtime_test

#pragma GCC diagnostic pop
