// Where the session thread's news comes from: the session's end, and the two clocks whose
// drift apart tells a sleep. The platform gives this system's, the tests fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include "ferrun_core/io_error.hpp"

namespace ferrun_gui {

// What woke the session thread.
enum class SessionWake : std::uint8_t { Timeout, SessionEnd, Stop };

// Where the session's end comes from.
class SessionSignalSource {
 public:
  virtual ~SessionSignalSource() = default;
  // Starts listening; called once, on the session thread.
  virtual std::expected<void, ferrun_core::IoError> open() = 0;
  // Waits up to `timeout` for the session's end or a stop request.
  virtual SessionWake wait(std::chrono::milliseconds timeout) = 0;
  // Makes the current or next wait return Stop; from any thread, after open.
  virtual void stop() = 0;
  // Stops listening for the session's end (a later end signal takes its default effect).
  virtual void release() = 0;
};

struct ClockReading {
  std::chrono::nanoseconds boot_time{0};  // counts time spent suspended
  std::chrono::nanoseconds monotonic{0};  // does not
};

class ClockPair {
 public:
  virtual ~ClockPair() = default;
  virtual ClockReading read() = 0;
};

}  // namespace ferrun_gui
