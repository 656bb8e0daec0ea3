// Clock: the injected time source of the backend (wall-clock readings for what is stored
// or shown, monotonic readings for durations within one run) and SystemClock, its one
// production form. The conversions sit beside it so that their edges can be tested.
#pragma once

#include <chrono>
#include <cstdint>

namespace ferrun_core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 00:00 UTC; 0 before 1970.
  virtual std::int64_t now_unix_ms() const = 0;
  // Nanoseconds since 1970; 0 before 1970; saturates at the largest value.
  virtual std::int64_t now_unix_ns() const = 0;
  // Milliseconds since the clock was made; saturates; 0 if the counter went backwards.
  virtual std::int64_t monotonic_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  SystemClock() : created_(std::chrono::steady_clock::now()) {}

  std::int64_t now_unix_ms() const override;
  std::int64_t now_unix_ns() const override;
  std::int64_t monotonic_ms() const override;

 private:
  std::chrono::steady_clock::time_point created_;
};

std::int64_t unix_ms_from(std::chrono::system_clock::time_point t);
std::int64_t unix_ns_from(std::chrono::system_clock::time_point t);
// Whole milliseconds of an elapsed duration; 0 when negative.
std::int64_t elapsed_ms_from(std::chrono::steady_clock::duration d);

}  // namespace ferrun_core
