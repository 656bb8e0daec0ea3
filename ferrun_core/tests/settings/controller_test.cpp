// race check: it starts threads.
#include "ferrun_core/settings/controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ferrun_core/settings/validate.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_core::settings::controller_test {
namespace {

using testing::ThreadedRuntime;

using Snapshot = SettingsSnapshot;

// Settings that differ from the defaults only in the port. The port doubles as a version number in
// the journal, so 1->2 reads as the step from the first settings to the second.
Settings with_port(int port) {
  Settings s;
  s.network.port = static_cast<std::uint16_t>(port);
  return s;
}

// What happened, in order, across appliers and the store.
struct Journal {
  // Appliers write from runtime threads and the store from a pool thread while the test thread
  // reads, so lines is only touched under this lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Empties the journal as it returns it, so a second take() in the same test sees only what
  // happened since the first.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

// An applier that records each call and can be told to fail or to wait. The controller uses the
// same apply() for going forward and for undoing, with the two snapshots swapped, so the fake
// tells them apart by the direction of the port.
class FakeApplier final : public SettingsSubsystem {
 public:
  FakeApplier(const char* name, std::shared_ptr<Journal> journal)
      : name_(name), journal_(std::move(journal)) {}
  const char* name() const override { return name_; }
  asio::awaitable<std::expected<void, CoreError>> apply(Snapshot old, Snapshot next) override {
    // Recorded before the gate and before any failure, so a held or failing call still leaves its
    // line. The tests rely on that to see that an applier was reached.
    journal_->add(fmt::format("{} {}->{}", name_, old->network.port, next->network.port));
    // The gate has already been moved out when the wait begins, so gate_mutex_ is not held while
    // the coroutine is suspended.
    if (auto held = take_gate()) co_await held->wait();
    // 2->1 counts as an undo, while 1->2 and also 1->1 count as an apply. A test that lowered the
    // port on purpose would get fail_undo instead of fail_apply.
    const bool undo = next->network.port < old->network.port;  // the tests only ever raise the port
    // The error is copied out of the optional, so a configured failure stays in force for later
    // calls until the test resets it.
    if (undo ? fail_undo : fail_apply) co_return std::unexpected(*(undo ? fail_undo : fail_apply));
    co_return std::expected<void, CoreError>{};
  }

  // The next apply waits for the signal; the ones after it do not.
  void gate_next_apply(sync::ShutdownSignal signal) {
    std::lock_guard lock(gate_mutex_);
    gate_ = std::move(signal);
  }

  // Returned when the port rises or stays the same. Set it while no apply is running, since no
  // lock guards it.
  std::optional<CoreError> fail_apply;
  // Returned when the port falls, which lets an applier succeed going forward and then fail during
  // the rollback.
  std::optional<CoreError> fail_undo;

 private:
  // Taken under the lock: the test thread sets it while the runtime runs applies.
  std::optional<sync::ShutdownSignal> take_gate() {
    std::lock_guard lock(gate_mutex_);
    // The exchange leaves the gate empty, which is what makes it hold back one call only.
    return std::exchange(gate_, std::nullopt);
  }

  std::mutex gate_mutex_;
  std::optional<sync::ShutdownSignal> gate_;
  const char* name_;
  std::shared_ptr<Journal> journal_;
};

// A store that keeps nothing: it records the port it was asked to save, notes which kind of thread
// it was called on, and can be told to fail.
class FakeStore final : public SettingsStore {
 public:
  FakeStore(std::shared_ptr<Journal> journal, asio::io_context& runtime)
      : journal_(std::move(journal)), runtime_(runtime) {}
  std::expected<void, CoreError> save(const Settings& s) override {
    // True only when the caller is a thread currently running the io_context, so a save handed to
    // the blocking pool leaves the counter at zero.
    if (runtime_.get_executor().running_in_this_thread()) ++saves_on_runtime;
    journal_->add(fmt::format("save {}", s.network.port));
    // Checked after the journal line is added, so a failed save still shows up as "save 2" ahead
    // of the undo lines.
    if (fail) return std::unexpected(*fail);
    return {};
  }
  std::optional<CoreError> fail;
  std::atomic<int> saves_on_runtime{0};

