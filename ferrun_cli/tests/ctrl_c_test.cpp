// The claim on the next Ctrl+C: only a live claim takes one, one Ctrl+C spends it, and a
// listener that could not be installed fails every claim.
#include "ferrun_cli/ctrl_c.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_cli::ctrl_c_test {
namespace {

TEST(CtrlC, OnlyALiveClaimTakesACtrlCAndOneSpendsIt) {
  ferrun_core::testing::ThreadedRuntime runtime(2);
  CtrlC ctrl_c;
  EXPECT_FALSE(ctrl_c.deliver()) << "no claim: the program ends";

  auto claim = ctrl_c.claim();
  ASSERT_TRUE(claim.has_value());
  EXPECT_TRUE(ctrl_c.deliver());
  EXPECT_TRUE(runtime.block_on((*claim)->wait()));
  EXPECT_FALSE(ctrl_c.deliver()) << "the second Ctrl+C ends the program";

  auto dropped = ctrl_c.claim();
  ASSERT_TRUE(dropped.has_value());
  dropped->reset();
  EXPECT_FALSE(ctrl_c.deliver());
}

TEST(CtrlC, ANewerClaimOutlivesTheOlderOnesDrop) {
  CtrlC ctrl_c;
  auto older = ctrl_c.claim();
  auto newer = ctrl_c.claim();
  ASSERT_TRUE(older && newer);
  older->reset();
  EXPECT_TRUE(ctrl_c.deliver());
}

TEST(CtrlC, ListenerThatCouldNotBeInstalledFailsEveryClaim) {
  const auto cause = ferrun_core::IoError::from_errno(EINVAL);
  CtrlC ctrl_c(cause);
  for (int i = 0; i < 2; ++i) {
    const auto claim = ctrl_c.claim();
    ASSERT_FALSE(claim.has_value());
    EXPECT_EQ(claim.error().text(), cause.text());
  }
  EXPECT_FALSE(ctrl_c.deliver());
}

}  // namespace
}  // namespace ferrun_cli::ctrl_c_test
