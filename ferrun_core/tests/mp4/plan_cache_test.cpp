// The plan cache: one planning per file state under many callers, errors and changed
// files never cached, the waiters going on after a failed or aborted planning, and the
// replacement and forgetting of plans.
// race check: it starts threads.
#include "ferrun_core/mp4/plan_cache.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "ferrun_core/testing/box_builder.hpp"
#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/testing/sparse_file.hpp"

namespace ferrun_core::mp4::plan_cache_test {
namespace {

using namespace test;
using std::chrono::steady_clock;

// Drives Mp4PlanCache with small in-memory files and a planner that counts its calls. Files
// supplies one clip and a count of metadata reads, CountingPlanner wraps mp4_plan_file or a test's
// own body, and on_threads sends in the parallel callers. The concurrent tests hold the first
// planning until the metadata count shows that the callers have arrived, so their overlap does not
// depend on timing. The others call in sequence and check what is left in the cache through
// lookup, whose key is path, size and modification time.
const std::filesystem::path kPath = "/media/clip.mp4";

// The avc3 sample entry makes the planner return a Patched plan, which sets it apart from the
// NoVideoTrack plan of a file with an empty moov.
Bytes patchable_file() {
  return mp4_file(
      moov({video_track({visual_entry("avc3", {avcc({Bytes{0x67}}, {Bytes{0x68}})})})}));
}

std::string as_text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// An in-memory file system seen through a wrapper that counts metadata reads.
struct Files {
  fs::MemoryFileSystem memory;
  // Built on memory, so memory has to be declared before it.
  ObservedFileSystem fs{memory};

  explicit Files(const Bytes& contents, std::int64_t modified_ms = 1000) {
    memory.add_file(kPath, as_text(contents), {modified_ms, std::nullopt});
  }
  int meta_calls() const { return fs.meta_calls(); }
};

// Blocks until `pred` holds, failing the test after a generous deadline.
template <class Pred>
void wait_for(Pred pred) {
  // ASSERT_LT returns from wait_for alone. After a timeout the test is marked as failed, but the
  // calling planner body goes on, so the waiting threads are still released.
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    ASSERT_LT(steady_clock::now(), deadline) << "condition not reached";
    std::this_thread::yield();
  }
}

// Counts plannings and how many ran at once; `before` runs inside each planning.
struct CountingPlanner {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  // Left empty, the real mp4_plan_file runs. The call number starts at 1.
  std::function<fs::IoResult<PatchPlan>(int call, const fs::RandomAccessFile&)> body;

  Mp4Planner planner() {
    // The lambda keeps a pointer to this object, so a CountingPlanner must outlive the cache that
    // uses its planner; the tests declare it first.
    return [this](const fs::RandomAccessFile& file, const Mp4Limits& limits) {
      // Checks that the cache passes on a moov limit of 256 MiB, which is 256 * 1024 * 1024.
      EXPECT_EQ(limits.max_moov_bytes, 268435456u);
      const int call = ++calls;
      const int now = ++running;
      int seen = max_running.load();
      // Raises the maximum without a lock. If this thread has 2 and another stores 3 first, the
      // exchange fails and reloads seen as 3, and the loop ends because 2 is not greater.
      while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
      }
      // The destructor lowers the count on a thrown exception too. Otherwise a throwing planner
      // would leave running at 1, and the next planning would be recorded as two at once.
      struct Leave {
        std::atomic<int>& r;
        ~Leave() { --r; }
      } leave{running};
      return body ? body(call, file) : mp4_plan_file(file, limits);
    };
  }
};

constexpr int kThreads = 16;

// Runs `fn` on kThreads threads at once and joins them.
template <class Fn>
void on_threads(Fn fn) {
  std::vector<std::thread> threads;
  // Each thread gets its own copy of fn, but whatever fn captured by reference is shared. An
  // exception that escapes fn would end the process.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(fn, i);
  for (auto& t : threads) t.join();
}

TEST(Mp4PlanCache, ManyCallersOnePlanning) {
  Files files(patchable_file());
  auto& fs = files.fs;
  CountingPlanner counting;
  // Hold the planning until every caller has read the metadata, so they all meet it.
  counting.body = [&](int, const fs::RandomAccessFile& file) {
    wait_for([&] { return fs.meta_calls() >= kThreads; });
    return mp4_plan_file(file, kMp4Limits);
  };
  Mp4PlanCache cache(counting.planner());
  std::vector<SharedPlan> plans(kThreads);
  on_threads([&](int i) {
    auto plan = cache.get_or_plan(fs, kPath);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    // Each thread writes its own slot, and the slots are read after the join, so the vector needs
    // no lock.
    plans[i] = *plan;
  });
  EXPECT_EQ(counting.calls, 1);
  ASSERT_NE(plans[0], nullptr);
  EXPECT_EQ(plans[0]->kind, PlanKind::Patched);
  // Compares pointers: the callers must share one plan object, not hold equal copies.
  for (const auto& p : plans) EXPECT_EQ(p, plans[0]);
}