 private:
  std::shared_ptr<Journal> journal_;
  asio::io_context& runtime_;
};

// Keeps the events it is sent, so a test can check both how many there were and what they were.
class CountingSink final : public EventSink {
 public:
  void emit(LibraryEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  std::mutex mutex;
  std::vector<LibraryEvent> events;
};

// A controller at port 1 with four fake appliers, a fake store and a sink. Member order matters:
// the runtime takes the pool, the fakes take the journal and the controller takes all of them, so
// each must be built after what it uses. Destruction runs the other way round.
struct Fixture {
  sync::BlockingPool pool{1};
  ThreadedRuntime rt{pool, 2};
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // The index in this list is the order of application; the failure tests address appliers by it,
  // so 1 is the library.
  std::vector<std::shared_ptr<FakeApplier>> appliers{
      std::make_shared<FakeApplier>("server", journal),
      std::make_shared<FakeApplier>("library", journal),
      std::make_shared<FakeApplier>("jobs", journal),
      std::make_shared<FakeApplier>("autostart", journal)};
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(journal, rt.io());
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::shared_ptr<SettingsController> controller = settings_controller_new(
      with_port(1), {appliers.begin(), appliers.end()}, store, sink, pool.get_executor());

  // Two layers come back: the outer optional is from block_on, the inner expected is the
  // controller's own answer. Tests therefore check r before they look at *r.
  std::optional<std::expected<SettingsChange, CoreError>> apply(Settings next) {
    return rt.block_on(controller->apply(std::move(next)));
  }
};

const std::vector<std::string> kAllApplied{"server 1->2", "library 1->2", "jobs 1->2",
                                           "autostart 1->2"};

TEST(SettingsController, AppliesInOrderSavesOnThePoolAndAnnouncesOnce) {
  Fixture f;
  // Taken before the change so that the end of the test can check that this snapshot still holds
  // port 1.
  auto before = f.controller->current();
  auto r = f.apply(with_port(2));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, diff_settings(with_port(1), with_port(2)));
  EXPECT_TRUE((*r)->port_changed);
  auto expect = kAllApplied;
  // The save comes after the last applier, so settings reach the store only once every subsystem
  // has accepted them.
  expect.push_back("save 2");
  EXPECT_EQ(f.journal->take(), expect);
  // Zero means the save did not run on a runtime thread, where a slow disk would hold up other
  // coroutines.
  EXPECT_EQ(f.store->saves_on_runtime, 0);
  EXPECT_EQ(settings_controller_current(*f.controller)->network.port, 2);
  EXPECT_EQ(before->network.port, 1);  // a snapshot handed out earlier never changes
  ASSERT_EQ(f.sink->count(), 1u);
  EXPECT_EQ(f.sink->events[0], LibraryEvent(LibraryEvent::SettingsChanged{}));
}

TEST(SettingsController, EqualSettingsStillRunEveryApplierAndSave) {
  Fixture f;
  // Port 1 is what the fixture starts from, so the diff is empty. The appliers, the save and the
  // event still happen: the controller does not use the diff to skip work.
  auto r = f.apply(with_port(1));
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->any());
  EXPECT_EQ(f.journal->take(), (std::vector<std::string>{"server 1->1", "library 1->1", "jobs 1->1",
                                                         "autostart 1->1", "save 1"}));
  EXPECT_EQ(f.sink->count(), 1u);
}

TEST(SettingsController, InvalidSettingsTouchNothing) {
  Fixture f;
  auto bad = with_port(2);
  // The port is changed as well, so the empty journal below shows that the valid part of a bad
  // value is not applied either.
  bad.transport.initial_rtt_ms = 0;
  auto r = f.apply(bad);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // The caller must get the validator's own message, with no subsystem name put in front.
  EXPECT_EQ(r->error().message(), validate_settings(bad).error().message());
  EXPECT_TRUE(r->error().message().starts_with("invalid settings: transport.initial_rtt_ms: "));
  EXPECT_TRUE(f.journal->take().empty());
  EXPECT_EQ(f.sink->count(), 0u);
}

// A failure at each position: the appliers before it are undone in reverse order, the
// failing one and those after it are not called again, nothing is saved, the current
// settings stay and no event is sent.
TEST(SettingsController, FailureAtEachPositionRollsBackInReverse) {
  struct Case {
    int failing;  // applier index, or 4 for the save
    CoreError error;
    std::vector<std::string> journal;
    // What the caller sees. An error made with settings_apply already names its subsystem and
    // passes through as it is. The library's state error does not, so "library: " is put in front:
    // "library: state file: library.json is locked". A failed save gets no such prefix.
    std::string message;
  };
  const Case cases[] = {
      {0,
       CoreError::settings_apply("server", "port 2 is taken"),
       {"server 1->2"},
       "server: port 2 is taken"},
      {1,
       CoreError::state("library.json is locked"),
       {"server 1->2", "library 1->2", "server 2->1"},
       "library: state file: library.json is locked"},
      {2,
       CoreError::settings_apply("jobs", "pool refused"),
       {"server 1->2", "library 1->2", "jobs 1->2", "library 2->1", "server 2->1"},
       "jobs: pool refused"},
      {3,
       CoreError::settings_apply("autostart", "no autostart folder"),
       {"server 1->2", "library 1->2", "jobs 1->2", "autostart 1->2", "jobs 2->1", "library 2->1",
        "server 2->1"},
       "autostart: no autostart folder"},
      {4,
       CoreError::invalid_settings("schema: newer"),
       {"server 1->2", "library 1->2", "jobs 1->2", "autostart 1->2", "save 2", "autostart 2->1",
        "jobs 2->1", "library 2->1", "server 2->1"},
       "invalid settings: schema: newer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // A fresh fixture for each case, so that port, journal and configured failures start over.
    Fixture f;
    if (c.failing < 4) {
      f.appliers[c.failing]->fail_apply = c.error;
    } else {
      // Position 4: all four appliers have succeeded by the time the save fails, so all four are
      // undone, autostart first.
      f.store->fail = c.error;
    }
    auto r = f.apply(with_port(2));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), c.message);
    EXPECT_EQ(f.journal->take(), c.journal);
    EXPECT_EQ(settings_controller_current(*f.controller)->network.port, 1);
    EXPECT_EQ(f.sink->count(), 0u);
  }
}

