// SIGTERM and SIGHUP as bytes on a pipe, and the clock pair.
#include "ferrun_gui/shell/platform/session_signals.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace ferrun_gui::platform {

namespace {

// Turns end-of-session signals into bytes on a pipe, so that the real work happens on an ordinary
// thread instead of in a handler. After open, the handler writes an end byte and stop writes a
// stop byte to the same pipe; wait polls it and translates the byte it reads. A process-wide
// descriptor links handler and pipe and admits one listener at a time.
constexpr std::array<int, 2> kEndSignals = {SIGTERM, SIGHUP};
constexpr char kEndByte = 'E';
constexpr char kStopByte = 'S';

// The write end the handler uses; -1 while no pipe is open.
std::atomic<int> g_signal_fd{-1};

// Limited to an atomic load and write, which are allowed in a signal handler. errno is put back
// because the interrupted code may be about to read it. If the pipe is full the byte is lost, but
// those already queued still wake the reader.
extern "C" void on_end_signal(int) {
  const int saved = errno;
  const int fd = g_signal_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    const char byte = kEndByte;
    [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

std::chrono::nanoseconds clock_now(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

SignalPipe::~SignalPipe() {
  release();
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

std::expected<void, ferrun_core::IoError> SignalPipe::open() {
  int fds[2];
  // Non-blocking, so that a flood of signals can never block a handler.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(ferrun_core::IoError::from_errno(errno));
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  int expected = -1;
  // Claims the slot only if it holds -1. The loser keeps its two descriptors until its destructor
  // closes them.
  if (!g_signal_fd.compare_exchange_strong(expected, write_fd_)) {
    return std::unexpected(ferrun_core::IoError::make(
        ferrun_core::IoKind::AlreadyExists, "another listener has the session's signals"));
  }
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
    if (::sigaction(kEndSignals[i], &action, &previous_[i]) != 0) {
      const int code = errno;
      // Undoes a partial installation: if SIGHUP fails at i = 1, SIGTERM gets its old action back.
      // errno was saved first because these calls may change it.
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kEndSignals[j], &previous_[j], nullptr);
      g_signal_fd.store(-1, std::memory_order_release);
      return std::unexpected(ferrun_core::IoError::from_errno(code));
    }
  }
  handlers_installed_ = true;
  return {};
}

SessionWake SignalPipe::wait(std::chrono::milliseconds timeout) {
  pollfd pfd{read_fd_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  // An interrupted poll also lands here, since SA_RESTART does not restart poll; the signal's byte
  // stays queued for the next wait.
  if (ready <= 0) return SessionWake::Timeout;
  char byte = 0;
  if (::read(read_fd_, &byte, 1) != 1) return SessionWake::Timeout;
  return byte == kStopByte ? SessionWake::Stop : SessionWake::SessionEnd;
}

void SignalPipe::stop() {
  if (write_fd_ < 0) return;
  const char byte = kStopByte;
  [[maybe_unused]] const auto n = ::write(write_fd_, &byte, 1);
}

// Can be called repeatedly. The pipe stays open until destruction.
void SignalPipe::release() {
  if (!handlers_installed_) return;
  for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
    ::sigaction(kEndSignals[i], &previous_[i], nullptr);
  }
  handlers_installed_ = false;
  int mine = write_fd_;
  g_signal_fd.compare_exchange_strong(mine, -1);
}

ClockReading BootClocks::read() {
  // CLOCK_BOOTTIME counts suspended time and CLOCK_MONOTONIC does not: after an hour's sleep the
  // first has gained 3600 s on the second.
  return {clock_now(CLOCK_BOOTTIME), clock_now(CLOCK_MONOTONIC)};
}

}  // namespace ferrun_gui::platform