TEST(Mp4PlanCache, ErrorsAreNotCachedAndEachWaiterPlansInTurn) {
  Files files(patchable_file());
  auto& fs = files.fs;
  CountingPlanner counting;
  counting.body = [&](int, const fs::RandomAccessFile&) -> fs::IoResult<PatchPlan> {
    // Holds back the first planning only; the count never falls, so later plannings pass straight
    // through.
    wait_for([&] { return fs.meta_calls() >= kThreads; });
    return std::unexpected(IoError::from_errno(EIO));
  };
  Mp4PlanCache cache(counting.planner());
  std::atomic<int> errors{0};
  on_threads([&](int) {
    auto plan = cache.get_or_plan(fs, kPath);
    if (!plan && plan.error().os_code() == EIO) ++errors;
  });
  EXPECT_EQ(errors, kThreads);
  // With 16 callers and a planner that always fails, each waiter takes its turn after the failure
  // before it. That makes 16 plannings and 16 errors, while a maximum of 1 shows that they never
  // overlapped.
  EXPECT_EQ(counting.calls, kThreads);
  EXPECT_EQ(counting.max_running, 1);
}

TEST(Mp4PlanCache, FailedPlanningHandsOverToOneWaiter) {
  Files files(patchable_file());
  auto& fs = files.fs;
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "exception" : "error");
    // The file system and its counter serve both rounds. Without this base, the second round's
    // wait would already be met by the reads of the first, and its planning would not be held for
    // the waiters.
    const int meta_before = fs.meta_calls();
    CountingPlanner counting;
    counting.body = [&](int call, const fs::RandomAccessFile& file) -> fs::IoResult<PatchPlan> {
      if (call == 1) {
        wait_for([&] { return fs.meta_calls() - meta_before >= kThreads; });
        // The exception must reach the caller that ran this planning and still release the others,
        // just as a returned error does.
        if (throws) throw std::runtime_error("planner gave up");
        return std::unexpected(IoError::from_errno(EIO));
      }
      return mp4_plan_file(file, kMp4Limits);
    };
    Mp4PlanCache cache(counting.planner());
    std::atomic<int> failed{0};
    std::vector<SharedPlan> plans(kThreads);
    on_threads([&](int i) {
      try {
        auto plan = cache.get_or_plan(fs, kPath);
        if (plan) {
          plans[i] = *plan;
        } else {
          ++failed;
        }
      } catch (const std::runtime_error&) {
        ++failed;
      }
    });
    EXPECT_EQ(failed, 1);
    // Call 1 fails for its own caller, one waiter makes call 2, and the remaining callers share
    // that result.
    EXPECT_EQ(counting.calls, 2);
    EXPECT_EQ(counting.max_running, 1);
    SharedPlan shared;
    for (const auto& p : plans) {
      // The failed caller's slot is still null.
      if (!p) continue;
      if (!shared) shared = p;
      EXPECT_EQ(p, shared);
    }
    ASSERT_NE(shared, nullptr);
    // Nothing is left in flight: the next caller is served from the cache at once.
    auto again = cache.get_or_plan(fs, kPath);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, shared);
    EXPECT_EQ(counting.calls, 2);
  }
}

TEST(Mp4PlanCache, RewrittenFileGetsANewPlanAndTheOldOneGoes) {
  Files files(patchable_file(), 1000);
  auto& fs = files.fs;
  CountingPlanner counting;
  Mp4PlanCache cache(counting.planner());
  auto first = cache.get_or_plan(fs, kPath);
  ASSERT_TRUE(first.has_value());
  auto hit = cache.get_or_plan(fs, kPath);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, *first);
  EXPECT_EQ(counting.calls, 1);

  // Size and time both change here, and the empty moov gives a plan that cannot be mistaken for
  // the first.
  files.memory.add_file(kPath, as_text(mp4_file(moov({}))), {2000, std::nullopt});
  auto second = cache.get_or_plan(fs, kPath);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(counting.calls, 2);
  EXPECT_EQ((*second)->reason, PlanReason::NoVideoTrack);
  // The old state's key finds nothing, so the new plan took the place of the old one and was not
  // added beside it.
  EXPECT_EQ(cache.lookup({kPath, patchable_file().size(), 1000}), nullptr);
  EXPECT_EQ(cache.lookup({kPath, mp4_file(moov({})).size(), 2000}), *second);
  // The first caller keeps its share.
  EXPECT_EQ((*first)->kind, PlanKind::Patched);
}

