// ManualClock: a Clock whose readings the test sets.
#pragma once

#include <atomic>
#include <cstdint>

#include "ferrun_core/clock.hpp"

namespace ferrun_core::testing {

// Serves wall-clock and monotonic readings from two atomics, so other threads can read while a
// test moves time; both stand still until advance_ms or a direct store to a field changes them.
class ManualClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override { return unix_ms.load(); }
  std::int64_t now_unix_ns() const override { return unix_ms.load() * 1'000'000; }
  std::int64_t monotonic_ms() const override { return mono_ms.load(); }

  void advance_ms(std::int64_t ms) {
    mono_ms += ms;
    unix_ms += ms;
  }

  std::atomic<std::int64_t> unix_ms{1'700'000'000'000};
  std::atomic<std::int64_t> mono_ms{0};
};

}  // namespace ferrun_core::testing
