// The self-test's summary line.
#include "ferrun_gui/compose/snapshot.hpp"

#include <fmt/format.h>

namespace ferrun_gui::selftest {

using compose::CheckStatus;
using compose::SelfTestCheck;

std::string selftest_summary(std::span<const SelfTestCheck> checks) {
  std::size_t failed = 0;
  std::size_t passed = 0;
  for (const auto& check : checks) {
    if (check.status == CheckStatus::Failed) ++failed;
    if (check.status == CheckStatus::Passed) ++passed;
  }
  // One failure, three passes and two skipped rows give "1 of 4 checks failed"; a single pass
  // gives "1 check passed". An empty or wholly skipped list gives "0 checks passed".
  const std::size_t n = passed + failed;
  if (failed > 0) return fmt::format("{} of {} checks failed", failed, n);
  return fmt::format("{} check{} passed", n, n == 1 ? "" : "s");
}

}  // namespace ferrun_gui::selftest
