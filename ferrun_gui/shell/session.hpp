// Following the user's session: when it ends the backend is shut down once, in order,
// and the program then ends; after the PC wakes from sleep the library folders are listed
// again and the checks run again. A thread named "session-events" waits for the session's
// end (SIGTERM or SIGHUP, what a session manager sends at log-off) and notices waking up as
// a jump between the boot-time clock, which counts suspended time, and the monotonic one,
// which does not. Linux gives no notice before sleep without a session-manager inhibitor,
// so going to sleep is not seen ahead of time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "ferrun_core/io_error.hpp"
#include "ferrun_gui/shell/session_host.hpp"
#include "ferrun_gui/shell/session_sources.hpp"

namespace ferrun_gui {

inline constexpr std::string_view kSessionLogTarget = "ferrun_gui::session";
inline constexpr std::string_view kHostLogTarget = "ferrun_gui::host";
inline constexpr std::string_view kSessionThreadName = "session-events";

// The host's handling of one event: logs it, then shuts down (EndSession) or rescans
// (Resume).
void host_session_event(SessionHost& host, SessionEvent event);

// Suspended time shorter than this is not told apart from the gap between two clock reads.
inline constexpr std::chrono::milliseconds kResumeJump{1000};

// Notices each stretch of suspended time between two readings.
class ResumeDetector {
 public:
  explicit ResumeDetector(ClockReading first, std::chrono::nanoseconds threshold = kResumeJump);
  // True when the clocks moved apart by at least the threshold since the last reading: the
  // PC slept in between.
  bool update(ClockReading reading);

 private:
  std::chrono::nanoseconds suspended_;
  std::chrono::nanoseconds threshold_;
};

struct SessionSources {
  std::shared_ptr<SessionSignalSource> signals;
  std::shared_ptr<ClockPair> clocks;
  // How often the clocks are compared.
  std::chrono::milliseconds poll{2000};
};

// This system's sources: SIGTERM and SIGHUP, and the boot-time and monotonic clocks.
SessionSources session_sources_from_system();

// The running session thread; dropping it stops the thread and waits for it.
class SessionEvents {
 public:
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;
  SessionEvents(SessionEvents&&) = default;
  SessionEvents& operator=(SessionEvents&&) = delete;
  ~SessionEvents();

 private:
  friend std::optional<SessionEvents> session_events_start(std::shared_ptr<SessionHost>,
                                                           SessionSources, std::function<void()>);
  SessionEvents(std::shared_ptr<SessionSignalSource> signals, std::thread thread)
      : signals_(std::move(signals)), thread_(std::move(thread)) {}

  std::shared_ptr<SessionSignalSource> signals_;
  std::thread thread_;
};

// Starts the "session-events" thread and returns once it listens; none (after a WARN)
// when it cannot. At the session's end the thread runs the host's shutdown, then calls
// `session_over` (the window closes for good, so that the program exits with 0) and ends.
std::optional<SessionEvents> session_events_start(std::shared_ptr<SessionHost> host,
                                                  SessionSources sources,
                                                  std::function<void()> session_over);

}  // namespace ferrun_gui
