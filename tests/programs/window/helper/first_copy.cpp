// The tests' stand-in for a running QuorvelServer: the real start-up sequence, logging and
// show-request thread, with a window that only holds the lock, says so on standard output
// ("window open"), and closes once a show request arrives ("show requested"). Given
// "--throw-on-thread", it lets an exception escape a thread instead, for the panic hook.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_gui/app/show_request.hpp"
#include "ferrun_gui/entry.hpp"
#include "ferrun_gui/shell/logging/setup.hpp"

namespace {

namespace settings = ferrun_core::settings;
using ferrun_gui::app::WindowError;
using ferrun_gui::app::WindowOutcome;

WindowOutcome hold_until_shown(std::optional<settings::InstanceLock> lock, bool minimized) {
  if (!lock) return std::unexpected(WindowError{"the helper needs the lock"});
  std::cout << "window open minimized=" << (minimized ? "yes" : "no") << std::endl;
  std::mutex mutex;
  std::condition_variable shown_cv;
  bool shown = false;
  {
    ferrun_gui::app::ShowRequestWatcher watcher(lock->data_dir(), [&] {
      std::lock_guard guard(mutex);
      shown = true;
      shown_cv.notify_all();
    });
    std::unique_lock guard(mutex);
    if (!shown_cv.wait_for(guard, std::chrono::seconds(120), [&] { return shown; })) {
      return std::unexpected(WindowError{"no show request arrived"});
    }
  }
  std::cout << "show requested" << std::endl;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ferrun_gui::logging::logging_drop_until_init();
  ferrun_gui::GuiStart start;
  start.env = settings::process_env;
  start.args.assign(argv, argv + argc);
  const bool throw_on_thread = start.args.size() > 1 && start.args[1] == "--throw-on-thread";
  start.run_window = [throw_on_thread](std::optional<settings::InstanceLock> lock,
                                       bool minimized) -> WindowOutcome {
    if (throw_on_thread) {
      std::thread([] { throw std::runtime_error("boom on a thread"); }).join();
    }
    return hold_until_shown(std::move(lock), minimized);
  };
  start.logging_init = [](const settings::AppDirs& dirs) {
    return ferrun_gui::logging::logging_init(dirs, settings::process_env);
  };
  start.failure_dialog = [](std::string_view body) { std::cerr << body << std::endl; };
  start.err = &std::cerr;
  return ferrun_gui::gui_main(start) ? 0 : 1;
}
