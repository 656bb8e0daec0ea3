// race check: it starts threads.
// The show-request thread: a request written by a second copy is taken and reported.
#include "ferrun_gui/app/show_request.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_gui::app::show_request_test {
namespace {

using ferrun_core::testing::TempDir;

// The second request is written only after the first was reported, so the two cannot merge into
// one and the count must rise by exactly one each round.
TEST(ShowRequestWatcher, EachRequestIsTakenAndReportedOnce) {
  TempDir dir;
  std::mutex mutex;
  std::condition_variable changed;
  int shown = 0;
  {
    // Declared after the mutex, the condition variable and the counter its callback uses, and in
    // an inner scope, so it is gone before they are.
    ShowRequestWatcher watcher(
        dir.path(),
        [&] {
          std::lock_guard lock(mutex);
          ++shown;
          changed.notify_all();
        },
        std::chrono::milliseconds(10));
    for (int round = 1; round <= 2; ++round) {
      ASSERT_TRUE(ferrun_core::settings::request_instance_show(dir.path()));
      std::unique_lock lock(mutex);
      ASSERT_TRUE(
          changed.wait_for(lock, ferrun_core::testing::kDeadline, [&] { return shown == round; }));
      // Checked right after the report, so the request file has to be removed before the callback
      // runs.
      EXPECT_FALSE(std::filesystem::exists(dir / "show.request"));
    }
  }
  EXPECT_EQ(shown, 2);
}

// With a period of an hour, a destructor that slept the period out would hang the test.
TEST(ShowRequestWatcher, DroppingItStopsTheThreadWithoutWaitingAPeriod) {
  TempDir dir;
  bool called = false;
  {
    ShowRequestWatcher watcher(
        dir.path(), [&] { called = true; }, std::chrono::hours(1));
  }
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace ferrun_gui::app::show_request_test