TEST(Mp4PlanCache, FileChangedWhilePlanningIsNotCached) {
  Files files(patchable_file(), 1000);
  auto& fs = files.fs;
  CountingPlanner counting;
  counting.body = [&](int call, const fs::RandomAccessFile& file) {
    // Moves the time by one millisecond and leaves the size alone, so the modification time is the
    // only sign of the change. The planner itself still returns its result; it is the cache that
    // refuses it.
    if (call == 1) files.memory.set_times(kPath, {1001, std::nullopt});
    return mp4_plan_file(file, kMp4Limits);
  };
  Mp4PlanCache cache(counting.planner());
  auto changed = cache.get_or_plan(fs, kPath);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind(), IoKind::Other);
  EXPECT_EQ(changed.error().text(), "the file changed while it was being planned");
  EXPECT_EQ(cache.lookup({kPath, patchable_file().size(), 1000}), nullptr);
  // The file is now stable at time 1001, so a second planning succeeds.
  auto next = cache.get_or_plan(fs, kPath);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(counting.calls, 2);
}

TEST(Mp4PlanCache, LengthDifferingFromMetadataIsRefusedWithoutPlanning) {
  Files files(patchable_file());
  auto& fs = files.fs;
  // The file grows between the open and the metadata read.
  fs.before_meta = [&](int n) {
    // One extra byte is enough to make the sizes differ.
    if (n == 1) files.memory.set_contents(kPath, as_text(cat({patchable_file(), Bytes{0}})));
  };
  CountingPlanner counting;
  Mp4PlanCache cache(counting.planner());
  auto r = cache.get_or_plan(fs, kPath);
  ASSERT_FALSE(r.has_value());
  // The cause is carried as a FileChanged value, so callers can recognize it by type without
  // comparing text.
  EXPECT_TRUE(std::holds_alternative<FileChanged>(r.error().inner()));
  EXPECT_EQ(counting.calls, 0);
}

TEST(Mp4PlanCache, FileSystemErrorsComeBackUnchanged) {
  fs::MemoryFileSystem fs;
  fs.add_dir("/media");
  CountingPlanner counting;
  Mp4PlanCache cache(counting.planner());
  auto missing = cache.get_or_plan(fs, "/media/none.mp4");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
  // A directory must give an error, but the test does not fix which one.
  EXPECT_FALSE(cache.get_or_plan(fs, "/media").has_value());
  fs.add_file(kPath, "x");
  // The file exists and only its metadata call fails, so EACCES has to come through the cache with
  // its code intact.
  fs.fail(kPath, fs::MemoryFileSystem::Op::FileMeta, IoError::from_errno(EACCES));
  auto denied = cache.get_or_plan(fs, kPath);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().os_code(), EACCES);
  EXPECT_EQ(counting.calls, 0);
}

TEST(Mp4PlanCache, UnsupportedPlansAreCachedLikeAnyOther) {
  fs::MemoryFileSystem fs;
  fs.add_file(kPath, "not a video, but it sits in the library\n", {1000, std::nullopt});
  Mp4PlanCache cache;
  auto first = cache.get_or_plan(fs, kPath);
  ASSERT_TRUE(first.has_value());
  // Not being an MP4 is a plan with a reason and not an error, which is why it can be cached.
  EXPECT_EQ((*first)->reason, PlanReason::NotAnMp4);
  // A second planning would read the file, and every read now fails.
  fs.fail(kPath, fs::MemoryFileSystem::Op::ReadAt, IoError::from_errno(EIO));
  auto second = cache.get_or_plan(fs, kPath);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(*second, *first);
}

TEST(Mp4PlanCache, ForgetNeedsTheCanonicalPath) {
  Files files(patchable_file());
  auto& fs = files.fs;
  CountingPlanner counting;
  Mp4PlanCache cache(counting.planner());
  ASSERT_TRUE(cache.get_or_plan(fs, "/media/./clip.mp4").has_value());
  // The plan was stored under the resolved path and forget does not resolve its argument, so this
  // drops nothing and the next call is still a hit.
  cache.forget("/media/./clip.mp4");
  ASSERT_TRUE(cache.get_or_plan(fs, kPath).has_value());
  EXPECT_EQ(counting.calls, 1);
  // Plans of the path with another size or time go too.
  cache.store({kPath, 1, 1}, std::make_shared<const PatchPlan>());
  cache.forget(kPath);
  EXPECT_EQ(cache.lookup({kPath, 1, 1}), nullptr);
  EXPECT_EQ(cache.lookup({kPath, patchable_file().size(), 1000}), nullptr);
  ASSERT_TRUE(cache.get_or_plan(fs, kPath).has_value());
  EXPECT_EQ(counting.calls, 2);
}

