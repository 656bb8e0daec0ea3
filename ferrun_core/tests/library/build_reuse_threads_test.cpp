// The kept build against a build from scratch (build_reuse_harness.hpp) when enough folders
// change at once that the build takes several threads.
// race check: it starts threads.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ferrun_core/tests/library/build_reuse_harness.hpp"

namespace ferrun_core::library::build_reuse_threads_test {
namespace {

using namespace build_reuse_harness;

// Enough folders changed at once that they are grouped, planned and written on several
// threads: that build, and single-folder rebuilds on top of it, agree with builds from
// scratch, which take the threads too.
TEST(BuildReuse, ManyFoldersAtOnceAgreeWithABuildFromScratch) {
  Harness h;
  const auto folder = [](int f) { return "/lib/many/" + std::to_string(1000 + f); };
  const auto gather = [&](const std::function<void()>& observe) {
    h.batching = true;
    observe();
    h.batching = false;
    h.state.dirty = true;
    h.refresh_and_compare();
  };
  gather([&] {
    for (int f = 0; f < 100; ++f) {
      for (std::size_t n = 0; n < 3; ++n)
        h.see(folder(f), kNames[(f + n) % kNames.size()], kGib + f);
    }
  });
  gather([&] { h.settle_all(); });
  gather([&] { h.answer_all(); });
  gather([&] { h.answer_all(); });
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_GE(h.state.snapshot->items.size(), 200u);
  h.subtitles(folder(7), {"Show.S01E01.en.srt"});
  h.policy([](LibraryPolicy& p) { p.strip_site_prefix = !p.strip_site_prefix; });  // all regroup
  gather([&] { h.answer_all(true); });
}

}  // namespace
}  // namespace ferrun_core::library::build_reuse_threads_test
