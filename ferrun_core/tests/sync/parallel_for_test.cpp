// Work shared among a few threads: every piece done exactly once, small batches on the
// caller alone, and a piece's failure carried back to the caller.
#include "ferrun_core/sync/parallel_for.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ferrun_core::sync::parallel_for_test {
namespace {

TEST(ParallelFor, EveryPieceRunsOnce) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> runs(n);
    parallel_for(n, 4, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

TEST(ParallelFor, ASmallBatchStaysOnTheCaller) {
  const auto caller = std::this_thread::get_id();
  std::set<std::thread::id> seen;
  parallel_for(31, 16, [&](std::size_t) { seen.insert(std::this_thread::get_id()); });
  EXPECT_EQ(seen, std::set<std::thread::id>{caller});
}

TEST(ParallelFor, AFailureReachesTheCallerAfterEveryThreadStopped) {
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  const auto body = [&](std::size_t i) {
    ++running;
    if (i == 5) {
      --running;
      throw std::runtime_error("piece 5 failed");
    }
    std::this_thread::yield();
    ++done;
    --running;
  };
  try {
    parallel_for(400, 1, body);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "piece 5 failed");
  }
  EXPECT_EQ(running.load(), 0);
  EXPECT_LT(done.load(), 400);
}

}  // namespace
}  // namespace ferrun_core::sync::parallel_for_test