TEST(SettingsController, FailedUndoIsLoggedAndTheWalkGoesOn) {
  // Created before the fixture so that capturing is already on when the controller starts to work.
  testing::LogCapture log;
  Fixture f;
  f.appliers[1]->fail_undo = CoreError::settings_apply("library", "folder missing");
  // The failing save is what starts the rollback; the library then fails while being undone.
  f.store->fail = CoreError::state("disk full");
  auto r = f.apply(with_port(2));
  ASSERT_TRUE(r && !*r);
  // The caller gets the error that caused the rollback. The failed undo appears only in the log.
  EXPECT_EQ(r->error().message(), "state file: disk full");
  auto journal = f.journal->take();
  ASSERT_GE(journal.size(), 2u);
  // The library's line is there although its undo failed, and the server's follows it, so one
  // failed undo does not stop the walk.
  EXPECT_EQ((std::vector<std::string>(journal.end() - 2, journal.end())),
            (std::vector<std::string>{"library 2->1", "server 2->1"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error ferrun_core::settings::controller: could not roll a settings "
                             "change back subsystem=library error=\"library: folder missing\""}));
}

// With the real store: an accepted change lands in settings.json, a refused one leaves
// the file as it was.
TEST(SettingsController, WritesTheSettingsFileOnlyForAcceptedChanges) {
  sync::BlockingPool pool(1);
  ThreadedRuntime rt(pool, 2);
  auto fs = std::make_shared<fs::MemoryFileSystem>();
  auto journal = std::make_shared<Journal>();
  auto jobs = std::make_shared<FakeApplier>("jobs", journal);
  auto controller = settings_controller_new(
      with_port(1), {jobs}, std::make_shared<JsonSettingsStore>("/cfg/settings.json", fs),
      std::make_shared<CountingSink>(), pool.get_executor());

  auto ok = rt.block_on(controller->apply(with_port(2)));
  ASSERT_TRUE(ok && *ok);
  const auto written = fs->contents("/cfg/settings.json");
  ASSERT_TRUE(written);
  // The file holds the JSON text plus one line end, which settings_to_json itself does not add.
  EXPECT_EQ(*written, settings_to_json(with_port(2)).value() + "\n");

  // The controller is at port 2 by now, so the next call is 2->3, which the fake treats as an
  // apply, and this error is used.
  jobs->fail_apply = CoreError::settings_apply("jobs", "pool refused");
  auto refused = rt.block_on(controller->apply(with_port(3)));
  ASSERT_TRUE(refused && !*refused);
  // Compared with the copy taken after the accepted change, so a refused change must leave the
  // very same bytes.
  EXPECT_EQ(fs->contents("/cfg/settings.json"), written);
}

