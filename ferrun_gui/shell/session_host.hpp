// What the session thread asks of the backend host, apart from the thread itself so that
// the host can implement it without the shell: the session's events and the host's two
// answers to them.
#pragma once

#include <cstdint>

namespace ferrun_gui {

enum class SessionEvent : std::uint8_t { EndSession = 0, Suspend = 1, Resume = 2 };

// What the session thread asks of the backend host; safe to call from any thread.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // The host's one-time shutdown; returns once it has finished: at once when it already
  // ran, after that run when another thread is running it.
  virtual void shutdown_and_wait() = 0;
  // When the backend is running: the library's rescan signal, and one checks refresh
  // spawned on the backend runtime and not awaited. Nothing otherwise.
  virtual void rescan_and_refresh_checks() = 0;
};

}  // namespace ferrun_gui
