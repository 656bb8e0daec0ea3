// The session's sources on Linux: SIGTERM and SIGHUP through a self-pipe, and the
// boot-time and monotonic clocks.
#pragma once

#include <signal.h>

#include <array>

#include "ferrun_gui/shell/session_sources.hpp"

namespace ferrun_gui::platform {

// Catches SIGTERM and SIGHUP for the process while open: the handler, on whichever thread
// the signal lands, writes one byte to a pipe that the session thread polls. One may be
// open at a time; closing it restores the dispositions it replaced.
class SignalPipe final : public SessionSignalSource {
 public:
  SignalPipe() = default;
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  ~SignalPipe() override;

  std::expected<void, ferrun_core::IoError> open() override;
  SessionWake wait(std::chrono::milliseconds timeout) override;
  void stop() override;
  void release() override;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool handlers_installed_ = false;
  std::array<struct sigaction, 2> previous_{};
};

class BootClocks final : public ClockPair {
 public:
  ClockReading read() override;
};

}  // namespace ferrun_gui::platform