// While one change waits inside an applier, a second one does not start; it then runs
// from the first one's new settings.
TEST(SettingsController, ConcurrentAppliesAreSerialisedInArrivalOrder) {
  Fixture f;
  sync::ShutdownSignal release;
  // Holds the first change inside the server applier. The second change's call to that applier
  // finds no gate and runs straight through.
  f.appliers[0]->gate_next_apply(release);
  // Spawned with a future rather than run through the fixture's apply(), because the test thread
  // has to go on while this change is held.
  auto first = asio::co_spawn(f.rt.io(), f.controller->apply(with_port(2)), asio::use_future);
  // Wait until the first change has reached the gated applier.
  const auto end = std::chrono::steady_clock::now() + testing::kDeadline;
  // Polls until "server 1->2" appears. The lock is released on each turn, so the applier can get
  // in to write its line. If the deadline passes first, the journal check below fails.
  while (std::chrono::steady_clock::now() < end) {
    std::lock_guard lock(f.journal->mutex);
    if (!f.journal->lines.empty()) break;
  }
  // Started only once the first change is known to be inside the applier, which settles the
  // arrival order.
  auto second = asio::co_spawn(f.rt.io(), f.controller->apply(with_port(3)), asio::use_future);
  // Also empties the journal, which is why the later list begins with "library 1->2".
  EXPECT_EQ(f.journal->take(), (std::vector<std::string>{"server 1->2"}));
  release.trigger();
  // Waits with a deadline before calling get(), so a change that got stuck fails the test instead
  // of blocking it.
  ASSERT_EQ(first.wait_for(testing::kDeadline), std::future_status::ready);
  ASSERT_EQ(second.wait_for(testing::kDeadline), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // "server 2->3" shows that the second change takes its old value from the result of the first,
  // not from the port 1 that was current when it was requested. "save 2" before it shows that the
  // first change was saved before the second began.
  EXPECT_EQ(f.journal->take(),
            (std::vector<std::string>{"library 1->2", "jobs 1->2", "autostart 1->2", "save 2",
                                      "server 2->3", "library 2->3", "jobs 2->3", "autostart 2->3",
                                      "save 3"}));
  EXPECT_EQ(settings_controller_current(*f.controller)->network.port, 3);
  EXPECT_EQ(f.sink->count(), 2u);
}

}  // namespace
}  // namespace ferrun_core::settings::controller_test
