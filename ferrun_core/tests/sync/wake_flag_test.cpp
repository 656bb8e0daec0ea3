// race check: it starts threads.
#include "ferrun_core/sync/wake_flag.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_core::sync::wake_flag_test {
namespace {

using namespace std::chrono_literals;
using testing::ThreadedRuntime;

// Sets while nobody waits count as one: the first wait takes it, the second waits.
TEST(WakeFlag, SetsBeforeTheWaitWakeItOnceAndAreCleared) {
  ThreadedRuntime rt(1);
  WakeFlag flag;
  flag.set();
  flag.set();
  auto first = asio::co_spawn(rt.io(), flag.wait_and_clear(), asio::use_future);
  EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
  auto second = asio::co_spawn(rt.io(), flag.wait_and_clear(), asio::use_future);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  std::thread setter([&] { flag.set(); });
  setter.join();
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace ferrun_core::sync::wake_flag_test
