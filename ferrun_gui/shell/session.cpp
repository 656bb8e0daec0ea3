// The session thread and the host's handling of session events.
#include "ferrun_gui/shell/session.hpp"

#include <pthread.h>

#include <future>

#include "ferrun_core/log.hpp"
#include "ferrun_gui/shell/platform/session_signals.hpp"

namespace ferrun_gui {

// Turns end-of-session signals and clock jumps into calls on the host, made from one dedicated
// thread. The starter hands that thread its sources and blocks on a promise until the signal
// source has opened or failed. The thread then loops over a timed wait, comparing the clocks after
// each timeout, until a stop request or the session's end breaks the loop. The returned handle
// shares the signal source with the thread, which is how its destructor can wake and join it.
void host_session_event(SessionHost& host, SessionEvent event) {
  switch (event) {
    case SessionEvent::EndSession:
      ferrun_core::log::info(kHostLogTarget, "the session is ending: shutting down");
      host.shutdown_and_wait();
      return;
    case SessionEvent::Suspend:
      ferrun_core::log::info(kHostLogTarget, "the PC is going to sleep");
      return;
    case SessionEvent::Resume:
      ferrun_core::log::info(kHostLogTarget, "the PC woke up: listing the folders again");
      host.rescan_and_refresh_checks();
      return;
  }
}

ResumeDetector::ResumeDetector(ClockReading first, std::chrono::nanoseconds threshold)
    : suspended_(first.boot_time - first.monotonic), threshold_(threshold) {}

// The new offset replaces the old one even below the threshold, so small drifts do not add up.
// With a threshold of 1 s, offsets of 10 s, 10.6 s and 11.2 s report nothing; 10 s followed by 70
// s reports one jump, and another reading at 70 s reports none.
bool ResumeDetector::update(ClockReading reading) {
  const auto suspended = reading.boot_time - reading.monotonic;
  const bool jumped = suspended - suspended_ >= threshold_;
  suspended_ = suspended;
  return jumped;
}

SessionSources session_sources_from_system() {
  return {std::make_shared<platform::SignalPipe>(), std::make_shared<platform::BootClocks>(),
          std::chrono::milliseconds(2000)};
}

namespace {

using StartReport = std::optional<ferrun_core::IoError>;

void session_thread_main(std::promise<StartReport> report, std::shared_ptr<SessionHost> host,
                         SessionSources sources, std::function<void()> session_over) {
  ::pthread_setname_np(::pthread_self(), kSessionThreadName.data());
  if (auto opened = sources.signals->open(); !opened) {
    report.set_value(std::move(opened.error()));
    return;
  }
  // The baseline is read before success is reported, so a sleep that follows the starter's return
  // still shows as a jump.
  ResumeDetector detector(sources.clocks->read());
  report.set_value(std::nullopt);
  for (;;) {
    const auto wake = sources.signals->wait(sources.poll);
    if (wake == SessionWake::Stop) break;
    if (wake == SessionWake::SessionEnd) {
      // A second end signal while shutting down ends the program at once, as it would
      // without us.
      sources.signals->release();
      host_session_event(*host, SessionEvent::EndSession);
      if (session_over) session_over();
      break;
    }
    if (detector.update(sources.clocks->read())) host_session_event(*host, SessionEvent::Resume);
  }
}

}  // namespace

// A moved-from handle has no joinable thread and leaves before touching its emptied signals_. The
// stop must precede the join, which would otherwise wait for a session end that may never come.
SessionEvents::~SessionEvents() {
  if (!thread_.joinable()) return;
  signals_->stop();
  thread_.join();
}

std::optional<SessionEvents> session_events_start(std::shared_ptr<SessionHost> host,
                                                  SessionSources sources,
                                                  std::function<void()> session_over) {
  std::promise<StartReport> promise;
  auto reported = promise.get_future();
  // Keeps a share for the handle, since `sources` is moved into the thread below.
  auto signals = sources.signals;
  std::thread thread;
  std::optional<ferrun_core::IoError> failure;
  try {
    thread = std::thread([promise = std::move(promise), host = std::move(host),
                          sources = std::move(sources),
                          session_over = std::move(session_over)]() mutable {
      try {
        session_thread_main(std::move(promise), std::move(host), std::move(sources),
                            std::move(session_over));
      } catch (...) {
        // The thread's failure ends it; whoever stops it only joins.
      }
    });
    try {
      failure = reported.get();
    } catch (const std::future_error&) {
      // The promise was destroyed without a value: the thread threw before it could report.
      failure = ferrun_core::IoError::make(ferrun_core::IoKind::Other,
                                           "the session thread ended at once");
    }
  } catch (const std::system_error& e) {
    failure = ferrun_core::IoError::from_errno(e.code().value());
  }
  if (!failure) return SessionEvents(std::move(signals), std::move(thread));
  if (thread.joinable()) thread.detach();
  ferrun_core::log::warn(kSessionLogTarget, "could not listen for log-off and sleep",
                         {{"error", failure->text()}});
  return std::nullopt;
}

}  // namespace ferrun_gui
