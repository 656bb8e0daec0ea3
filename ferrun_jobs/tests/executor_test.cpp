// race check: it starts threads.
#include "ferrun_jobs/executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_jobs::executor_test {
namespace {

// An ffmpeg that answers with its own exit code once let go.
class HeldRunner final : public FfmpegRunner {
 public:
  explicit HeldRunner(std::int32_t code) : code_(code) {}
  asio::awaitable<std::expected<FfmpegOutcome, ToolError>> run(const FfmpegRun&, OutputSink&,
                                                               ShutdownSignal) override {
    // Triggered before the wait, so that a test can be sure the call is inside this runner before
    // it swaps.
    started.trigger();
    co_await go.wait();
    co_return FfmpegOutcome{.status = {.code = code_}, .success = code_ == 0};
  }
  ShutdownSignal started;
  ShutdownSignal go;

 private:
  std::int32_t code_;
};

TEST(SwappableFfmpeg, ARunKeepsTheRunnerItStartedWith) {
  ferrun_core::testing::ThreadedRuntime rt;
  auto first = std::make_shared<HeldRunner>(1);
  // Copies of the signals share their state with the runner's own. They are taken now because
  // first is reset below, while the test still has to release that runner.
  const ShutdownSignal first_started = first->started;
  const ShutdownSignal first_go = first->go;
  auto second = std::make_shared<HeldRunner>(2);
  auto handle = std::make_shared<SwappableFfmpeg>(first);
  const FfmpegRun request{.args = {}, .timeout = {}, .low_priority = false};
  CaptureSink sink(0);
  auto running =
      asio::co_spawn(rt.io(), handle->run(request, sink, ShutdownSignal()), asio::use_future);
  ASSERT_TRUE(rt.block_on(first_started.wait()));

  handle->swap(second);
  first.reset();  // only the running call holds it now
  // Triggered before the run starts. The signal stays set, so the second call passes its wait at
  // once.
  second->go.trigger();
  auto later = rt.block_on(handle->run(request, sink, ShutdownSignal()));
  ASSERT_TRUE(later && later->has_value());
  // The new call ends with code 2 while the earlier one is still held, so swapping does not wait
  // for running calls.
  EXPECT_EQ((*later)->status.code, 2);

  first_go.trigger();
  // Bounded, because get alone would block forever if the first run were never released.
  ASSERT_EQ(running.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
  const auto earlier = running.get();
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(earlier->status.code, 1);
}

}  // namespace
}  // namespace ferrun_jobs::executor_test