TEST(Mp4PlanCache, ForgetDuringPlanningDoesNotStopTheStore) {
  Files files(patchable_file());
  auto& fs = files.fs;
  // The planner needs the cache before the cache exists, so the pointer is filled in after
  // construction and before the first planning.
  Mp4PlanCache* cache_ptr = nullptr;
  CountingPlanner counting;
  counting.body = [&](int, const fs::RandomAccessFile& file) {
    // Called from inside a planning, so this would hang if the cache planned while holding a plain
    // mutex that forget also takes.
    cache_ptr->forget(kPath);
    return mp4_plan_file(file, kMp4Limits);
  };
  Mp4PlanCache cache(counting.planner());
  cache_ptr = &cache;
  auto plan = cache.get_or_plan(fs, kPath);
  ASSERT_TRUE(plan.has_value());
  // The plan is stored after the planner returns, so a forget made during the planning has nothing
  // of it to remove.
  EXPECT_EQ(cache.lookup({kPath, patchable_file().size(), 1000}), *plan);
}

// Storing a newer state of one file replaces its plan alone, and forgetting a path drops
// that path's plan alone, whatever form of the path the caller wrote.
TEST(Mp4PlanCache, StoreAndForgetTouchOnlyTheirOwnPath) {
  Mp4PlanCache cache;
  const auto plan = std::make_shared<const PatchPlan>();
  std::vector<PlanKey> keys;
  for (int i = 0; i < 50; ++i) {
    keys.push_back(PlanKey{"/media/clip " + std::to_string(i) + ".mp4", 10, 5});
    cache.store(keys.back(), plan);
  }
  // The doubled slash yields the same path elements as keys[7], so this counts as a newer state of
  // that file and replaces its plan.
  const PlanKey newer{"/media//clip 7.mp4", 11, 6};
  cache.store(newer, plan);
  EXPECT_EQ(cache.lookup(keys[7]), nullptr);
  EXPECT_EQ(cache.lookup(PlanKey{"/media/clip 7.mp4", 11, 6}), plan);
  cache.forget("/media/clip 8.mp4");
  cache.forget("/media/clip 8.mp4");  // a second time finds nothing
  // Removes the plan that was stored under the doubled-slash spelling.
  cache.forget("/media/clip 7.mp4");
  EXPECT_EQ(cache.lookup(keys[8]), nullptr);
  EXPECT_EQ(cache.lookup(newer), nullptr);
  for (int i = 0; i < 50; ++i) {
    if (i == 7 || i == 8) continue;
    EXPECT_EQ(cache.lookup(keys[static_cast<std::size_t>(i)]), plan) << i;
  }
  // A forgotten path takes a new plan again.
  cache.store(keys[8], plan);
  EXPECT_EQ(cache.lookup(keys[8]), plan);
}

TEST(Mp4PlanCache, KeysComparePathsElementByElement) {
  const PlanKeyHash hash = PlanKeyHash::random();
  const PlanKey a{"/media//clip.mp4", 10, 5};
  const PlanKey b{"/media/clip.mp4", 10, 5};
  EXPECT_EQ(a, b);
  // Equal keys must hash alike or a hash table would miss them, so the hash cannot run over the
  // raw path text, where the doubled slash shows.
  EXPECT_EQ(hash(a), hash(b));
  EXPECT_NE(a, (PlanKey{"/media/clip.mp4", 11, 5}));
  EXPECT_NE(a, (PlanKey{"/media/clip.mp4", 10, 6}));
  EXPECT_NE(a, (PlanKey{"/media/Clip.mp4", 10, 5}));  // case-sensitive paths
  // A trailing slash adds an empty last element, so the paths differ.
  EXPECT_NE(a, (PlanKey{"/media/clip.mp4/", 10, 5}));
  // Element boundaries are part of the hash input.
  EXPECT_NE(hash({"/ab/c", 0, 0}), hash({"/a/bc", 0, 0}));
}

}  // namespace
}  // namespace ferrun_core::mp4::plan_cache_test
