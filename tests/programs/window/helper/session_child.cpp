// The tests' stand-in for the windowed program's session end: the real session thread and
// signals with a host that says what it does on standard output ("shutdown started",
// "shutdown done", a twentieth of a second apart) and a window that closes when the session
// is over ("over"), after which the program ends with 0.
#include <spdlog/spdlog.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "ferrun_gui/shell/session.hpp"

namespace {

class TellingHost final : public ferrun_gui::SessionHost {
 public:
  void shutdown_and_wait() override {
    std::cout << "shutdown started" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::cout << "shutdown done" << std::endl;
  }
  void rescan_and_refresh_checks() override { std::cout << "rescan" << std::endl; }
};

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::off);
  std::promise<void> over;
  auto closed = over.get_future();
  auto events = ferrun_gui::session_events_start(std::make_shared<TellingHost>(),
                                                 ferrun_gui::session_sources_from_system(),
                                                 [&over] { over.set_value(); });
  if (!events) return 1;
  std::cout << "listening" << std::endl;
  closed.wait();
  events.reset();
  std::cout << "over" << std::endl;
  return 0;
}
