// The engine's background tasks: the folder-status task resolves again only when a
// folder's reachability really changed, the status task republishes on a library change,
// and every task ends at its stop.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/recording_sink.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/engine/tasks.hpp"
#include "ferrun_server/tests/support/library_fixture.hpp"

namespace ferrun_server::engine::tasks_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ferrun_core::runtime::LibraryRuntimeStatus;
using ferrun_core::watch::FolderWatchStatus;

// Runs the engine's tasks on real threads and in real time, and watches them from the test thread
// through call counts and the published state. The task tests share one course: spawn into a
// TaskSet, cause a change through a channel or the registry, wait for its effect, trigger the stop
// and join. An expected effect is polled for with a deadline, while an effect that must stay away
// gets a fixed pause. The last test calls the reachability function directly, without a runtime.
FolderWatchStatus folder(const char* path, FolderWatchStatus::State state,
                         std::uint32_t files = 0) {
  FolderWatchStatus f;
  f.path = path;
  f.state = std::move(state);
  f.files = files;
  return f;
}

// Waits on the runtime until `done` holds or a generous deadline passes.
template <class Done>
bool eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + ferrun_core::testing::kDeadline;
  while (!done()) {
    // Giving up with false lets the caller's EXPECT fail instead of hanging the test. The
    // condition runs on the test thread while the tasks work elsewhere, so it may read only
    // atomics or values borrowed from a channel.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(FolderStatusTask, ResolvesOnlyWhenReachabilityChanges) {
  asio::thread_pool pool{1};
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};
  // Shared and atomic, because the resolver keeps its own copy of the lambda and may call it from
  // another thread while the test reads the count.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto resolve = [calls](const ferrun_core::fs::FileSystem&,
                         const std::vector<std::filesystem::path>& folders,
                         const std::filesystem::path& cache)
      -> std::expected<ferrun_core::AllowedRoots, ferrun_core::CoreError> {
    ++*calls;
    // The given folders are handed back as they are, so "/videos" need not exist on the machine
    // running the test.
    return ferrun_core::AllowedRoots{folders, cache};
  };
  ferrun_core::testing::TempDir cache;
  auto [resolver, roots] =
      folder_resolver_new(std::make_shared<ferrun_core::fs::RealFileSystem>(), {"/videos"},
                          cache.path() / "cache", pool.get_executor(), resolve);
  auto channel = std::make_shared<ferrun_core::runtime::RuntimeStatusChannel>(
      LibraryRuntimeStatus{{folder("/videos", FolderWatchStatus::Listed{})}, std::nullopt});

  TaskStop stop;
  ferrun_core::sync::TaskSet tasks(rt.executor());
  // The receiver is created here, on the test thread, so it exists before the first send even if
  // the task starts running later.
  tasks.spawn(folder_status_task(resolver, stop, channel->subscribe()));

  // Nothing is resolved at start, nor for a change that keeps paths and flags.
  channel->send(
      LibraryRuntimeStatus{{folder("/videos", FolderWatchStatus::Scanning{}, 12)}, std::nullopt});
  // A call that must not happen cannot be polled for; the pause gives a wrong one time to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls->load(), 0);

  channel->send(LibraryRuntimeStatus{{folder("/videos", FolderWatchStatus::Unreadable{"gone"})},
                                     std::nullopt});
  // Listed to Unreadable turns the folder's flag from true to false, which costs one resolution.
  // Waiting for it before the next send keeps the two changes apart: seen together, they would
  // leave the folder as reachable as before and could pass unnoticed.
  EXPECT_TRUE(eventually([&] { return calls->load() == 1; }));
  channel->send(
      LibraryRuntimeStatus{{folder("/videos", FolderWatchStatus::Listed{}, 12)}, std::nullopt});
  EXPECT_TRUE(eventually([&] { return calls->load() == 2; }));

  stop.trigger();
  EXPECT_TRUE(rt.block_on(tasks.join()));
  // Read after the join, when the task can add nothing more: the stop itself caused no further
  // resolution.
  EXPECT_EQ(calls->load(), 2);
}

TEST(StatusTask, RepublishesWhenTheLibraryStatusChanges) {
  asio::thread_pool pool{1};
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};
  auto clock = std::make_shared<ferrun_core::testing::ManualClock>();
  auto sink = std::make_shared<ferrun_core::testing::RecordingSink>();
  auto library = testing::library_with_files(clock, sink, {});
  auto channel =
      std::make_shared<ferrun_core::runtime::RuntimeStatusChannel>(LibraryRuntimeStatus{});
  // The channel is subscribed twice: here for the value each publication reads, and below for the
  // change that wakes the task.
  auto shared = server_shared_new(ferrun_transport::connection_registry_new(clock, sink), library,
                                  channel->subscribe(), sink);

  TaskStop stop;
  ferrun_core::sync::TaskSet tasks(rt.executor());
  // A long interval: only the watch change can bring the new text in time.
  tasks.spawn(engine_status_task(shared, stop,
                                 ferrun_core::library::library_snapshot_subscribe(*library),
                                 channel->subscribe(), std::chrono::hours(1)));
  channel->send(LibraryRuntimeStatus{{}, std::string("library.json could not be saved")});
  EXPECT_TRUE(eventually([&] { return shared->state->borrow().library_message.has_value(); }));

  // And the ticks pick up what no watch reports, such as the registry's counters.
  stop.trigger();
  EXPECT_TRUE(rt.block_on(tasks.join()));
  // The first stop has been triggered already, so the second task needs one of its own. The join
  // above also makes sure that the hourly task is gone and only the ticking one can publish.
  TaskStop ticking;
  tasks.spawn(engine_status_task(shared, ticking,
                                 ferrun_core::library::library_snapshot_subscribe(*library),
                                 channel->subscribe(), 20ms));
  // This touches only the registry, so neither the library snapshot nor the status channel
  // changes; the 20 ms tick has to find it.
  shared->registry->note_refused();
  EXPECT_TRUE(eventually([&] { return shared->state->borrow().refused == 1u; }));
  ticking.trigger();
  EXPECT_TRUE(rt.block_on(tasks.join()));
}

TEST(QuicWindowWatchdog, EndsAtItsStop) {
  asio::thread_pool pool{1};
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};
  auto clock = std::make_shared<ferrun_core::testing::ManualClock>();
  auto registry = ferrun_transport::connection_registry_new(
      clock, std::make_shared<ferrun_core::testing::RecordingSink>());
  TaskStop stop;
  ferrun_core::sync::TaskSet tasks(rt.executor());
  tasks.spawn(quic_window_watchdog(registry, stop, 10ms));
  // About five of the 10 ms intervals, so the size check below shows a watchdog that outlived
  // several rounds and did not end by itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tasks.size(), 1u);
  stop.trigger();
  EXPECT_TRUE(rt.block_on(tasks.join()));
  // A joined task leaves the set, so the count drops from 1 to 0.
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(FolderAvailability, OnePairPerFolderInOrder) {
  const LibraryRuntimeStatus status{{folder("/a", FolderWatchStatus::Listed{}),
                                     folder("/b", FolderWatchStatus::Unreadable{"offline"}),
                                     folder("/c", FolderWatchStatus::Scanning{})},
                                    std::nullopt};
  // Only Unreadable counts as unreachable. A folder being scanned stays true, which is why the
  // Listed to Scanning change in the first test resolves nothing.
  const FolderAvailability expected{{"/a", true}, {"/b", false}, {"/c", true}};
  EXPECT_EQ(folder_availability(status), expected);
}

}  // namespace
}  // namespace ferrun_server::engine::tasks_test
